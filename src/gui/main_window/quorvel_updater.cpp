#include "gui/main_window/quorvel_updater.h"

#include "core/update/auto_update.h"
#include "core/storage/csv_import.h"
#include "core/host/firewall_monitor.h"
#include "core/fileserver/http_server.h"
#include "core/host/interface_monitor.h"
#include "gui/dialogs/ip_range_dia.h"
#include "gui/main_window/main_list_queue.h"
#include "core/storage/preferences_file.h"
#include "gui/dialogs/preferences_menu.h"
#include "core/storage/preferences_writer.h"
#include "quorvel_settings.h"
#include "gui/main_window/rollout_control.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_jobs.h"
#include "gui/dialogs/update_offer.h"
#include "core/base/utf8_path.h"

#include <nlohmann/json.hpp>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filepicker.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

constexpr const char* unsafe_kit_name_line =
    "The firmware file name contains a control character (such as a line feed); it is not served and not sent to "
    "the panels. Rename the file and pick it again.";

std::string text_of(const wxString& s) { return s.utf8_string(); }

// A status with which an SSH job ends: "Success", a failed console dialogue, or a
// failed login.
bool ends_job(const std::string& status) {
    static const std::string login_failure = qv::login_failure_hint;
    return status == "Success" || status.rfind("Unable to ", 0) == 0 ||
           (status.size() >= login_failure.size() &&
            status.compare(status.size() - login_failure.size(), login_failure.size(), login_failure) == 0);
}

}  // namespace

ControllerOptions ControllerOptions::installed() {
    ControllerOptions o;
    o.update_server_url = qv::settings::update_server_url;
    o.ssh_workers = qv::SSHJobs::pool_size;
    return o;
}

Quorvel_Updater::Quorvel_Updater(qv::SignalBus& bus, ControllerOptions options)
    // 1. The generated main window, without a parent.
    : QuorvelUpdaterFrame(nullptr),
      bus_(bus),
      poster_(*this),
      gate_(std::make_shared<ReceiverGate>()),
      options_(std::move(options)),
      progress_pacer_(poster_, MainListQueue::draw_interval, [this] { apply_progress(); }) {
    gate_->self = this;

    // 2. The window icon; a missing or unreadable icon is no reason not to start.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxInitAllImageHandlers();
    const fs::path icon = resource_path(fs::path("icon") / "qvu.ico");
    {
        wxLogNull quiet;
        wxIconBundle icons;
        std::error_code ec;
#ifdef __WXMSW__
        // The program's icon resource (every size, the largest PNG-compressed, which
        // Windows itself decodes) comes first; the file beside the program is the fallback.
        icons.AddIcon("QVU", nullptr);  // nullptr: this program's own module
#endif
        if (icons.IsEmpty() && fs::is_regular_file(icon, ec))
            icons.AddIcon(wxString::FromUTF8(qv::utf8_of(icon)), wxBITMAP_TYPE_ANY);
        if (icons.IsEmpty())
            std::cout << "unable to load icon " << qv::utf8_of(icon) << std::endl;
        else
            SetIcons(icons);
    }

    // 3-5. Names, storage place, title. Nothing is created on disk here.
    name = "Quorvel Updater";
    version = "v0.0.5";
    storage_path = qv::default_storage_path(name);
    storage_file = qv::storage_file_name(name);
    SetTitle(wxString::FromUTF8(name + " " + version));

    // 6-9. Preferences, the unit list and the stored kit file.
    prefs = load_config();
    create_main_list();
    list_saved_units();
    show_stored_kit_file();
    {
        qv::PreferencesWriter::Options o;
        o.keep_unreadable_file = keep_unreadable_before_save_;
        writer_ = std::make_unique<qv::PreferencesWriter>(
            storage_file_path(), [this](std::function<void()> work) { poster_.post(std::move(work)); },
            [this] { return record_to_save(); }, o);
    }

    // 10-19 once the window is complete: the workers reach it from their own threads
    // as soon as they run, and a window still being built (a derived class's
    // constructor still running) must not be reached. The first posted work runs
    // when the main loop starts, before anything the workers post.
    poster_.post([this] { start_workers(); });

    Bind(wxEVT_CLOSE_WINDOW, &Quorvel_Updater::on_close, this);
}

void Quorvel_Updater::start_workers() {
    // 10-11. The display queue and the receivers come before any worker, so that
    // every signal a worker sends finds them ready.
    start_main_list_queue();
    connect_receivers();
    create_rollout_control();

    // 12-19.
    start_interface_monitor();
    start_firewall_monitor();
    start_http_server();
    {
        std::error_code ec;
        if (fs::exists(qv::path_from_utf8(prefs.firmware_path()), ec)) start_server();
    }
    start_ssh_workers();
    connect_software_update();
    start_auto_update();
    start_refresh_timer();
}

Quorvel_Updater::~Quorvel_Updater() {
    poster_.close();
    gate_->open = false;
    {
        std::unique_lock lock(gate_->mutex);  // waits for receivers already running
        gate_->self = nullptr;
    }
    life_.end();
    // No receiver asks for a save any more; saves asked after the close are
    // dropped, as the close wrote the last state.
    writer_.reset();
    refresh_timer.Stop();
    // The workers end before the queues and the record they use; none of them can
    // reach the window any more.
    auto_update_.reset();
    ssh_queue.close();
    ssh_workers_.clear();
    interface_monitor_.reset();
    firewall_monitor_.reset();
    http_server_thread.reset();
    main_list_queue_.reset();
}

fs::path Quorvel_Updater::resource_path(const fs::path& relative_path) {
    std::error_code ec;
    const fs::path program_dir = qv::path_from_utf8(wxStandardPaths::Get().GetExecutablePath().utf8_string()).parent_path();
    const fs::path base = (!program_dir.empty() && fs::is_directory(program_dir / "icon", ec)) ? program_dir
                                                                                             : fs::current_path(ec);
    return fs::absolute(base / relative_path, ec);
}

std::string Quorvel_Updater::firewall_app_name() const {
    std::istringstream words(name);
    std::string word, out;
    while (words >> word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        out += (out.empty() ? "" : "_") + word;
    }
    return out + "_" + version + ".exe";
}

// ---- start-up steps ----

void Quorvel_Updater::create_main_list() {
    using Value = UnitListView::Value;
    main_list = new UnitListView(olv_panel, wxID_ANY, wxLC_REPORT | wxSUNKEN_BORDER);
    main_list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &QuorvelUpdaterFrame::olv_panelOnContextMenu,
                    static_cast<QuorvelUpdaterFrame*>(this));
    main_list->Bind(wxEVT_KEY_DOWN, &Quorvel_Updater::on_key_down, this);
    // The menu key and Shift+F10 open the same menu for the selected rows: Windows'
    // list sends no item event for them, only a context-menu event without a position
    // (a right-click's own context-menu event, which has one, is left alone).
    main_list->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& event) {
        if (event.GetPosition() != wxDefaultPosition || main_list->GetSelectedItemCount() == 0) {
            event.Skip();
            return;
        }
        wxListEvent from_keyboard;
        olv_panelOnContextMenu(from_keyboard);
    });
    columns = {
        {"Time", wxLIST_FORMAT_RIGHT, 110, [](const qv::QuorvelUnit& u) -> Value { return u.last_update(); },
         "%I:%M:%S%p", {}},
        {"MAC", wxLIST_FORMAT_RIGHT, 125, [](const qv::QuorvelUnit& u) -> Value { return u.mac_address(); }, "", {}},
        {"IP", wxLIST_FORMAT_RIGHT, 120, [](const qv::QuorvelUnit& u) -> Value { return u.ip_address(); }, "",
         [](qv::QuorvelUnit& u, const std::string& text) { u.set_ip_address(text); }},
        {"Firmware", wxLIST_FORMAT_RIGHT, 140, [](const qv::QuorvelUnit& u) -> Value { return u.firmware(); }, "",
         {}},
        {"Status", wxLIST_FORMAT_CENTRE, 220, [](const qv::QuorvelUnit& u) -> Value { return u.status(); }, "", {}},
    };
    main_list->set_columns(columns);
    main_list->set_empty_list_msg("No added quorvel units");
    olv_sizer->Add(main_list, 1, wxALL | wxEXPAND, 0);
    olv_sizer->Layout();
    SetSize(main_list->GetBestSize().GetWidth() + 40, 600);
}

void Quorvel_Updater::list_saved_units() {
    qv::UnitList units = prefs.main_list();
    for (const auto& u : units) u->set_status("");
    main_list->add_objects(units);
}

void Quorvel_Updater::show_stored_kit_file() {
    std::error_code ec;
    const fs::path kit = qv::path_from_utf8(prefs.firmware_path()) / qv::path_from_utf8(prefs.firmware_filename());
    // SetPath raises no change event: no save and no server start come from it.
    if (fs::exists(kit, ec)) file_picker_txt->SetPath(wxString::FromUTF8(qv::utf8_of(kit)));
}

void Quorvel_Updater::start_main_list_queue() {
    main_list_queue_ = std::make_unique<MainListQueue>(*main_list, main_list_queue_thread, *this);
    main_list_queue_->start();
}

void Quorvel_Updater::connect_receiver(const char* signal, std::vector<std::string> takes,
                                       void (*receive)(Quorvel_Updater&, const qv::Payload&)) {
    bus_.connect(signal, life_.weak(), std::move(takes), [gate = gate_, receive](const qv::Payload& items) {
        if (!gate->open) return;
        std::shared_lock lock(gate->mutex);
        if (gate->self) receive(*gate->self, items);
    });
}

void Quorvel_Updater::connect_receivers() {
    connect_receiver(qv::sig::status_update, {"data"},
                     [](Quorvel_Updater& self, const qv::Payload& p) { self.status_update(p.get<qv::UnitPtr>("data")); });
    connect_receiver(qv::sig::server_status, {"data"},
                     [](Quorvel_Updater& self, const qv::Payload& p) { self.server_status(p.get<qv::TextMap>("data")); });
    connect_receiver(qv::sig::http_progress, {"status"}, [](Quorvel_Updater& self, const qv::Payload& p) {
        self.set_progress(p.get<std::pair<std::string, std::string>>("status"));
    });
    connect_receiver(qv::sig::interface_update, {"interface_list"}, [](Quorvel_Updater& self, const qv::Payload& p) {
        self.interface_update(p.get<std::vector<qv::InterfaceConfig>>("interface_list"));
    });
    connect_receiver(qv::sig::firewall_update, {"data"},
                     [](Quorvel_Updater& self, const qv::Payload& p) { self.firewall_update(p.get<qv::FlagMap>("data")); });
}

void Quorvel_Updater::create_rollout_control() { rollout_ = std::make_unique<RolloutControl>(*this); }

void Quorvel_Updater::start_interface_monitor() {
    interface_monitor_ = options_.adapter_reader
                             ? std::make_unique<qv::InterfaceMonitor>(interface_queue, bus_, options_.adapter_reader)
                             : std::make_unique<qv::InterfaceMonitor>(interface_queue, bus_);
    interface_monitor_->start();
    interface_queue.put(qv::Job{std::string("send_update")});
}

void Quorvel_Updater::start_firewall_monitor() {
    firewall_monitor_ = options_.firewall_program.empty()
                            ? std::make_unique<qv::FirewallMonitor>(firewall_queue, bus_, firewall_app_name())
                            : std::make_unique<qv::FirewallMonitor>(firewall_queue, bus_, firewall_app_name(),
                                                                    options_.firewall_program);
    firewall_monitor_->start();
}

void Quorvel_Updater::start_http_server() {
    http_server_thread = std::make_unique<qv::MyHTTPServer>(bus_);
    http_server_thread->start();
}

void Quorvel_Updater::start_ssh_workers() {
    const fs::path known_keys = storage_path / qv::known_panel_keys_file;
    for (int i = 0; i < options_.ssh_workers; ++i) {
        ssh_workers_.push_back(std::make_unique<qv::SSHJobs>(ssh_queue, prefs, bus_, known_keys, options_.ssh_limits));
        ssh_workers_.back()->start();
    }
}

void Quorvel_Updater::connect_software_update() {
    connect_receiver(qv::sig::software_update, {"message", "url"}, [](Quorvel_Updater& self, const qv::Payload& p) {
        self.update_required(p.has("message") ? p.get<std::string>("message") : std::string(),
                             p.get<std::string>("url"));
    });
}

void Quorvel_Updater::start_auto_update() {
    if (!prefs.check_for_updates()) return;
    qv::AutoUpdateOptions o;
    o.ca_file = options_.update_ca_file;
    auto_update_ = std::make_unique<qv::AutoUpdate>(bus_, options_.update_server_url, name, version, o);
    auto_update_->start();
}

void Quorvel_Updater::start_refresh_timer() {
    refresh_timer.SetOwner(this);
    Bind(wxEVT_TIMER, &Quorvel_Updater::on_refresh, this, refresh_timer.GetId());
    refresh_timer.Start(1800, wxTIMER_CONTINUOUS);
}

// ---- preferences file ----

qv::Preferences Quorvel_Updater::load_config() {
    const fs::path file = storage_file_path();
    try {
        return qv::read_preferences_file(file);
    } catch (const std::exception& e) {
        std::cout << "unable to load plk  " << e.what() << std::endl;
        std::error_code ec;
        // A file that is there but cannot be read is kept before a save replaces it.
        keep_unreadable_before_save_ = fs::exists(file, ec);
        return qv::Preferences();
    }
}

qv::Preferences Quorvel_Updater::record_to_save() {
    prefs.set_main_list(main_list->get_objects());
    return prefs;
}

void Quorvel_Updater::save_config() { writer_->save_now(record_to_save()); }

void Quorvel_Updater::request_save() { writer_->request_save(); }

bool Quorvel_Updater::saves_settled() const { return writer_->idle(); }

bool Quorvel_Updater::display_settled() {
    {
        std::lock_guard lock(progress_mutex_);
        if (!progress_pending_.empty()) return false;
    }
    return main_list_queue_thread.size() == 0 && main_list_queue_->drawn();
}

// ---- closing ----

void Quorvel_Updater::on_close(wxCloseEvent& event) {
    if (!closed_) {
        closed_ = true;
        refresh_timer.Stop();
        // The last save of the run: what status changes still wait for is in it,
        // transfer reports waiting for their turn on the GUI thread included.
        apply_progress();
        writer_->close(record_to_save());
        try {
            bus_.send(qv::sig::shutdown);
        } catch (const std::exception& e) {
            std::cout << "Error: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "Error: unknown error while sending Shutdown" << std::endl;
        }
        // The save above is the last one of the run; later work is dropped.
        poster_.close();
    }
    event.Skip();
}

void Quorvel_Updater::on_exit(wxCommandEvent&) { Close(); }

void Quorvel_Updater::on_refresh(wxTimerEvent&) {
    // A monitor whose thread has ended (no netsh on this system, a failed reading)
    // takes no more jobs: queued ones would only pile up, one per tick, for ever.
    // A check still waiting covers this tick too: a reading slower than the tick
    // (WMI and netsh can take seconds) leaves one check waiting, not a growing heap.
    auto queue_check = [](qv::JobQueue& queue, const std::string& name) {
        queue.put_unless(qv::Job{name}, [&](const qv::Job& waiting) { return qv::job_name(waiting) == name; });
    };
    if (interface_monitor_ && !interface_monitor_->finished()) queue_check(interface_queue, "check_changes");
    if (firewall_monitor_ && !firewall_monitor_->finished()) queue_check(firewall_queue, "check_firewall");
}

// ---- commands ----

void Quorvel_Updater::on_add(wxCommandEvent&) { main_list->add_object(std::make_shared<qv::QuorvelUnit>()); }

void Quorvel_Updater::on_delete(wxCommandEvent&) {
    const auto selected = main_list->get_selected_objects();
    if (selected.size() == main_list->get_objects().size()) {
        main_list->remove_all();
        save_config();
        return;
    }
    if (selected.empty()) return;
    main_list->remove_objects(selected);
    save_config();
}

void Quorvel_Updater::on_key_down(wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_DELETE) {
        event.Skip();
        return;
    }
    wxMessageDialog box(this, "Are you sure? \n\nThis will delete all selected items in the list",
                        "Delete All Selected Items", wxOK | wxCANCEL);
    if (box.ShowModal() != wxID_OK) return;
    wxCommandEvent none;
    on_delete(none);
    save_config();
    event.Skip();
}

void Quorvel_Updater::on_import_csv_list(wxCommandEvent&) {
    wxFileDialog dialog(this, "Open IP List", wxString::FromUTF8(qv::utf8_of(storage_path)), wxString(),
                        "CSV files (*.csv)|*.csv", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    // The whole file is read before the list changes: a file that cannot be read
    // leaves the list as it was, and so does the next save.
    const qv::CsvFirstFields rows = qv::read_csv_first_fields(qv::path_from_utf8(text_of(dialog.GetPath())));
    if (!rows.complete()) {
        show_message(wxString::FromUTF8("The IP list was not imported; the list is unchanged.\n\n" + rows.error),
                     "Import IP List from CSV");
        return;
    }
    std::vector<qv::UnitPtr> units;
    units.reserve(rows.fields.size());
    for (const auto& ip : rows.fields) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)));
    main_list->remove_all();
    main_list->add_objects(units);
    save_config();
}

void Quorvel_Updater::on_generate_list(wxCommandEvent&) {
    IpListGen dlg(
        this, prefs,
        [this](const std::vector<std::string>& addresses) {
            qv::UnitList units;
            units.reserve(addresses.size());
            for (const auto& a : addresses) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(a)));
            main_list->add_objects(units);
        },
        [this] { save_config(); });
    dlg.ShowModal();
}

void Quorvel_Updater::on_preferences(wxCommandEvent&) {
    PreferencesConfig dlg(this, prefs, [this] { start_server(); }, [this] { save_config(); });
    dlg.ShowModal();
}

void Quorvel_Updater::on_forget_key(wxCommandEvent&) {
    const qv::UnitList selected = main_list->get_selected_objects();
    if (selected.empty()) return;
    wxMessageDialog box(this,
                        "Forget the recorded SSH key of the selected panels?\n\nDo this only for a panel that was "
                        "replaced or reinstalled: its next login records the key it then shows.",
                        "Forget Panel Key", wxOK | wxCANCEL);
    if (box.ShowModal() != wxID_OK) return;
    const fs::path known_keys = storage_path / qv::known_panel_keys_file;
    for (const auto& unit : selected) {
        try {
            qv::forget_panel_key(known_keys, unit->ip_address());
        } catch (const std::exception& e) {
            std::cout << "Error forgetting panel key " << e.what() << std::endl;
        }
    }
}

void Quorvel_Updater::on_send_firmware(wxCommandEvent&) { send_firmware(main_list->get_selected_objects()); }

std::string Quorvel_Updater::firmware_url() const {
    return qv::firmware_url(text_of(ip_choice_cmb->GetStringSelection()), text_of(port_txt->GetValue()),
                            prefs.firmware_filename());
}

void Quorvel_Updater::send_firmware(const qv::UnitList& units) {
    if (qv::has_control_character(prefs.firmware_filename())) {
        log_line(unsafe_kit_name_line);
        return;
    }
    rollout_->queue_updates(units, firmware_url());
}

void Quorvel_Updater::queue_for_selected(const char* job) {
    std::vector<qv::Job> jobs;
    for (const auto& unit : main_list->get_selected_objects()) jobs.push_back(qv::Job{std::string(job), unit});
    rollout_->queue_all(std::move(jobs));
}

void Quorvel_Updater::on_get_info(wxCommandEvent&) { queue_for_selected("get_unit_info"); }
void Quorvel_Updater::on_reboot(wxCommandEvent&) { queue_for_selected("reboot"); }
void Quorvel_Updater::on_clear_log(wxCommandEvent&) { logs_txt->Clear(); }

void Quorvel_Updater::on_firmware_change(wxFileDirPickerEvent&) {
    const fs::path picked = qv::path_from_utf8(text_of(file_picker_txt->GetPath()));
    prefs.set_firmware_path(qv::utf8_of(picked.parent_path()));
    prefs.set_firmware_filename(qv::utf8_of(picked.filename()));
    save_config();
    start_server();
    rollout_->identify_kit(picked);
}

void Quorvel_Updater::on_about_box(wxCommandEvent&) { wxAboutBox(about_info(), this); }

void Quorvel_Updater::on_export_results(wxCommandEvent&) { rollout_->export_results(); }
void Quorvel_Updater::on_unit_details(wxCommandEvent&) { rollout_->show_details_of_selection(); }
void Quorvel_Updater::on_select_failed(wxCommandEvent&) { rollout_->select_failed(); }
void Quorvel_Updater::on_retry_failed(wxCommandEvent&) { rollout_->retry_failed(); }
void Quorvel_Updater::on_cancel_queued(wxCommandEvent&) { rollout_->cancel_queued(); }

// ---- server orders ----

void Quorvel_Updater::start_server() {
    const std::string folder = prefs.firmware_path();
    const std::string filename = prefs.firmware_filename();
    std::error_code ec;
    const bool ends_in_kit = filename.size() >= 3 && filename.compare(filename.size() - 3, 3, "kit") == 0;
    const fs::path folder_path = qv::path_from_utf8(folder);
    if (!fs::exists(folder_path, ec) || !fs::exists(folder_path / qv::path_from_utf8(filename), ec) || !ends_in_kit) {
        stop_server();
        return;
    }
    if (qv::has_control_character(filename)) {
        stop_server();
        log_line(unsafe_kit_name_line);
        return;
    }
    wxCommandEvent none;
    on_clear_log(none);
    const long long port = prefs.auto_port() ? 0 : prefs.http_port();
    bus_.send(qv::sig::server_control,
              {{"data", nlohmann::json{{"server", "start"}, {"port", port}, {"directory", folder}}}});
}

void Quorvel_Updater::stop_server() { bus_.send(qv::sig::server_control, {{"data", nlohmann::json{{"server", "stop"}}}}); }

// ---- receivers ----

void Quorvel_Updater::status_update(const qv::UnitPtr& data) {
    rollout_->status_changed(data);
    main_list_queue_thread.put(qv::Job{std::string("refresh_obj"), data});
    request_save();
}

void Quorvel_Updater::set_progress(const std::pair<std::string, std::string>& status) {
    {
        std::lock_guard lock(progress_mutex_);
        progress_pending_.push_back(status);
    }
    progress_pacer_.ask();
}

void Quorvel_Updater::apply_progress() {
    std::vector<std::pair<std::string, std::string>> reports;
    {
        std::lock_guard lock(progress_mutex_);
        reports.swap(progress_pending_);
    }
    if (reports.empty()) return;
    address_index_.update(main_list->get_objects(), main_list->generation());
    // Each report sets its units' status in arrival order, and each status goes into
    // the unit's history; a row is redrawn and a save asked once for all the reports
    // taken here, as no drawing happens between them.
    std::vector<qv::UnitPtr> changed;
    std::unordered_set<const qv::QuorvelUnit*> seen;
    for (const auto& [address, text] : reports) {
        for (const auto& unit : address_index_.units_at(address)) {
            // The transfer's report runs here later than the server made it; by then
            // the SSH worker may have ended the job (a panel that dropped the
            // connection part way). Its "Success" or failure text stays: a stale
            // percentage would leave the row looking like a transfer still running.
            if (ends_job(unit->status())) continue;
            unit->set_status(text);
            rollout_->status_changed(unit);
            if (seen.insert(unit.get()).second) changed.push_back(unit);
        }
    }
    for (const auto& unit : changed) main_list_queue_thread.put(qv::Job{std::string("refresh_obj"), unit});
    if (!changed.empty()) request_save();
}

void Quorvel_Updater::server_status(const qv::TextMap& data) {
    main_list_queue_thread.put(qv::Job{std::string("server_status"), data});
}

void Quorvel_Updater::interface_update(const std::vector<qv::InterfaceConfig>& interface_list) {
    poster_.post([this, interface_list] {
        ip_choice_cmb->Clear();
        for (const auto& address : qv::offered_addresses(interface_list))
            ip_choice_cmb->Append(wxString::FromUTF8(address));
        if (ip_choice_cmb->GetCount() > 0) ip_choice_cmb->SetSelection(0);
    });
}

void Quorvel_Updater::firewall_update(const qv::FlagMap& data) {
    poster_.post([this, data] {
        try {
            for (const auto& [key, box] : {std::pair<const char*, wxCheckBox*>{"domain", domain_chk},
                                           {"public", public_chk},
                                           {"private", private_chk}})
                if (auto it = data.find(key); it != data.end()) box->SetValue(it->second);
        } catch (const std::exception& e) {
            std::cout << "Error: " << e.what() << std::endl;
        }
    });
}

void Quorvel_Updater::update_required(const std::string&, const std::string& url) {
    poster_.post([this, url] {
        if (options_.open_url)
            show_update_offer(this, url, options_.open_url);
        else
            show_update_offer(this, url);
    });
}

void Quorvel_Updater::show_message(const wxString& text, const wxString& caption) {
    wxMessageDialog box(this, text, caption, wxOK);
    box.ShowModal();
}

void Quorvel_Updater::log_line(const std::string& text) {
    main_list_queue_thread.put(qv::Job{std::string("server_status"), qv::TextMap{{"log", text}}});
}
