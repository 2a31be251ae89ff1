// The firewall rule monitor: asks netsh for the firewall rules named after the
// program and sends "Firewall Update" (data = {"domain","private","public"} flags,
// sender) after every check: once when its thread starts, then for every
// ["check_firewall"] job of `my_queue`.
//
// Threading: the monitor runs on a thread of its own, started by start(); the three
// flags are touched only there and "Firewall Update" is sent there. stop() (also run
// by the destructor) closes the queue, ends a netsh that is still running, and joins
// the thread; jobs left in the queue are then dropped. If netsh cannot be started,
// the thread ends with one line on standard error and the queue is no longer served.
#pragma once

#include "core/base/job_queue.h"
#include "core/base/process_runner.h"
#include "core/base/signal_bus.h"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

// The firewall program of this platform: netsh.exe of the Windows system directory,
// or "netsh" looked up on the PATH elsewhere.
std::string default_firewall_program();

// The three passes over netsh's output, given as raw bytes: the output is split at
// every "Rule Name:", and for each profile ("Domain", "Public", "Private", in that
// order) the pieces holding "TCP" and the profile's word decide in turn: "Allow" sets
// the flag and goes on, otherwise "Block" clears it and ends that profile's pass.
// Every reading starts from false: a profile that no piece allows (the rule was
// deleted, or none exists) is not allowed. Returns the keys "domain", "private" and
// "public".
FlagMap parse_firewall_rules(std::string_view output);

class FirewallMonitor {
public:
    FirewallMonitor(JobQueue& my_queue, SignalBus& bus, std::string application_name,
                    std::string program = default_firewall_program());
    ~FirewallMonitor();
    FirewallMonitor(const FirewallMonitor&) = delete;
    FirewallMonitor& operator=(const FirewallMonitor&) = delete;

    // Starts the thread (once): one check, then the jobs of the queue.
    void start();
    // Closes the queue, ends a running netsh and waits for the thread. Safe to call twice.
    void stop();

    // Whether the thread has ended: after stop(), or on its own when netsh could not
    // be started.
    bool finished() const { return finished_; }

    // Job: ["check_firewall"]; also run once without a job at thread start.
    void check_firewall(const Job& job = {});

    // netsh's arguments for the rules named `application_name`.
    static std::vector<std::string> firewall_arguments(const std::string& application_name);

private:
    void run();

    JobQueue& my_queue;
    SignalBus& bus_;
    const std::string application_name;
    const std::string program_;
    // "private" and "public" are C++ keywords, hence the map: the flags of the last
    // check.
    FlagMap flags_{{"domain", false}, {"private", false}, {"public", false}};
    ProcessRunner runner_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace qv
