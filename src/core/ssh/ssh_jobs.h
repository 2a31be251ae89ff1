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

#include "core/model/datastore.h"
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"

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
    // How long an update whose console ended waits for the file server's word that
    // the panel took the whole kit (the two reports travel separate roads).
    std::chrono::milliseconds server_report_grace{2000};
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
    // `peer_address`, when given, receives the address the connection reached.
    std::unique_ptr<SSHClient> panel_login(const UnitPtr& unit, std::string* peer_address = nullptr);
    std::unique_ptr<SSHClient> connect_socket(const UnitPtr& unit, std::string* peer_address);  // steps 1 to 2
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

// The console output of a job, checked for UTF-8 as one stream: a character that
// two blocks split is joined, not refused.
class Utf8Stream {
public:
    // The whole characters of what was held and of `block`; the bytes of a character
    // that the block ends inside are held for the next one. Throws a
    // std::runtime_error naming the first byte that is not UTF-8 (its position
    // counted in the whole output).
    std::string feed(const std::string& block);
    // Throws when the output ended inside a character.
    void finish() const;

private:
    std::string held_;
    std::size_t position_ = 0;  // bytes of the output before held_
};

// Follows what a panel prints while "webu" runs: every percentage counts, also one
// that two blocks split.
class WebuProgress {
public:
    // Takes the next whole characters of output; gives the progress text of the last
    // percentage among them: its "%" with the (at most) three characters before it,
    // none of them from before an earlier "%".
    std::optional<std::string> feed(std::string_view text);
    // The panel printed "100%": the whole kit arrived.
    bool complete() const { return complete_; }
    // The number of the last percentage printed, with its "%" ("42%"); "" for none.
    const std::string& last_percent() const { return last_percent_; }
    // The last thing the panel printed that is no progress (webu's error, for one),
    // without line ends; "" for none.
    std::string last_words() const;

private:
    void end_line();

    std::string since_percent_;  // the last few characters since the last "%"
    std::string line_;           // the line being printed, from its last "%" on
    std::string words_;
    std::string last_percent_;
    bool complete_ = false;
};

// "http://{address}:{port}/{kit file}", the kit file's name percent-encoded as one
// path segment: every byte but letters, digits and "-._~" as %XX, so that a blank,
// "#", "?" or "%" in the name reaches the file server as part of the name.
std::string firmware_url(std::string_view address, std::string_view port, std::string_view kit_file);

// Why a firmware URL cannot take a panel to the kit ("names no PC address", ...),
// or no value when it can: "http://{address}:{port}/{kit file}".
std::optional<std::string> firmware_url_problem(std::string_view url);

// What a failed login adds to the error's description in the unit's status.
inline constexpr const char* login_failure_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";

// Whether text that goes onto the panel's command line ("webu {url}") holds a
// control character (C0, DEL, or a C1 control in UTF-8): a line feed would end the
// command early and type the rest as further console commands.
bool has_control_character(std::string_view text);

}  // namespace qv
