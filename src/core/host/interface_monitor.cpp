#include "core/host/interface_monitor.h"

#include <boost/asio/ip/address_v4.hpp>

#include <exception>

namespace qv {

namespace {
constexpr const char* thread_name = "InterfaceMonitor";

// The change rule: the whole reading counts, so an address that DHCP changes on the
// same adapter is a change like an adapter that comes or goes. (Two records of one
// adapter compare equal by index alone; that is not enough here.)
bool same_reading(const InterfaceConfig& a, const InterfaceConfig& b) {
    return a.index == b.index && a.interface_index == b.interface_index && a.ip_enabled == b.ip_enabled &&
           a.description == b.description && a.ip_addresses == b.ip_addresses &&
           a.subnet_addresses == b.subnet_addresses && a.gateway_addresses == b.gateway_addresses &&
           a.dhcp_enabled == b.dhcp_enabled && a.broadcast_addresses == b.broadcast_addresses;
}

// Compares position by position, so the same adapters in another order count as a change too.
bool same_readings(const std::vector<InterfaceConfig>& a, const std::vector<InterfaceConfig>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_reading(a[i], b[i])) return false;
    return true;
}
}  // namespace

InterfaceMonitor::InterfaceMonitor(JobQueue& queue, SignalBus& bus, std::shared_ptr<AdapterReader> reader)
    : my_queue(queue), bus_(bus), reader_(std::move(reader)) {}

InterfaceMonitor::~InterfaceMonitor() { stop(); }

void InterfaceMonitor::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void InterfaceMonitor::stop() {
    stopping_ = true;
    my_queue.close();
    if (thread_.joinable()) thread_.join();
}

void InterfaceMonitor::run() {
    struct Finish {
        std::atomic<bool>& finished;
        ~Finish() { finished = true; }
    } finish{finished_};
    // Created only after begin_thread() has succeeded, so end_thread() is not called for a failed
    // start. It is destroyed before finish, so finished_ turns true after the reader has been
    // closed.
    struct ThreadScope {
        AdapterReader& reader;
        ~ThreadScope() { reader.end_thread(); }
    };
    if (!run_thread_step([this] { reader_->begin_thread(); }, thread_name)) return;
    ThreadScope scope{*reader_};
    // The first reading is held, not sent: the "send_update" queued at start-up sends it.
    if (!run_thread_step([this] { interface_list = get_current_interfaces(); }, thread_name)) return;
    run_consumer(my_queue,
                 {{"send_update",
                   [this](const Job& job) {
                       if (!stopping_) send_update(job);
                   }},
                  {"check_changes",
                   [this](const Job& job) {
                       if (!stopping_) check_changes(job);
                   }}},
                 thread_name);
}

std::vector<InterfaceConfig> InterfaceMonitor::get_current_interfaces() {
    std::vector<InterfaceConfig> adapters = reader_->read();
    // The reader leaves the broadcast addresses empty. They are filled in here for first and later
    // readings alike, because same_reading() compares them as well.
    for (InterfaceConfig& adapter : adapters) adapter.populate_broadcast_addresses();
    return adapters;
}

void InterfaceMonitor::send_update(const Job&) {
    bus_.send(sig::interface_update,
              {{"interface_list", interface_list}, {"sender", static_cast<const void*>(this)}});
}

void InterfaceMonitor::check_changes(const Job&) {
    std::vector<InterfaceConfig> fresh = get_current_interfaces();
    if (same_readings(fresh, interface_list)) return;
    // Stored before sending, as send_update() takes its data from interface_list.
    interface_list = std::move(fresh);
    send_update();
}

std::vector<std::string> offered_addresses(const std::vector<InterfaceConfig>& interface_list) {
    std::vector<std::string> offered, loopback;
    for (const InterfaceConfig& adapter : interface_list) {
        for (const std::string& address : adapter.ip_addresses) {
            boost::system::error_code ec;
            const auto v4 = boost::asio::ip::make_address_v4(address, ec);
            if (ec) continue;
            (v4.is_loopback() ? loopback : offered).push_back(address);
        }
    }
    offered.insert(offered.end(), loopback.begin(), loopback.end());
    return offered;
}

}  // namespace qv
