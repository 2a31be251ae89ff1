// The WMI adapter reader on the adapters of this run's network namespace, which
// scripts/test_windows.sh makes and describes in QV_EXPECT_ADAPTERS: one entry per
// adapter that has an address, "address mask broadcast gateway" ("-" for none),
// entries separated by ";". Beside them lies an adapter that is down and has no
// address, which WMI still reports as IP-enabled, with empty address lists.
#include "support/bus_recorder.h"
#include "core/host/interface_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv;

struct Expected {
    std::string address, mask, broadcast, gateway;
};

std::vector<Expected> expected_adapters() {
    std::vector<Expected> out;
    const char* text = std::getenv("QV_EXPECT_ADAPTERS");
    if (!text) return out;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, ';');) {
        std::istringstream fields(entry);
        Expected e;
        fields >> e.address >> e.mask >> e.broadcast >> e.gateway;
        out.push_back(e);
    }
    return out;
}

const InterfaceConfig* with_address(const std::vector<InterfaceConfig>& list, const std::string& address) {
    for (const auto& c : list)
        if (!c.ip_addresses.empty() && c.ip_addresses.front() == address) return &c;
    return nullptr;
}

class Recorder : public BusRecorder<std::vector<InterfaceConfig>> {
public:
    explicit Recorder(SignalBus& bus)
        : BusRecorder(bus, sig::interface_update, {"interface_list"}, [](const Payload& p) {
              return p.get<std::vector<InterfaceConfig>>("interface_list");
          }) {}
};

TEST(WmiAdapterReader, ReadsTheAdaptersWithAddressesAndSkipsThoseWithout) {
    const auto expected = expected_adapters();
    if (expected.empty()) GTEST_SKIP() << "QV_EXPECT_ADAPTERS is not set: run through scripts/test_windows.sh";

    // Read on this thread, which needs COM as the monitor's own thread has it.
    const auto reader = make_platform_adapter_reader();
    reader->begin_thread();
    JobQueue queue;
    SignalBus bus;
    InterfaceMonitor monitor(queue, bus, reader);
    const auto list = monitor.get_current_interfaces();
    reader->end_thread();
    // The adapter that is down offers no address and is left out.
    EXPECT_EQ(list.size(), expected.size());
    for (const auto& c : list) EXPECT_FALSE(c.ip_addresses.empty()) << c.description;

    for (const auto& e : expected) {
        SCOPED_TRACE(e.address);
        const InterfaceConfig* c = with_address(list, e.address);
        ASSERT_NE(c, nullptr);
        ASSERT_FALSE(c->subnet_addresses.empty());
        EXPECT_EQ(c->subnet_addresses.front(), e.mask);
        ASSERT_FALSE(c->broadcast_addresses.empty());
        EXPECT_EQ(c->broadcast_addresses.front(), std::optional<std::string>(e.broadcast));
        EXPECT_FALSE(c->description.empty());
        if (e.gateway == "-") {
            EXPECT_FALSE(c->gateway_addresses.has_value());
        } else {
            ASSERT_TRUE(c->gateway_addresses.has_value());
            EXPECT_EQ(*c->gateway_addresses, std::vector<std::string>{e.gateway});
        }
    }
}

// The monitor's own thread, with COM in its apartment: the first reading goes out
// with the first "send_update", and the thread lives on to answer the next jobs.
TEST(WmiAdapterReader, MonitorThreadSendsTheReadingAndKeepsServing) {
    const auto expected = expected_adapters();
    if (expected.empty()) GTEST_SKIP() << "QV_EXPECT_ADAPTERS is not set: run through scripts/test_windows.sh";

    JobQueue queue;
    SignalBus bus;
    Recorder recorder(bus);
    InterfaceMonitor monitor(queue, bus);
    monitor.start();
    queue.put(Job{std::string("send_update")});
    queue.put(Job{std::string("check_changes")});  // the same adapters: nothing sent
    queue.put(Job{std::string("send_update")});
    const auto got = recorder.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& list : got) {
        EXPECT_EQ(list.size(), expected.size());
        for (const auto& e : expected) EXPECT_NE(with_address(list, e.address), nullptr) << e.address;
    }
    monitor.stop();
    EXPECT_EQ(recorder.all().size(), 2u);
}

}  // namespace
