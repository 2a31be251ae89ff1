#include "support/bus_recorder.h"
#include "support/eventually.h"
#include "core/host/interface_monitor.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

using namespace qv;
using namespace std::chrono_literals;

namespace {

using Gateways = std::optional<std::vector<std::string>>;

// Leaves broadcast_addresses and dhcp_enabled at their defaults, so the broadcasts a test later
// finds in a signal were filled in on the way there. For gateways, no value and an empty list are
// different inputs.
InterfaceConfig adapter(long long index, std::vector<std::string> ips = {}, std::vector<std::string> subnets = {},
                        Gateways gateways = std::nullopt, std::string description = "adapter") {
    InterfaceConfig c;
    c.index = index;
    c.description = std::move(description);
    c.ip_addresses = std::move(ips);
    c.subnet_addresses = std::move(subnets);
    c.gateway_addresses = std::move(gateways);
    return c;
}

// A reader that hands out scripted readings in turn (the last one again once the
// script is used up) and fails where the script says so.
class FakeReader : public AdapterReader {
public:
    using Reading = std::variant<std::vector<InterfaceConfig>, std::string /* error */>;

    explicit FakeReader(std::vector<Reading> script) : script_(script.begin(), script.end()) {}

    // Remembers the calling thread, so that read() can tell whether it runs on the thread that was
    // initialised.
    void begin_thread() override {
        std::lock_guard lock(mutex_);
        began_on_ = std::this_thread::get_id();
        ++begins_;
    }
    void end_thread() override {
        std::lock_guard lock(mutex_);
        ++ends_;
    }
    // With a script of A and B, the calls give A, B, B and so on. The count rises before a
    // scripted error is thrown, so a failed reading counts as a reading too.
    std::vector<InterfaceConfig> read() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        // Before begin_thread() the stored id is the default one, which matches no running thread,
        // so a reading without initialisation also sets the flag. It is not cleared again.
        if (began_on_ != std::this_thread::get_id()) wrong_thread_ = true;
        if (!script_.empty()) {
            last_ = script_.front();
            script_.pop_front();
        }
        // The lock guard releases the mutex when this throws, so the test thread can still ask for
        // the counts afterwards.
        if (auto* error = std::get_if<std::string>(&last_)) throw std::runtime_error(*error);
        return std::get<0>(last_);
    }

    // The getters lock as well, because the monitor's thread may be changing these numbers while a
    // test asks for them.
    int reads() const { std::lock_guard lock(mutex_); return reads_; }
    int begins() const { std::lock_guard lock(mutex_); return begins_; }
    int ends() const { std::lock_guard lock(mutex_); return ends_; }
    bool read_off_the_initialised_thread() const { std::lock_guard lock(mutex_); return wrong_thread_; }

private:
    mutable std::mutex mutex_;
    std::deque<Reading> script_;
    // An empty script therefore reads as a machine without adapters, not as an error.
    Reading last_ = std::vector<InterfaceConfig>{};
    std::thread::id began_on_;
    int reads_ = 0, begins_ = 0, ends_ = 0;
    bool wrong_thread_ = false;
};

// What "Interface Update" delivered, in order.
struct Received {
    // Held by value, so a test can examine an earlier list after later signals have arrived.
    std::vector<InterfaceConfig> interface_list;
    // Used for its identity alone: the tests compare it with the monitor's address and do not
    // dereference it.
    const void* sender;
};

class Recorder : public BusRecorder<Received> {
public:
    explicit Recorder(SignalBus& bus)
        : BusRecorder(bus, sig::interface_update, {"interface_list", "sender"}, [](const Payload& p) {
              return Received{p.get<std::vector<InterfaceConfig>>("interface_list"), p.get<const void*>("sender")};
          }) {}
};

// Keeps the list's order, so comparing the result checks the order of the adapters as well as
// which ones are there.
std::vector<long long> indexes(const std::vector<InterfaceConfig>& list) {
    std::vector<long long> out;
    for (const auto& c : list) out.push_back(c.index);
    return out;
}

// The order of the members matters. The recorder and the monitor are built from the queue, bus and
// reader declared above them, and destruction runs backwards, so the monitor goes first while what
// it was given still exists.
struct Rig {
    explicit Rig(std::vector<FakeReader::Reading> script)
        : reader(std::make_shared<FakeReader>(std::move(script))), recorder(bus), monitor(queue, bus, reader) {}
    JobQueue queue;
    SignalBus bus;
    // Shared with the monitor, so a test can read the counters after the monitor has stopped.
    std::shared_ptr<FakeReader> reader;
    Recorder recorder;
    InterfaceMonitor monitor;
};

Job job(const char* name) { return Job{std::string(name)}; }

}  // namespace

TEST(InterfaceMonitor, FirstReadingIsHeldUntilSendUpdateSendsIt) {
    Rig rig({std::vector{adapter(7, {"192.168.1.20", "fe80::1"}, {"255.255.255.0", "64"},
                                 std::vector<std::string>{"192.168.1.1"}, "Ethernet"),
                         adapter(12, {"10.1.2.3"}, {"8"}, std::nullopt, "Wi-Fi")}});
    rig.monitor.start();
    rig.queue.put(job("send_update"));
    auto got = rig.recorder.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sender, &rig.monitor);
    const auto& list = got[0].interface_list;
    ASSERT_EQ(indexes(list), (std::vector<long long>{7, 12}));
    EXPECT_EQ(list[0].description, "Ethernet");
    EXPECT_EQ(list[0].gateway_addresses, (Gateways{{"192.168.1.1"}}));
    EXPECT_EQ(list[0].broadcast_addresses,
              (std::vector<std::optional<std::string>>{"192.168.1.255", std::nullopt}));
    EXPECT_EQ(list[1].broadcast_addresses, (std::vector<std::optional<std::string>>{"10.255.255.255"}));
    EXPECT_FALSE(list[1].gateway_addresses.has_value());

    // Stopping waits for the monitor's thread, so end_thread() has run and the counts below are
    // final.
    rig.monitor.stop();
    EXPECT_EQ(rig.reader->reads(), 1);  // the first reading only: send_update does not read
    EXPECT_EQ(rig.reader->begins(), 1);
    EXPECT_EQ(rig.reader->ends(), 1);
    EXPECT_FALSE(rig.reader->read_off_the_initialised_thread());
    EXPECT_EQ(rig.recorder.all().size(), 1u);
}

// The stop follows the start at once, yet one reading is still expected: the first reading depends
// neither on a job nor on the queue staying open.
TEST(InterfaceMonitor, NothingIsSentWithoutAJob) {
    Rig rig({std::vector{adapter(1, {"192.168.0.2"}, {"255.255.255.0"})}});
    rig.monitor.start();
    rig.monitor.stop();
    EXPECT_EQ(rig.reader->reads(), 1);
    EXPECT_TRUE(rig.recorder.all().empty());
}

// A "send_update" sends whatever is held, even an empty list and even when the same list has just
// been sent.
TEST(InterfaceMonitor, TwoSendUpdatesSendTheSameListTwice) {
    Rig rig({std::vector<InterfaceConfig>{}});  // no IP-enabled adapter at all
    rig.monitor.start();
    rig.queue.put(job("send_update"));
    rig.queue.put(job("send_update"));
    auto got = rig.recorder.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].interface_list.empty());
    EXPECT_TRUE(got[1].interface_list.empty());
}

// Adapter shapes pass through unchanged, with one broadcast entry per address.
TEST(InterfaceMonitor, AdapterShapesArriveWhole) {
    std::vector<std::string> many_ips, many_masks;
    std::vector<std::optional<std::string>> many_broadcasts;
    for (int i = 0; i < 40; ++i) {
        many_ips.push_back("172.16." + std::to_string(i) + ".9");
        many_masks.push_back(i % 2 ? "255.255.255.0" : "16");
        many_broadcasts.push_back(i % 2 ? "172.16." + std::to_string(i) + ".255" : std::string("172.16.255.255"));
    }
    // Address 41 has no subnet at its position. It must still arrive, with an empty broadcast
    // entry in place of a computed one.
    many_ips.push_back("192.168.5.5");  // more addresses than subnets
    many_broadcasts.push_back(std::nullopt);

    Rig rig({std::vector{
        adapter(1),                                                                    // no addresses at all
        adapter(2, {"192.168.9.9"}, {"255.255.255.0"}, std::vector<std::string>{}),    // gateway list, empty
        adapter(3, {"192.168.8.8"}, {"255.255.255.0"}, std::nullopt),                  // no gateway
        adapter(4, {"fe80::2", "2001:db8::5"}, {"64", "48"}, Gateways{{"fe80::1"}}),   // IPv6 only
        adapter(5, many_ips, many_masks, Gateways{{"172.16.0.1", "172.16.1.1"}}),      // many addresses
    }});
    rig.monitor.start();
    rig.queue.put(job("send_update"));
    auto got = rig.recorder.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& list = got[0].interface_list;
    ASSERT_EQ(indexes(list), (std::vector<long long>{1, 2, 3, 4, 5}));

    EXPECT_TRUE(list[0].ip_addresses.empty());
    EXPECT_TRUE(list[0].broadcast_addresses.empty());

    ASSERT_TRUE(list[1].gateway_addresses.has_value());
    EXPECT_TRUE(list[1].gateway_addresses->empty());
    EXPECT_FALSE(list[2].gateway_addresses.has_value());
    // Guards the difference between an empty gateway list and no gateway value; treating them as
    // equal would also hide that change from "check_changes".
    EXPECT_NE(list[1].gateway_addresses, list[2].gateway_addresses);

    EXPECT_EQ(list[3].broadcast_addresses, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(list[3].subnet_addresses, (std::vector<std::string>{"64", "48"}));

    EXPECT_EQ(list[4].ip_addresses, many_ips);
    EXPECT_EQ(list[4].broadcast_addresses, many_broadcasts);
    EXPECT_EQ(list[4].gateway_addresses, (Gateways{{"172.16.0.1", "172.16.1.1"}}));
}

// The change rule: a "check_changes" followed by a "send_update" that shows what is
// held afterwards. A change sends twice (the new list both times); no change sends
// once, with the list held before.
struct ChangeCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique among the cases.
    const char* name;
    std::vector<InterfaceConfig> before, after;
    bool changed;
};

class InterfaceChanges : public testing::TestWithParam<ChangeCase> {};

// The start reads `before`, "check_changes" reads `after` and "send_update" shows which of the two
// is now held. A monitor that sent the new list without storing it would fail on the second
// signal.
TEST_P(InterfaceChanges, TheWholeReadingCounts) {
    const ChangeCase& c = GetParam();
    Rig rig({c.before, c.after});
    rig.monitor.start();
    rig.queue.put(job("check_changes"));
    rig.queue.put(job("send_update"));
    // Waiting comes before the stop so that both jobs are done; the records are then fetched again
    // after the stop, so one signal too many is noticed as well.
    auto got = rig.recorder.wait_for(c.changed ? 2 : 1);
    rig.monitor.stop();
    got = rig.recorder.all();

    const auto& held = c.changed ? c.after : c.before;
    ASSERT_EQ(got.size(), c.changed ? 2u : 1u);
    for (const auto& r : got) {
        // Has to be an ASSERT: with lists of different lengths the loop below would index past the
        // end of the received one.
        ASSERT_EQ(indexes(r.interface_list), indexes(held));
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(r.interface_list[i].ip_addresses, held[i].ip_addresses);
            EXPECT_EQ(r.interface_list[i].subnet_addresses, held[i].subnet_addresses);
            EXPECT_EQ(r.interface_list[i].description, held[i].description);
            EXPECT_EQ(r.interface_list[i].gateway_addresses, held[i].gateway_addresses);
            EXPECT_EQ(r.interface_list[i].dhcp_enabled, held[i].dhcp_enabled);
        }
    }
    // One reading at the start and one for "check_changes"; "send_update" takes none.
    EXPECT_EQ(rig.reader->reads(), 2);
}

// The base for the change cases. The second adapter has no gateway value on purpose, since
// NoGatewayBecomesAnEmptyList starts from it.
const std::vector<InterfaceConfig> two = {adapter(3, {"192.168.1.20"}, {"255.255.255.0"}, Gateways{{"192.168.1.1"}}),
                                          adapter(9, {"10.0.0.5"}, {"255.0.0.0"})};

// `two` with its first adapter changed by `change`.
std::vector<InterfaceConfig> two_with(const std::function<void(InterfaceConfig&)>& change) {
    // Works on a copy, so the cases do not affect one another through `two`.
    auto list = two;
    change(list[0]);
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceChanges,
    testing::Values(
        ChangeCase{"SameReading", two, two, false},
        ChangeCase{"NewDhcpAddressSameAdapter", two,
                   two_with([](InterfaceConfig& a) { a.ip_addresses = {"192.168.1.77"}; }), true},
        ChangeCase{"AddressAdded", two,
                   two_with([](InterfaceConfig& a) {
                       // Addresses and subnets belong together by position, so an added address
                       // brings its own subnet.
                       a.ip_addresses.push_back("fe80::3");
                       a.subnet_addresses.push_back("64");
                   }),
                   true},
        ChangeCase{"OtherSubnet", two, two_with([](InterfaceConfig& a) { a.subnet_addresses = {"255.255.0.0"}; }),
                   true},
        ChangeCase{"OtherGateway", two, two_with([](InterfaceConfig& a) { a.gateway_addresses = {{"192.168.1.254"}}; }),
                   true},
        ChangeCase{"GatewayGone", two, two_with([](InterfaceConfig& a) { a.gateway_addresses = std::nullopt; }), true},
        ChangeCase{"NoGatewayBecomesAnEmptyList", {two[1]},
                   {[] { auto a = two[1]; a.gateway_addresses = std::vector<std::string>{}; return a; }()}, true},
        ChangeCase{"OtherDescription", two, two_with([](InterfaceConfig& a) { a.description = "renamed"; }), true},
        ChangeCase{"DhcpSwitchedOff", two, two_with([](InterfaceConfig& a) { a.dhcp_enabled = false; }), true},
        ChangeCase{"AdapterAppears", two, {two[0], two[1], adapter(14, {"192.168.50.2"}, {"24"})}, true},
        ChangeCase{"AdapterDisappears", two, {two[1]}, true},
        ChangeCase{"SameAdaptersOtherOrder", two, {two[1], two[0]}, true},
        ChangeCase{"OtherIndexSameLength", two, {two[0], adapter(10, {"10.0.0.5"}, {"255.0.0.0"})}, true},
        ChangeCase{"FirstAdapterArrives", {}, {two[0]}, true},
        ChangeCase{"StillNoAdapter", {}, {}, false},
        ChangeCase{"LastAdapterGoes", two, {}, true}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// What the address choice offers: every IPv4 address of every adapter, loopback last.
TEST(OfferedAddresses, EveryIPv4OfEachAdapterLoopbackLast) {
    struct Case {
        const char* name;
        std::vector<InterfaceConfig> adapters;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"no adapter", {}, {}},
        {"every address of each adapter, in the adapters' order",
         {adapter(1, {"10.0.0.2", "10.0.0.3"}), adapter(2, {"172.16.0.9"})},
         {"10.0.0.2", "10.0.0.3", "172.16.0.9"}},
        {"IPv6 before IPv4 on one adapter", {adapter(1, {"fe80::1", "2001:db8::2", "192.168.1.5"})}, {"192.168.1.5"}},
        {"IPv6 only adds nothing", {adapter(1, {"fe80::1"}), adapter(2, {"10.1.1.1"})}, {"10.1.1.1"}},
        {"no addresses adds nothing", {adapter(1, {}), adapter(2, {"10.1.1.1"})}, {"10.1.1.1"}},
        {"loopback listed first by the system goes last",
         {adapter(1, {"127.0.0.1", "::1"}), adapter(2, {"192.168.0.10", "fe80::a"}), adapter(3, {"10.5.0.1"})},
         {"192.168.0.10", "10.5.0.1", "127.0.0.1"}},
        {"every 127.x address is loopback", {adapter(1, {"127.0.1.1"}), adapter(2, {"10.0.0.1"})},
         {"10.0.0.1", "127.0.1.1"}},
        {"loopback alone stays offered", {adapter(1, {"127.0.0.1", "::1"})}, {"127.0.0.1"}},
        {"IPv4-mapped IPv6 is no IPv4 address", {adapter(1, {"::ffff:10.0.0.1"})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offered_addresses(c.adapters), c.offered);
    }
}

TEST(InterfaceMonitor, FailingFirstReadingEndsTheThreadBeforeAnyJob) {
    Rig rig({std::string("WMI not available")});
    testing::internal::CaptureStderr();
    rig.monitor.start();
    rig.queue.put(job("send_update"));
    // The thread is joined here, so its error line is complete before the capture ends. The result
    // is the same whether the job was queued before or after the reading failed.
    rig.monitor.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Exception in thread InterfaceMonitor: WMI not available\n");
    EXPECT_TRUE(rig.recorder.all().empty());
    EXPECT_EQ(rig.queue.size(), 1u);  // nobody took the job
    // end_thread() has to run even when read() threw, so that what begin_thread() set up is
    // released.
    EXPECT_EQ(rig.reader->ends(), 1);
}

TEST(InterfaceMonitor, FailingLaterReadingEndsTheThreadAndNothingMoreIsSent) {
    // The third reading is there to show that it is not used: after the error the monitor must not
    // try again.
    Rig rig({two, std::string("adapter without a list in IPAddress"), two});
    testing::internal::CaptureStderr();
    rig.monitor.start();
    rig.queue.put(job("send_update"));
    rig.queue.put(job("check_changes"));
    rig.queue.put(job("send_update"));
    rig.queue.put(job("check_changes"));
    // The thread ends on its own; a stop would drop the jobs still waiting.
    ASSERT_TRUE(eventually([&] { return rig.monitor.finished(); }, 30s));
    rig.monitor.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Exception in thread InterfaceMonitor: adapter without a list in IPAddress\n");
    auto got = rig.recorder.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(indexes(got[0].interface_list), (std::vector<long long>{3, 9}));
    // Four jobs were queued. The first was sent, the second failed in its reading, and the last
    // two stay in the queue.
    EXPECT_EQ(rig.queue.size(), 2u);
    EXPECT_EQ(rig.reader->reads(), 2);
}

// A reading can take seconds (WMI on some PCs); the program's end waits for the one
// under way, never for the readings still queued behind it.
TEST(InterfaceMonitor, StopFinishesTheReadingUnderWayAndDropsTheJobsWaiting) {
    // The second reading lasts until the queue has been closed by stop().
    struct SlowReader : AdapterReader {
        JobQueue* queue = nullptr;
        std::atomic<int> reads{0};
        std::vector<InterfaceConfig> read() override {
            if (++reads == 2) eventually([&] { return queue->closed(); }, 60s);
            return {adapter(4, {"10.0.0.4"}, {"255.0.0.0"})};
        }
    };
    auto reader = std::make_shared<SlowReader>();
    JobQueue queue;
    SignalBus bus;
    reader->queue = &queue;
    Recorder recorder(bus);
    InterfaceMonitor monitor(queue, bus, reader);
    monitor.start();
    queue.put(job("send_update"));
    ASSERT_EQ(recorder.wait_for(1).size(), 1u);
    queue.put(job("check_changes"));
    ASSERT_TRUE(eventually([&] { return reader->reads == 2; }, 30s));
    for (int i = 0; i < 5; ++i) queue.put(job("check_changes"));
    queue.put(job("send_update"));

    monitor.stop();
    EXPECT_TRUE(monitor.finished());
    EXPECT_EQ(reader->reads, 2);
    EXPECT_EQ(recorder.all().size(), 1u);
}

// The real readers of Linux follow; the Windows build's WMI reader is tried on the
// adapters of a network namespace in tests/windows.
#ifndef _WIN32
// This machine's own adapters: the loopback adapter at least, with the broadcast
// address that its IPv4 mask gives.
TEST(InterfaceMonitorOnThisMachine, ReadsLoopbackWithItsBroadcastAddress) {
    JobQueue queue;
    SignalBus bus;
    InterfaceMonitor monitor(queue, bus);
    const auto list = monitor.get_current_interfaces();

    const InterfaceConfig* lo = nullptr;
    for (const auto& c : list) {
        EXPECT_FALSE(c.description.empty());
        EXPECT_EQ(c.index, static_cast<long long>(if_nametoindex(c.description.c_str()))) << c.description;
        EXPECT_FALSE(c.ip_addresses.empty()) << c.description;
        EXPECT_EQ(c.subnet_addresses.size(), c.ip_addresses.size()) << c.description;
        EXPECT_EQ(c.broadcast_addresses.size(), c.ip_addresses.size()) << c.description;
        EXPECT_TRUE(c.dhcp_enabled);
        for (const auto& a : c.ip_addresses)
            if (a == "127.0.0.1") lo = &c;
    }
    ASSERT_NE(lo, nullptr) << "no adapter holds 127.0.0.1";
    for (std::size_t i = 0; i < lo->ip_addresses.size(); ++i) {
        if (lo->ip_addresses[i] == "127.0.0.1") {
            EXPECT_EQ(lo->subnet_addresses[i], "255.0.0.0");
            EXPECT_EQ(lo->broadcast_addresses[i], std::optional<std::string>("127.255.255.255"));
        } else if (lo->ip_addresses[i] == "::1") {
            EXPECT_EQ(lo->subnet_addresses[i], "128");
            EXPECT_EQ(lo->broadcast_addresses[i], std::nullopt);
        }
    }

    // Default gateways agree with what iproute2 reports for the same routes.
    FILE* ip = popen("ip -o -4 route show default 2>/dev/null; ip -o -6 route show default 2>/dev/null", "r");
    ASSERT_NE(ip, nullptr);
    char line[512];
    while (fgets(line, sizeof line, ip)) {
        std::istringstream words(line);
        std::string word, via, dev;
        while (words >> word) {
            if (word == "via") words >> via;
            if (word == "dev") words >> dev;
        }
        if (via.empty() || dev.empty()) continue;
        bool found = false;
        for (const auto& c : list)
            if (c.description == dev && c.gateway_addresses)
                for (const auto& g : *c.gateway_addresses) found = found || g == via;
        EXPECT_TRUE(found) << "default route via " << via << " dev " << dev;
    }
    pclose(ip);
}

namespace {

// The semicolon occurs neither in IPv4 nor in IPv6 addresses, and "|" is left free to separate the
// fields. An empty list gives an empty field, distinct from "none".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ";") + i;
    return out;
}

// Runs the platform reading in a child process inside a network namespace of its
// own, set up by `setup` (ip commands); returns one line per adapter:
// description, addresses, subnets, gateways ("none" for no value), broadcasts.
// No value when namespaces cannot be made here.
std::optional<std::vector<std::string>> read_in_namespace(const std::string& setup) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    // unshare changes the network of the calling process, so it is done in a child and the test
    // program keeps its own network. The commands run by std::system inherit the child's
    // namespace.
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // 77 and 78 mean that the setup is not possible here, and the parent turns them into no
        // value.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(78);
        JobQueue queue;
        SignalBus bus;
        InterfaceMonitor monitor(queue, bus);
        const auto reading = monitor.get_current_interfaces();
        // Has the same "name|" beginning as the adapter lines, so the test can look it up in the
        // same way.
        std::string out = "offered|" + joined(offered_addresses(reading)) + "\n";
        for (const auto& c : reading) {
            std::vector<std::string> broadcasts;
            for (const auto& b : c.broadcast_addresses) broadcasts.push_back(b.value_or("null"));
            out += c.description + "|" + (c.index > 0 ? "indexed" : "no index") + "|" + joined(c.ip_addresses) +
                   "|" + joined(c.subnet_addresses) + "|" +
                   (c.gateway_addresses ? joined(*c.gateway_addresses) : std::string("none")) + "|" +
                   joined(broadcasts) + "\n";
        }
        // 79 is not one of the codes for an impossible setup, so a short write fails the test
        // instead of skipping it.
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(79);
        // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the
        // parent, which could otherwise print the parent's pending output twice.
        _exit(0);
    }
    // While the parent held its own copy of the write end, the loop below would not see the end of
    // the data and would wait for ever.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waitpid: a child with more output than the pipe can hold would block
    // in write and not exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) return std::nullopt;
    // An EXPECT because the ASSERT macros return without a value, which a function with a result
    // does not allow.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Adapters of a namespace made for the test: an alias address, a default gateway per
// family, an IPv6-only adapter without IPv4, a down adapter that is left out.
TEST(InterfaceMonitorOnThisMachine, ReadsAdaptersOfAPrivateNetworkNamespace) {
    const auto lines = read_in_namespace(
        "ip link set lo up && ip link add d0 type veth peer name d0p && ip link set d0 up && ip link set d0p up && "
        "ip addr add 10.9.8.7/16 dev d0 && ip addr add 10.9.9.9/24 dev d0 label d0:1 && "
        "ip route add default via 10.9.0.1 dev d0 && "
        "ip -6 addr add 2001:db8::5/64 dev d0p nodad && ip -6 route add default via 2001:db8::1 dev d0p && "
        "ip link add d2 type veth peer name d2p && ip addr add 10.7.0.1/24 dev d2");
    if (!lines) GTEST_SKIP() << "no network namespace with veth adapters can be made here";

    auto line_of = [&](const std::string& description) -> std::string {
        for (const auto& l : *lines)
            if (l.rfind(description + "|", 0) == 0) return l;
        return "";
    };
    // Link-local IPv6 addresses come and go with the link; only the fixed ones are compared.
    EXPECT_EQ(line_of("lo"), "lo|indexed|127.0.0.1;::1|255.0.0.0;128|none|127.255.255.255;null");
    EXPECT_EQ(line_of("d0").rfind("d0|indexed|10.9.8.7;10.9.9.9", 0), 0u) << line_of("d0");
    EXPECT_NE(line_of("d0").find("|255.255.0.0;255.255.255.0"), std::string::npos) << line_of("d0");
    EXPECT_NE(line_of("d0").find("|10.9.0.1|10.9.255.255;10.9.9.255"), std::string::npos) << line_of("d0");
    EXPECT_EQ(line_of("d0p").rfind("d0p|indexed|2001:db8::5", 0), 0u) << line_of("d0p");
    EXPECT_NE(line_of("d0p").find("|64"), std::string::npos) << line_of("d0p");
    EXPECT_NE(line_of("d0p").find("|2001:db8::1|null"), std::string::npos) << line_of("d0p");
    EXPECT_EQ(line_of("d0:1"), "");
    EXPECT_EQ(line_of("d2"), "");
    EXPECT_EQ(line_of("d2p"), "");
    EXPECT_EQ(lines->size(), 4u);
    // The system lists loopback first; the choice offers it last, the alias too, and no IPv6
    // address.
    EXPECT_EQ(line_of("offered"), "offered|10.9.8.7;10.9.9.9;127.0.0.1");
}
#endif
