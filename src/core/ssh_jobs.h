// The SSH job workers: each SSHJobs takes jobs from the one SSH job queue, logs in
// to the unit's panel and runs the job's console dialogue ("get_unit_info",
// "update_firmware", "reboot"), reporting through the unit's status on the bus.
//
// Threading: start() runs the worker on a thread of its own. set_status sends
// "Status Update" on that thread, and the worker sends "Job Update" there when it
// takes a job and when the job has ended. stop() (also the destructor) makes the running job
// give up at its next wait, releases the connections that reboots left open, and
// joins the worker once the owner has closed the queue: close the queue first.
#pragma once

#include "datastore.h"
#include "job_queue.h"
#include "signal_bus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

class SSHClient;

struct SSHJobLimits {
    unsigned short port = 22;                                // TCP port of the panels
    std::chrono::milliseconds connect{5000};                 // TCP connection, and each send or receive
    std::chrono::milliseconds channel_confirm{3000};         // the panel confirms the "session" channel
    std::chrono::milliseconds wait_pass{4000};               // one wait of a read loop
    std::chrono::milliseconds query_limit{60000};            // a whole query after the login
    std::chrono::milliseconds update_silence{600000};        // an update that hears nothing from its panel
    std::chrono::milliseconds reboot_release{60000};         // a reboot's connection the panel keeps open
};

class SSHJobs {
public:
    static constexpr int pool_size = 20;

    SSHJobs(JobQueue& queue, Preferences& prefs, SignalBus& bus, std::filesystem::path known_hosts_file,
            SSHJobLimits limits = {});
    ~SSHJobs();
    SSHJobs(const SSHJobs&) = delete;
    SSHJobs& operator=(const SSHJobs&) = delete;

    void start();
    void stop();

    // The worker's body: runs jobs until the queue is closed.
    void run();

    void get_unit_info(const Job& job);
    void update_firmware(const Job& job);
    void reboot(const Job& job);

    void set_status(const UnitPtr& unit, const std::string& status);

private:
    // Runs one job between its "Job Update" reports: "started" before the
    // operation, then "succeeded" when the operation reached its success path
    // (job_succeeded) and "failed" for every other way it ended.
    void run_job(const Job& job, void (SSHJobs::*operation)(const Job&));
    // The last status of a job that succeeded.
    void job_succeeded(const UnitPtr& unit);

    struct Reaper;
    // Login steps 1 to 5 in their two guarded stretches; on failure the status is
    // set and no client is returned.
    std::unique_ptr<SSHClient> panel_login(const UnitPtr& unit);
    std::unique_ptr<SSHClient> connect_socket(const UnitPtr& unit);  // login steps 1 to 2
    void login(SSHClient& client);                                   // login steps 3 to 5
    void open_shell(SSHClient& client, std::chrono::steady_clock::time_point deadline);  // steps 6 to 8

    JobQueue& queue;
    Preferences& prefs;
    SignalBus& bus_;
    std::filesystem::path known_hosts_file_;
    SSHJobLimits limits_;
    std::atomic<bool> stopping_{false};
    bool succeeded_ = false;  // the running job reached its success path; worker thread only
    std::thread thread_;
    std::unique_ptr<Reaper> reaper_;
};

// Sets the unit's firmware, hostname and mac_address from the text a query
// collected ("Not Found" for a pattern without a match).
void parse_unit_info(QuorvelUnit& unit, const std::string& text);

// The progress text of one block of a firmware update: the four characters that
// end with the block's first "%" when it stands at character 3 or later.
std::optional<std::string> progress_text(const std::string& held);

// What a failed login adds to the error's description in the unit's status.
inline constexpr const char* login_failure_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";

// Whether text that goes onto the panel's command line ("webu {url}") holds a
// control character (C0, DEL, or a C1 control in UTF-8): a line feed would end the
// command early and type the rest as further console commands.
bool has_control_character(std::string_view text);

// Checks that a block from the panel is valid UTF-8 by itself; throws a
// std::runtime_error describing the first bad byte.
void check_utf8(const std::string& block);

}  // namespace qv
