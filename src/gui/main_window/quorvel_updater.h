// The main controller: the main window itself. It owns the one Preferences record of
// the run and the unit list, creates every queue, worker, signal connection and the
// refresh timer at start-up, carries out the commands of the window and takes the
// workers' results back into it.
//
// Threading: construction, every handler and every widget operation run on the GUI
// thread; so does taking the record to save, while encoding and writing it is the
// preferences writer's (one thread, in the order asked). The workers start once the
// window is complete, with the first work the main loop runs. The receivers
// (status_update, set_progress, server_status, interface_update, firewall_update,
// update_required) may be called on any thread; they only put jobs on queues, ask
// for a save, or post their widget work to the GUI thread, in the order posted.
// Once the window closes, posted work and saves are dropped.
#pragma once

#include "core/model/datastore.h"
#include "gui/app/gui_poster.h"
#include "core/base/job_queue.h"
#include "gui/widgets/object_list_view.h"
#include "gui/main_window/quorvel_updater_gui.h"
#include "core/base/signal_bus.h"
#include "core/ssh/ssh_jobs.h"
#include "core/model/unit_address_index.h"

#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class MainListQueue;
class RolloutControl;
class wxCloseEvent;
namespace qv {
class AdapterReader;
class AutoUpdate;
class FirewallMonitor;
class InterfaceMonitor;
class MyHTTPServer;
class PreferencesWriter;
}  // namespace qv
class wxKeyEvent;

using UnitListView = ObjectListView<qv::QuorvelUnit>;

// What an installation fixes and a test may replace.
struct ControllerOptions {
    // Base address of the update server (HTTPS); the installation setting by default.
    std::string update_server_url;
    // A CA bundle trusted instead of the system's (tests with a certificate of their own).
    std::string update_ca_file;
    // The firewall query program; empty: the system's netsh.
    std::string firewall_program;
    // Opens the download page of an update; the default web browser when empty.
    std::function<bool(const std::string&)> open_url;
    // Reads the PC's adapters; the platform's reader when empty.
    std::shared_ptr<qv::AdapterReader> adapter_reader;
    // SSH workers started on the job queue (a test that inspects the queued jobs
    // starts none).
    int ssh_workers = 20;
    // Port and time limits of the SSH jobs (tests: simulated panels on a port the
    // system chose, shorter waits).
    qv::SSHJobLimits ssh_limits;

    static ControllerOptions installed();
};

class Quorvel_Updater : public QuorvelUpdaterFrame {
public:
    // `bus` must outlive the window (main owns it).
    explicit Quorvel_Updater(qv::SignalBus& bus, ControllerOptions options = ControllerOptions::installed());
    ~Quorvel_Updater() override;

    std::string name;
    std::string version;
    std::filesystem::path storage_path;
    std::string storage_file;
    // The one preferences record of the run; the SSH workers and the dialogs hold
    // this same record and change it in place.
    qv::Preferences prefs;
    UnitListView* main_list = nullptr;
    std::vector<UnitListView::Column> columns;

    qv::JobQueue main_list_queue_thread;  // ["refresh_obj", UnitPtr], ["server_status", TextMap]
    qv::JobQueue interface_queue;         // ["send_update"], ["check_changes"]
    qv::JobQueue firewall_queue;          // ["check_firewall"]
    qv::JobQueue ssh_queue;               // ["get_unit_info", UnitPtr], ["update_firmware", UnitPtr, url], ["reboot", UnitPtr];
                                          // put through rollout().queue_all()
    wxTimer refresh_timer;
    std::unique_ptr<qv::MyHTTPServer> http_server_thread;

    // The resource folder (beside the program when it holds "icon", else the
    // current folder) joined with `relative_path`, absolute.
    static std::filesystem::path resource_path(const std::filesystem::path& relative_path);
    // "quorvel_updater_v0.0.5.exe": the program name the firewall rules carry.
    std::string firewall_app_name() const;
    std::filesystem::path storage_file_path() const { return storage_path / storage_file; }

    qv::Preferences load_config();
    // Rewrites the preferences file from prefs and the list, after any save already
    // under way; returns once the file holds them. GUI thread only; a failure is one
    // console line.
    void save_config();
    // Any thread (a unit's status changed): the list as it is now reaches the file
    // within a second, at most four writes a second however many changes come; the
    // close writes the last state.
    void request_save();
    // Nothing asked to be saved is left unwritten (tests wait for it).
    bool saves_settled() const;
    // GUI thread: every transfer report has been taken, and every row redraw and
    // log line handed to the list display queue has been drawn (tests wait for it).
    bool display_settled();

    // Orders to the file server ("Server Control").
    void start_server();
    void stop_server();

    // Receivers of the workers' signals; any thread.
    void status_update(const qv::UnitPtr& data);
    void set_progress(const std::pair<std::string, std::string>& status);
    void server_status(const qv::TextMap& data);
    void interface_update(const std::vector<qv::InterfaceConfig>& interface_list);
    void firewall_update(const qv::FlagMap& data);
    void update_required(const std::string& message, const std::string& url);
    // GUI thread: a modal box with a single OK button.
    void show_message(const wxString& text, const wxString& caption);
    // Any thread: one line for the log box, through the list display queue.
    void log_line(const std::string& text);

    qv::SignalBus& bus() { return bus_; }
    GuiPoster& poster() { return poster_; }
    // The rollout's controls: outcomes, summary strip, retry, export, checks.
    RolloutControl& rollout() { return *rollout_; }

    // Queues updates of `units` with the firmware URL as it is built now, after the
    // check that runs before an update.
    void send_firmware(const qv::UnitList& units);
    // "http://{PC address}:{port}/{kit file name}" from the window's fields, the name
    // percent-encoded as one path segment.
    std::string firmware_url() const;

    // Commands of the window.
    void on_add(wxCommandEvent& event) override;
    void on_delete(wxCommandEvent& event) override;
    void on_key_down(wxKeyEvent& event);
    void on_import_csv_list(wxCommandEvent& event) override;
    void on_generate_list(wxCommandEvent& event) override;
    void on_preferences(wxCommandEvent& event) override;
    void on_send_firmware(wxCommandEvent& event) override;
    void on_get_info(wxCommandEvent& event) override;
    void on_reboot(wxCommandEvent& event) override;
    void on_forget_key(wxCommandEvent& event) override;
    void on_clear_log(wxCommandEvent& event) override;
    void on_firmware_change(wxFileDirPickerEvent& event) override;
    void on_about_box(wxCommandEvent& event) override;
    void on_export_results(wxCommandEvent& event) override;
    void on_unit_details(wxCommandEvent& event) override;
    void on_select_failed(wxCommandEvent& event) override;
    void on_retry_failed(wxCommandEvent& event) override;
    void on_cancel_queued(wxCommandEvent& event) override;
    void on_exit(wxCommandEvent& event) override;
    void on_refresh(wxTimerEvent& event);
    void on_close(wxCloseEvent& event);

private:
    // The display queue, the receivers, the monitors, the file server, the SSH
    // workers, the update check and the refresh timer, in this order.
    void start_workers();
    void create_main_list();
    void list_saved_units();
    void show_stored_kit_file();
    void start_main_list_queue();
    void connect_receivers();
    void create_rollout_control();
    void start_interface_monitor();
    void start_firewall_monitor();
    void start_http_server();
    void start_ssh_workers();
    void connect_software_update();
    void start_auto_update();
    void start_refresh_timer();
    void queue_for_selected(const char* job);
    // GUI thread: prefs with the list's units, as a record for the writer.
    qv::Preferences record_to_save();
    // GUI thread: the transfer reports that came in since the last call.
    void apply_progress();

    // Lets a receiver that is already running finish before the window goes, and
    // turns away the ones that start later.
    struct ReceiverGate {
        std::atomic<bool> open{true};  // checked first, so a closing window is not starved of the lock
        std::shared_mutex mutex;
        Quorvel_Updater* self = nullptr;
    };
    void connect_receiver(const char* signal, std::vector<std::string> takes,
                          void (*receive)(Quorvel_Updater&, const qv::Payload&));

    qv::SignalBus& bus_;
    GuiPoster poster_;
    qv::ReceiverLife life_;
    std::shared_ptr<ReceiverGate> gate_;
    ControllerOptions options_;
    std::unique_ptr<MainListQueue> main_list_queue_;
    std::unique_ptr<qv::InterfaceMonitor> interface_monitor_;
    std::unique_ptr<qv::FirewallMonitor> firewall_monitor_;
    std::vector<std::unique_ptr<qv::SSHJobs>> ssh_workers_;
    std::unique_ptr<qv::AutoUpdate> auto_update_;
    std::unique_ptr<qv::PreferencesWriter> writer_;
    // Transfer reports wait here for the GUI thread, which takes them all at once,
    // at most once per drawing interval: twenty downloads report a hundred times
    // each, and a wake of the GUI thread per report would keep it from the user.
    std::mutex progress_mutex_;
    std::vector<std::pair<std::string, std::string>> progress_pending_;
    PacedWork progress_pacer_;
    qv::UnitAddressIndex address_index_;
    bool keep_unreadable_before_save_ = false;
    bool closed_ = false;
    std::unique_ptr<RolloutControl> rollout_;
};
