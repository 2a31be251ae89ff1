// The engine: the program without a face. It owns the signal bus, the preferences
// record and the unit list, the SSH job queue and its twenty workers, the file
// server, the two host monitors, the update check, the preferences writer and the
// rollout tracker; it starts them in start() and stops them in shutdown(), the one
// place of each order. It makes every decision about a rollout: which jobs are
// queued (and which are turned away), how a job ended (the outcome that comes with
// its end), which units a transfer report belongs to, which units failed and what
// a retry queues again, what a cancel takes back, whether the kit can be served and
// what the check before an update finds. A face (the window, a command line, a
// test) sends it commands and hears what changed through an EngineListener.
//
// Threading:
// - Commands are sent from one thread at a time, the face's own (the GUI thread of
//   the window); they never wait for a panel. save() and shutdown() wait for the disk
//   and for the threads they join.
// - The queries (units(), preferences(), tracker(), server_state(), ...) may be
//   called from any thread: the unit list is guarded by the engine's lock, and every
//   record shared between threads replaces a field whole under its own lock.
// - Listeners are called on the thread that made the change (an SSH worker, a
//   request thread of the file server, a monitor, the scheduler), several at once; they
//   must hand any work of their own thread on and return. unsubscribe() waits for
//   calls already under way, and none starts after it.
// - Threads started by start() and joined by shutdown(), in this order: the scheduler
//   (the host checks, retries, looks at restarting panels), the update check, the twenty SSH
//   workers and the reaper of each, the interface monitor, the firewall monitor,
//   the file server's controller and its instance; then the download threads of the
//   process and the closing watch run to their end, then the kit reader and the
//   preferences writer end. See docs/architecture.md for the whole map.
#pragma once

#include "core/base/job_queue.h"
#include "core/base/scheduler.h"
#include "core/base/signal_bus.h"
#include "core/model/datastore.h"
#include "core/rollout/kit_check.h"
#include "core/rollout/preflight.h"
#include "core/rollout/waves.h"
#include "core/rollout/rollout_tracker.h"
#include "core/ssh/ssh_jobs.h"
#include "core/storage/results_export.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {

class AdapterReader;
class AutoUpdate;
class FirewallMonitor;
class InterfaceMonitor;
class KitIdentifier;
class MyHTTPServer;
class PreferencesWriter;
class UnitAddressIndex;

// Where a run of jobs stands: its waves, its units' ends, and why it stopped.
enum class RunState { running, paused, stopped, finished };

struct RunStatus {
    std::uint64_t id = 0;
    std::string kind;  // the job of every unit: "update_firmware", "get_unit_info", "reboot"
    RunState state = RunState::finished;
    std::size_t wave = 0, waves = 0;  // the wave under way (from 1), of how many
    bool between_waves = false;       // paused, and the wave under way has ended
    std::size_t units = 0, succeeded = 0, failed = 0, cancelled = 0, not_started = 0;
    std::size_t retries = 0;          // tries after a first one, so far
    std::string stop_text;            // why it stopped, when it did

    bool ended() const { return state == RunState::stopped || state == RunState::finished; }
};

// "Wave 2 of 5", "Paused in wave 2 of 5" (its jobs still go on), "Paused after wave
// 2 of 5", the stop text, or "" for a run of one wave that goes on or ended.
std::string run_status_text(const RunStatus& status);

// What a face hears. Every call may come on any thread; the defaults ignore it.
class EngineListener {
public:
    virtual ~EngineListener() = default;
    // A unit's fields, status or job state changed: its row is to be shown again.
    virtual void unit_changed(const UnitPtr& unit) { (void)unit; }
    // A report of the file server, as it sent it: {"server": "started"|"stopped"},
    // {"port": ...}, {"log": line}, {"error": ..., "message": ...}, or an error
    // answer {"client", "path", "code", "reason"}; and the engine's own word on the
    // kit file: {"kit": "missing"|"present", "file": path} when it is gone from disk
    // or back.
    virtual void server_status(const TextMap& report) { (void)report; }
    // A line for the log box from the engine itself.
    virtual void log_line(const std::string& text) { (void)text; }
    // The log box is to be emptied (the file server is being started afresh). Called
    // on the thread of the command that restarts the server.
    virtual void log_cleared() {}
    // The PC addresses the panels may be given, and the one chosen among them
    // ("" when none is offered). The choice stays while the PC has it.
    virtual void addresses_changed(const std::vector<std::string>& offered, const std::string& chosen) {
        (void)offered;
        (void)chosen;
    }
    // Firewall flags of a check, only the profiles it reported.
    virtual void firewall_changed(const FlagMap& flags) { (void)flags; }
    // A run of jobs began a wave, paused, stopped or ended.
    virtual void run_changed(const RunStatus& status) { (void)status; }
    // A newer version of the program is offered at `url`.
    virtual void update_available(const std::string& message, const std::string& url) {
        (void)message;
        (void)url;
    }
};

struct EngineOptions {
    std::string program_name = "Quorvel Updater";
    std::string version = "v0.0.5";
    // Folder of the preferences file and of the known panel keys; empty: the
    // application-data folder's "Quorvel Updater".
    std::filesystem::path storage_folder;
    // Base address of the update server (HTTPS).
    std::string update_server_url;
    // A CA bundle trusted instead of the system's (tests with a certificate of their own).
    std::string update_ca_file;
    // Whether start() may run the update check at all (it still needs the preference).
    bool update_check = true;
    // The firewall query program; empty: the system's netsh.
    std::string firewall_program;
    // Reads the PC's adapters; the platform's reader when empty.
    std::shared_ptr<AdapterReader> adapter_reader;
    // SSH workers started on the job queue (a test that inspects the queued jobs
    // starts none).
    int ssh_workers = SSHJobs::pool_size;
    SSHJobLimits ssh_limits;
    // How often the host monitors are asked to look again; zero: never on their own
    // (a test calls refresh_host()).
    std::chrono::milliseconds refresh_interval{1800};
    // Whether the run's changes are written to the preferences file (a command line
    // run over units of its own leaves the saved list alone).
    bool save_preferences = true;
    // A panel password for this run only (a command line's, from its environment):
    // the workers log in with it, and every save keeps the stored one instead.
    std::optional<std::string> run_password;

    // What an installation fixes: the update server, twenty workers.
    static EngineOptions installed();
};

// What the file server was last heard to do.
struct ServerState {
    bool running = false;
    std::string port;  // the last port it reported; "" before any
};

class InstanceLock;

class Engine {
public:
    // Takes the settings folder's lock first: throws AlreadyRunning (instance_lock.h)
    // when another program runs on the same folder.
    explicit Engine(EngineOptions options = EngineOptions::installed());
    // Shuts down when shutdown() was not called.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- life ----
    void subscribe(EngineListener& listener);
    void unsubscribe(EngineListener& listener);
    // The receivers, the monitors and their first readings, the file server (and
    // its start when the stored kit folder exists), the SSH workers, the update
    // check, the scheduler. Once.
    void start();
    // The last save, "Shutdown" to the file server, then every thread joined in
    // the order above; downloads in progress run to their end first. Once; later
    // calls return at once.
    void shutdown();

    // ---- what the engine holds ----
    SignalBus& bus() { return bus_; }
    const std::string& program_name() const { return options_.program_name; }
    const std::string& version() const { return options_.version; }
    const std::filesystem::path& storage_folder() const { return storage_folder_; }
    std::filesystem::path storage_file() const;
    std::filesystem::path known_keys_file() const;
    // The one preferences record of the run; the SSH workers and the dialogs hold
    // this same record and change it in place.
    Preferences& preferences() { return prefs_; }
    // "quorvel_updater_v0.0.5.exe": the program name the firewall rules carry.
    std::string firewall_app_name() const;

    // ---- the unit list ----
    UnitList units() const;
    std::size_t unit_count() const;
    // The units of the list (empty list: none) as they are added, removed, put in
    // another order or edited. None of these saves: the face asks for save() when
    // the command is one that saves.
    void add_units(const UnitList& units);
    void remove_units(const UnitList& units);
    void replace_units(UnitList units);
    void reorder_units(UnitList units);
    // An address of the list was typed in: transfer reports find it by the new one.
    void address_edited();

    // ---- saves ----
    // Writes the preferences and the list now, after any save under way; returns
    // once they are on disk.
    void save();
    // The state as it is now reaches the file soon (at most four writes a second).
    void request_save();
    bool saves_settled() const;
    // From now on nothing more is written to the preferences file, not even at
    // shutdown: a face whose run could not begin leaves the saved files as they were.
    void stop_saving();

    // ---- kit and file server ----
    KitCheck kit_check() const;
    // Stores the kit's folder and name, saves, serves the folder and reads the kit's
    // size and digest into a log line.
    void choose_kit(const std::filesystem::path& kit);
    // Serves the kit's folder on the configured port (or one the system chooses)
    // when the kit can be served; otherwise stops the server.
    void start_server();
    void stop_server();
    ServerState server_state() const;

    // ---- PC address ----
    std::vector<std::string> offered_addresses() const;
    std::string pc_address() const;
    void choose_pc_address(const std::string& address);
    // "http://{PC address}:{port}/{kit file name}", the name percent-encoded.
    std::string firmware_url() const;

    // ---- jobs ----
    // Queue a unit-information query or a reboot per unit, in order, unless one of
    // that kind already waits for the unit. Return how many were queued.
    std::size_t query(const UnitList& units);
    std::size_t reboot(const UnitList& units);
    // The check before an update: the units without a problem are queued at once,
    // with the firmware URL as it is now; the result names the others (held), which
    // queue_updates() queues when the user says so. A kit name with a control
    // character queues nothing and is said in the log.
    PreflightResult update(const UnitList& units);
    std::size_t queue_updates(const UnitList& units);
    // The check alone, for these units, as things are now.
    PreflightResult preflight(const UnitList& units) const;
    // Units of the list whose last job failed, in list order.
    UnitList failed_units() const;
    // Queues each failed unit's last job again: queries and reboots at once, updates
    // through update() with the URL as it is now; returns that check's result.
    PreflightResult retry_failed();
    // Takes the waiting jobs of these units off the queue (running jobs go on); their
    // status becomes "Cancelled". Returns the units that had any.
    UnitList cancel(const UnitList& units);
    // Forgets the recorded SSH key of each unit's address.
    void forget_panel_keys(const UnitList& units);
    RolloutTracker& tracker() { return tracker_; }
    const RolloutTracker& tracker() const { return tracker_; }
    RolloutCounts counts() const;
    // Jobs waiting or running.
    std::size_t jobs_pending() const;
    JobQueue& ssh_queue() { return ssh_queue_; }

    // ---- runs: waves, retries, verification ----
    // The plan of "Update Firmware" (waves, limit, retries, verification), kept with
    // the preferences; queries and reboots take its retries in one wave.
    void set_plan(const RolloutPlan& plan);
    RolloutPlan plan() const;
    // A run of `kind` jobs over `units` by `plan`: its first wave is queued at once,
    // with the URL as it is then for updates. A unit whose run of that kind has not
    // ended is turned away (or, for an update run still going, the units join it).
    // Returns the run's id and how many units it took.
    std::pair<std::uint64_t, std::size_t> run(const std::string& kind, const UnitList& units, const RolloutPlan& plan);
    std::optional<RunStatus> run_status(std::uint64_t id) const;
    // The newest update run, if any.
    std::optional<RunStatus> update_run_status() const;
    // The update run goes on with its current wave, starts no other until resumed.
    void pause_updates();
    void resume_updates();
    // The update run starts no other wave and its jobs still waiting come off the
    // queue; jobs running go on to their end.
    void stop_updates();
    // Every run has ended and no job waits or runs.
    bool idle() const;

    // ---- results ----
    std::vector<ResultRow> result_rows() const;
    // Writes the report of the list to `file`; throws std::exception with the reason.
    void export_results(const std::filesystem::path& file);

    // ---- host ----
    // Asks each monitor that still runs to look again, unless a check of its kind
    // already waits, and looks whether the kit file is still there. The scheduler
    // runs this every refresh interval.
    void refresh_host();
    JobQueue& interface_queue() { return interface_queue_; }
    JobQueue& firewall_queue() { return firewall_queue_; }
    bool interface_monitor_finished() const;
    bool firewall_monitor_finished() const;

private:
    Preferences load_preferences();
    Preferences record_to_save() const;
    void connect_receivers();
    void schedule_refresh();
    std::size_t queue_jobs(std::vector<Job> jobs);

    // Runs. Every engine's job carries the tag of its run as its last element.
    struct Member;
    struct Run;
    void start_wave(Run& run, std::vector<Job>& jobs);
    void queue_step(Run& run, Member& member, std::vector<Job>& jobs);
    // A member's job ended: what comes next, and the unit's last status.
    std::string member_ended(Run& run, Member& member, const Job& job, const JobOutcome& outcome,
                             std::vector<Job>& jobs);
    void finish_member(Run& run, Member& member, bool failed, std::vector<Job>& jobs);
    void wave_ended(Run& run, std::vector<Job>& jobs);
    void later(std::chrono::milliseconds pause, std::uint64_t run_id, const UnitPtr& unit);
    RunStatus status_of(const Run& run) const;
    void run_changed(const Run& run);
    void put_jobs(std::vector<Job> jobs);
    // Sets a unit's status and sends it as every status goes ("Status Update").
    void publish_status(const UnitPtr& unit, const std::string& text);
    static bool job_in_run(const Job& job, std::uint64_t run_id);
    // Ends the members of these units whose jobs wait (on the queue or outside it)
    // as cancelled; returns the units that had any, in the order given.
    UnitList cancel_members(const UnitList& units, std::vector<Job>& jobs);
    // The plan's retries, in one wave, without verification: queries and reboots.
    RolloutPlan one_wave_plan() const;
    PreflightInput preflight_input() const;
    // Tells the faces when the chosen kit file goes missing from disk or is back.
    void watch_kit();

    // Receivers (any thread).
    void status_update(const UnitPtr& unit);
    void job_update(const Job& job, const std::string& state, const std::optional<JobOutcome>& outcome);
    void transfer_report(const std::string& address, const std::string& text);
    void server_report(const TextMap& report);
    void interface_update(const std::vector<InterfaceConfig>& adapters);
    void firewall_update(const FlagMap& flags);

    template <class Call>
    void notify(Call call) {
        std::shared_lock lock(listeners_mutex_);
        for (EngineListener* l : listeners_) call(*l);
    }

    EngineOptions options_;
    std::unique_ptr<InstanceLock> lock_;
    SignalBus bus_;
    std::filesystem::path storage_folder_;
    Preferences prefs_;
    std::string stored_password_token_;  // the file's, kept by saves under a run password
    bool keep_unreadable_ = false;

    mutable std::mutex units_mutex_;
    UnitList units_;
    std::uint64_t generation_ = 0;

    // Transfer reports, job ends and the runs' state are taken one at a time, so that
    // a report that comes as a job ends either lands before its last status or is
    // turned away, and a run's bookkeeping sees every end once.
    mutable std::recursive_mutex progress_mutex_;
    std::map<std::uint64_t, std::unique_ptr<Run>> runs_;
    std::uint64_t next_run_ = 1;
    std::uint64_t update_run_ = 0;
    Scheduler::Id refresh_timer_ = 0;
    std::unique_ptr<UnitAddressIndex> address_index_;

    JobQueue ssh_queue_;
    JobQueue interface_queue_;
    JobQueue firewall_queue_;
    RolloutTracker tracker_;

    mutable std::mutex heard_mutex_;
    ServerState server_;
    std::vector<InterfaceConfig> adapters_;
    std::vector<std::string> offered_;
    std::string pc_address_;
    std::optional<FlagMap> firewall_;
    bool kit_missing_ = false;  // as last told to the faces

    // Listeners: a call in flight holds the lock shared; unsubscribe() waits for it.
    std::shared_mutex listeners_mutex_;
    std::vector<EngineListener*> listeners_;

    ReceiverLife life_;
    std::unique_ptr<PreferencesWriter> writer_;
    std::unique_ptr<InterfaceMonitor> interface_monitor_;
    std::unique_ptr<FirewallMonitor> firewall_monitor_;
    std::unique_ptr<MyHTTPServer> http_server_;
    std::vector<std::unique_ptr<SSHJobs>> ssh_workers_;
    std::unique_ptr<AutoUpdate> auto_update_;
    std::unique_ptr<KitIdentifier> kit_identifier_;

    // Timed work: the host checks, retries after their pause, looks at restarting panels.
    std::unique_ptr<Scheduler> scheduler_;

    bool started_ = false;
    bool shut_down_ = false;
    std::atomic<bool> saving_stopped_{false};
};

}  // namespace qv
