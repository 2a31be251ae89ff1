/*
 * Serves the adapter list from a thread of its own: run() takes a first reading into
 * interface_list, then run_consumer hands queued jobs to send_update and check_changes. Both use
 * interface_list without a lock, so they belong on that thread. Other threads ask for work through
 * the queue.
 */
#include "interface_monitor.h"

#include <exception>

namespace qv {

namespace {
constexpr const char* thread_name = "InterfaceMonitor";

// The change rule: only the adapters' identities and their order count, so new
// addresses on the same adapters do not make a change.
bool same_adapters(const std::vector<InterfaceConfig>& a, const std::vector<InterfaceConfig>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}
}  // namespace

InterfaceMonitor::InterfaceMonitor(JobQueue& queue, SignalBus& bus, std::shared_ptr<AdapterReader> reader)
    : my_queue(queue), bus_(bus), reader_(std::move(reader)) {}

InterfaceMonitor::~InterfaceMonitor() { stop(); }

void InterfaceMonitor::start() {
    // A thread that has ended but was not joined is still joinable. Assigning over a joinable
    // std::thread would end the program.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void InterfaceMonitor::stop() {
    // Closing comes before the join, because the consumer would otherwise go on waiting for jobs
    // and the join would not return.
    my_queue.close();
    if (thread_.joinable()) thread_.join();
}

void InterfaceMonitor::run() {
    struct ThreadScope {
        AdapterReader& reader;
        ~ThreadScope() { reader.end_thread(); }
    };
    if (!run_thread_step([this] { reader_->begin_thread(); }, thread_name)) return;
    // Made only after begin_thread() has succeeded, so end_thread() pairs with it on each way out,
    // a failed first reading included.
    ThreadScope scope{*reader_};
    // The first reading is held, not sent: the "send_update" queued at start-up sends it.
    if (!run_thread_step([this] { interface_list = get_current_interfaces(); }, thread_name)) return;
    run_consumer(my_queue,
                 {{"send_update", [this](const Job& job) { send_update(job); }},
                  {"check_changes", [this](const Job& job) { check_changes(job); }}},
                 thread_name);
}

std::vector<InterfaceConfig> InterfaceMonitor::get_current_interfaces() {
    std::vector<InterfaceConfig> adapters = reader_->read();
    for (InterfaceConfig& adapter : adapters) adapter.populate_broadcast_addresses();
    return adapters;
}

void InterfaceMonitor::send_update(const Job&) {
    bus_.send(sig::interface_update,
              {{"interface_list", interface_list}, {"sender", static_cast<const void*>(this)}});
}

void InterfaceMonitor::check_changes(const Job&) {
    std::vector<InterfaceConfig> fresh = get_current_interfaces();
    if (same_adapters(fresh, interface_list)) return;
    // Stored before sending, because send_update() publishes interface_list and not the fresh
    // reading.
    interface_list = std::move(fresh);
    send_update();
}

}  // namespace qv
