// The SSH job workers: each SSHJobs takes jobs from the one SSH job queue, logs in
// to the unit's panel and runs the job's console dialogue ("get_unit_info",
// "update_firmware", "reboot"), reporting through the unit's status on the bus. The
// connection it logs in on is panel_connection.h's; what it reads from and writes to
// the console, panel_console.h's; what the file server saw of an update's download,
// download_watch.h's.
//
// Threading: start() runs the worker on a thread of its own. set_status sends
// "Status Update" on that thread, and the worker sends "Job Update" there when it
// takes a job and when the job has ended; the end carries the job's outcome
// (JobOutcome), and the unit's last status, the outcome's text, is set right after
// it, so that a receiver that follows the end knows the job is over before the
// final text can be overwritten by anything it would have let through. stop() (also the destructor) makes the running job
// give up at its next wait, releases the connections that reboots left open, and
// joins the worker once the owner has closed the queue: close the queue first.
#pragma once

#include "core/model/datastore.h"
#include "core/model/job_outcome.h"
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
    // How long an update whose console ended waits for the file server's word that
    // the panel took the whole kit (the two reports travel separate roads).
    std::chrono::milliseconds server_report_grace{2000};
    // After "100%" the panel may go on printing (that it installs, its prompt): the
    // channel is closed once it has been quiet this long or shows its prompt again,
    // and at the latest after `after_complete_limit`.
    std::chrono::milliseconds after_complete_quiet{500};
    std::chrono::milliseconds after_complete_limit{30000};
    // Longest wait between two looks at what the file server said of the download
    // (an error answer to the panel's request ends the update at once).
    std::chrono::milliseconds server_look{250};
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
    // ["verify_firmware", unit]: reads the panel's firmware, host name and MAC as a
    // query does, once the panel answers again after an update; whether the
    // firmware is the one expected is for the owner to judge.
    void verify_firmware(const Job& job);

    // The owner sets each job's last status from the outcome that comes with its end
    // (it may say more than the worker knows, such as a retry to come); the worker
    // then sets none itself. Call before start().
    void leave_last_status_to_owner() { owner_sets_last_status_ = true; }

    void set_status(const UnitPtr& unit, const std::string& status);

private:
    // Runs one job between its "Job Update" reports: "started" before the
    // operation, then its end with the outcome the operation reached (job_succeeded
    // or job_failed; an operation that reached neither failed), then the outcome's
    // text as the unit's last status.
    void run_job(const Job& job, void (SSHJobs::*operation)(const Job&));
    // How the running job ends; its text becomes the unit's last status.
    void job_succeeded();
    void job_failed(std::string text, FailureCause cause);

    struct Reaper;
    // Login steps 1 to 5 in their two guarded stretches; on failure the job's
    // failure is recorded and no client is returned.
    // `peer_address`, when given, receives the address the connection reached.
    std::unique_ptr<SSHClient> panel_login(const UnitPtr& unit, std::string* peer_address = nullptr);
    std::unique_ptr<SSHClient> connect_socket(const UnitPtr& unit, std::string* peer_address);  // steps 1 to 2
    void login(SSHClient& client);                                   // login steps 3 to 5
    // Steps 6 to 8; gives the panel's first output (its greeting, its prompt).
    std::string open_shell(SSHClient& client, std::chrono::steady_clock::time_point deadline);

    JobQueue& queue;
    Preferences& prefs;
    SignalBus& bus_;
    std::filesystem::path known_hosts_file_;
    SSHJobLimits limits_;
    std::atomic<bool> stopping_{false};
    std::optional<JobOutcome> outcome_;  // how the running job ends; worker thread only
    bool owner_sets_last_status_ = false;
    // The query's dialogue, shared by get_unit_info and verify_firmware: true when the
    // unit's fields were read; otherwise the job's failure is recorded with `prefix`.
    bool read_unit_info(const UnitPtr& unit, const char* prefix);
    std::thread thread_;
    std::unique_ptr<Reaper> reaper_;
};

// What a failed login adds to the error's description in the unit's status.
inline constexpr const char* login_failure_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";

}  // namespace qv
