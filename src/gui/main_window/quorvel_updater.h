// The main window: the face of the engine. It shows the engine's unit list, its
// file server, the PC's addresses and firewall, and the rollout's state, and turns
// every command of its menus, keys and pickers into a command to the engine,
// asking the user first where a command needs consent. It decides nothing the
// engine can decide.
//
// Threading: construction, every handler and every widget operation run on the
// GUI thread. The engine's listener calls (unit_changed, server_status, ...) come
// on the engine's threads; they only put jobs on the list display queue or post
// their widget work to the GUI thread, in the order posted. Once the window closes,
// posted work is dropped, and the destructor stops listening before anything the
// listener reaches goes away.
#pragma once

#include "core/base/job_queue.h"
#include "core/engine/engine.h"
#include "gui/app/gui_poster.h"
#include "gui/main_window/quorvel_updater_gui.h"
#include "gui/widgets/object_list_view.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MainListQueue;
class RolloutControl;
class wxCloseEvent;
class wxKeyEvent;

using UnitListView = ObjectListView<qv::QuorvelUnit>;

// What the window is given besides the engine (tests replace it).
struct WindowOptions {
    // Opens the download page of an update; the default web browser when empty.
    std::function<bool(const std::string&)> open_url;
};

class Quorvel_Updater : public QuorvelUpdaterFrame, private qv::EngineListener {
public:
    // `engine` must outlive the window; the window listens to it from here on, and
    // the owner starts it once the window is built.
    explicit Quorvel_Updater(qv::Engine& engine, WindowOptions options = {});
    ~Quorvel_Updater() override;

    qv::Engine& engine() { return engine_; }
    UnitListView& unit_list() { return *main_list_; }
    RolloutControl& rollout() { return *rollout_; }
    // GUI thread: every row redraw and log line handed to the list display queue has
    // been drawn (tests and benchmarks wait for it).
    bool display_settled();

    // The resource folder (beside the program when it holds "icon", else the
    // current folder) joined with `relative_path`, absolute.
    static std::filesystem::path resource_path(const std::filesystem::path& relative_path);

private:
    // Layout and start-up steps.
    void set_window_icon();
    void create_main_list();
    void show_stored_kit_file();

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
    void on_rollout_plan(wxCommandEvent& event) override;
    void on_pause_rollout(wxCommandEvent& event) override;
    void on_resume_rollout(wxCommandEvent& event) override;
    void on_stop_rollout(wxCommandEvent& event) override;
    void on_exit(wxCommandEvent& event) override;
    void on_address_chosen(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);

    // GUI thread: the update rollout's state in the summary strip, and its pause,
    // resume and stop commands enabled where they apply.
    void show_run(const std::optional<qv::RunStatus>& status);

    // GUI thread: a modal box with a single OK button.
    void show_message(const wxString& text, const wxString& caption);
    // The units of the list: the view's rows and the engine's list change together.
    void add_units(const qv::UnitList& units);
    void replace_units(const qv::UnitList& units);
    // The selected units go once the user has said so (Delete key and menu alike).
    void delete_selected();
    // Opens the address of the focused (else the first selected) row for typing.
    void edit_address_of_selection();
    // The IP cell's text, checked as it is typed: blanks dropped, an address that is
    // no IPv4 address or host name refused (the unit keeps its address), a
    // duplicate taken with a warning; a change is saved.
    void address_typed(qv::QuorvelUnit& unit, const std::string& text);
    // What "Close" asks while jobs wait or run; empty when nothing does.
    wxString close_question() const;
    // The log line that names the picked kit's size and digest, once it is read.
    void kit_identified(const std::string& line);

    // What the engine tells (any thread).
    void unit_changed(const qv::UnitPtr& unit) override;
    void server_status(const qv::TextMap& report) override;
    void log_line(const std::string& text) override;
    void log_cleared() override;
    void addresses_changed(const std::vector<std::string>& offered, const std::string& chosen) override;
    void firewall_changed(const qv::FlagMap& flags) override;
    void run_changed(const qv::RunStatus& status) override;
    void update_available(const std::string& message, const std::string& url) override;

    qv::Engine& engine_;
    WindowOptions options_;
    GuiPoster poster_;
    UnitListView* main_list_ = nullptr;
    std::vector<UnitListView::Column> columns_;
    qv::JobQueue main_list_queue_thread_;  // ["refresh_obj", UnitPtr], ["server_status", TextMap]
    std::unique_ptr<MainListQueue> main_list_queue_;
    std::unique_ptr<RolloutControl> rollout_;
    bool closed_ = false;
    // What show_run() last showed: pause, resume and stop enabled; the run's text.
    std::array<bool, 3> run_commands_enabled_{true, true, true};
    wxString run_text_shown_;
    bool deleting_ = false;  // the Delete question is up
    // "Kit {name}: {size} bytes, SHA-256 {digest}" of the kit picked, once read;
    // written again whenever a server start empties the log (GUI thread).
    std::string kit_line_;
    std::string kit_line_prefix_;  // "Kit {name}: " of the kit picked last
};
