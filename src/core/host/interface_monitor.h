// The network interface monitor: keeps the list of the PC's IP-enabled adapters and
// sends "Interface Update" (interface_list, sender) when the controller asks for it
// ("send_update") or when a fresh reading differs from the list held ("check_changes"):
// another adapter, another order, or any field of an adapter (addresses, subnets,
// gateways, description, DHCP).
//
// Threading: the monitor runs on a thread of its own, started by start(). Jobs come
// through `my_queue` from any thread; interface_list is touched only by the
// monitor's thread, and "Interface Update" is sent on it. stop() (also run by the
// destructor) closes the queue and joins the thread: a reading under way is
// finished, jobs still waiting are dropped (a reading can take seconds, and one
// nobody will see must not hold up the program's end). An error escaping a reading
// ends the thread, with one line on standard error; the queue is then no longer served.
#pragma once

#include "core/host/adapter_reader.h"
#include "core/model/datastore.h"
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// The PC addresses offered for the panels to download from: every IPv4 address of
// every adapter, in the list's order, loopback ones last (a panel cannot reach them;
// they serve a dry run with simulated panels). The file server listens on IPv4 only,
// so IPv6 addresses are not offered; an adapter without IPv4 adds nothing.
std::vector<std::string> offered_addresses(const std::vector<InterfaceConfig>& interface_list);

class InterfaceMonitor {
public:
    InterfaceMonitor(JobQueue& my_queue, SignalBus& bus,
                     std::shared_ptr<AdapterReader> reader = make_platform_adapter_reader());
    ~InterfaceMonitor();
    InterfaceMonitor(const InterfaceMonitor&) = delete;
    InterfaceMonitor& operator=(const InterfaceMonitor&) = delete;

    // Starts the thread (once): first reading, then the jobs of the queue.
    void start();
    // Closes the queue, drops the jobs still waiting and waits for the thread to end.
    // Safe to call twice.
    void stop();

    // Whether the thread has ended: after stop(), or on its own when a reading failed.
    bool finished() const { return finished_; }

    // Jobs: ["send_update"], ["check_changes"].
    void send_update(const Job& job = {});
    void check_changes(const Job& job);

    // A fresh reading with the broadcast addresses filled in.
    std::vector<InterfaceConfig> get_current_interfaces();

private:
    void run();

    JobQueue& my_queue;
    SignalBus& bus_;
    std::shared_ptr<AdapterReader> reader_;
    std::vector<InterfaceConfig> interface_list;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace qv
