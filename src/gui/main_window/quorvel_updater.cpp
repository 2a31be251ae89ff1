#include "gui/main_window/quorvel_updater.h"

#include "core/base/utf8_path.h"
#include "core/model/unit_address.h"
#include "core/storage/csv_import.h"
#include "gui/dialogs/ip_range_dia.h"
#include "gui/dialogs/preferences_menu.h"
#include "gui/dialogs/rollout_dia.h"
#include "gui/dialogs/update_offer.h"
#include "gui/main_window/main_list_queue.h"
#include "gui/main_window/rollout_control.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/summary_strip.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filepicker.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <iostream>

namespace fs = std::filesystem;

namespace {

std::string text_of(const wxString& s) { return s.utf8_string(); }

// "1 unit", "3 units".
wxString units_text(std::size_t n) { return wxString::Format(n == 1 ? "%zu unit" : "%zu units", n); }

// "1 panel is", "3 panels are".
wxString panels(std::size_t n) { return wxString::Format(n == 1 ? "%zu panel is" : "%zu panels are", n); }

qv::UnitList units_with_addresses(const std::vector<std::string>& addresses) {
    qv::UnitList units;
    units.reserve(addresses.size());
    for (const auto& a : addresses) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(a)));
    return units;
}

}  // namespace

Quorvel_Updater::Quorvel_Updater(qv::Engine& engine, WindowOptions options)
    : QuorvelUpdaterFrame(nullptr), engine_(engine), options_(std::move(options)), poster_(*this) {
    set_window_icon();
    SetTitle(wxString::FromUTF8(engine_.program_name() + " " + engine_.version()));

    create_main_list();
    main_list_->add_objects(engine_.units());
    show_stored_kit_file();

    // The display queue and the rollout's controls come before the engine is heard,
    // so that everything it tells finds them ready.
    MainListQueue::ServerStatusWidgets widgets{server_status_btn, port_txt, logs_txt, [this](const wxString& message) {
                                                   show_message(message, "Port unavailable");
                                                   engine_.stop_server();
                                               },
                                               file_picker_txt, [this] {
                                                   // A kit that comes back may not be the kit that was read.
                                                   kit_line_.clear();
                                               }};
    main_list_queue_ = std::make_unique<MainListQueue>(*main_list_, main_list_queue_thread_, poster_, widgets);
    main_list_queue_->start();
    rollout_ = std::make_unique<RolloutControl>(*this, *main_list_, engine_);
    arrange_window(*main_list_, rollout_->strip()->needed_width(),
                   engine_.storage_folder() / u8"Quorvel_Updater_window.ini");
    engine_.subscribe(*this);
    show_run(engine_.update_run_status());

    ip_choice_cmb->Bind(wxEVT_CHOICE, &Quorvel_Updater::on_address_chosen, this);
    Bind(wxEVT_CLOSE_WINDOW, &Quorvel_Updater::on_close, this);
}

Quorvel_Updater::~Quorvel_Updater() {
    // An address still being typed would be taken as the list goes, by a window
    // that no longer is one.
    if (main_list_) main_list_->finish_edit(false);
    // Nothing posted runs any more, then the engine stops calling: a call already
    // under way is waited for, and it can only post.
    poster_.close();
    engine_.unsubscribe(*this);
    rollout_.reset();
    main_list_queue_.reset();
}

fs::path Quorvel_Updater::resource_path(const fs::path& relative_path) {
    std::error_code ec;
    const fs::path program_dir =
        qv::path_from_utf8(wxStandardPaths::Get().GetExecutablePath().utf8_string()).parent_path();
    const fs::path base = (!program_dir.empty() && fs::is_directory(program_dir / u8"icon", ec)) ? program_dir
                                                                                             : fs::current_path(ec);
    return fs::absolute(base / relative_path, ec);
}

void Quorvel_Updater::set_window_icon() {
    // A missing or unreadable icon is no reason not to start.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxInitAllImageHandlers();
    const fs::path icon = resource_path(fs::path(u8"icon") / u8"qvu.ico");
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

void Quorvel_Updater::create_main_list() {
    using Value = UnitListView::Value;
    main_list_ = new UnitListView(olv_panel, wxID_ANY, wxLC_REPORT | wxSUNKEN_BORDER);
    main_list_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &QuorvelUpdaterFrame::olv_panelOnContextMenu,
                     static_cast<QuorvelUpdaterFrame*>(this));
    main_list_->Bind(wxEVT_KEY_DOWN, &Quorvel_Updater::on_key_down, this);
    // The menu key and Shift+F10 open the same menu for the selected rows: Windows'
    // list sends no item event for them, only a context-menu event without a position
    // (a right-click's own context-menu event, which has one, is left alone).
    main_list_->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& event) {
        if (event.GetPosition() != wxDefaultPosition || main_list_->GetSelectedItemCount() == 0) {
            event.Skip();
            return;
        }
        wxListEvent from_keyboard;
        olv_panelOnContextMenu(from_keyboard);
    });
    columns_ = {
        {"Time", wxLIST_FORMAT_RIGHT, 110, [](const qv::QuorvelUnit& u) -> Value { return u.last_update(); },
         "%I:%M:%S%p", {}},
        {"MAC", wxLIST_FORMAT_RIGHT, 140, [](const qv::QuorvelUnit& u) -> Value { return u.mac_address(); }, "", {}},
        {"IP", wxLIST_FORMAT_RIGHT, 120, [](const qv::QuorvelUnit& u) -> Value { return u.ip_address(); }, "",
         [this](qv::QuorvelUnit& u, const std::string& text) { address_typed(u, text); }},
        {"Firmware", wxLIST_FORMAT_RIGHT, 140, [](const qv::QuorvelUnit& u) -> Value { return u.firmware(); }, "",
         {}},
        {"Status", wxLIST_FORMAT_CENTRE, 220, [](const qv::QuorvelUnit& u) -> Value { return u.status(); }, "", {}},
    };
    main_list_->set_columns(columns_);
    main_list_->set_empty_list_msg("No added quorvel units");
    olv_sizer->Add(main_list_, 1, wxALL | wxEXPAND, 0);
    olv_sizer->Layout();
    main_list_->set_stretch_column(4);  // Status takes the width the window gains
}

void Quorvel_Updater::show_stored_kit_file() {
    const qv::KitCheck kit = engine_.kit_check();
    std::error_code ec;
    // SetPath raises no change event: no save and no server start come from it.
    if (!kit.file.empty() && fs::exists(kit.file, ec))
        file_picker_txt->SetPath(wxString::FromUTF8(qv::utf8_of(kit.file)));
}

bool Quorvel_Updater::display_settled() {
    return main_list_queue_thread_.unfinished() == 0 && main_list_queue_->drawn();
}

// ---- closing ----

wxString Quorvel_Updater::close_question() const {
    auto pending = engine_.tracker().pending_by_kind(engine_.units());
    // Updates first: their downloads are what a close cuts.
    std::vector<std::pair<std::string, std::size_t>> kinds;
    for (const char* kind : {"update_firmware", "get_unit_info", "reboot"})
        if (auto it = pending.find(kind); it != pending.end()) {
            kinds.emplace_back(*it);
            pending.erase(it);
        }
    kinds.insert(kinds.end(), pending.begin(), pending.end());
    wxString text;
    for (const auto& [kind, n] : kinds) {
        if (!text.empty()) text += "\n";
        if (kind == "update_firmware")
            text += panels(n) + " being updated. Closing stops " + (n == 1 ? "its download." : "their downloads.");
        else if (kind == "get_unit_info")
            text += panels(n) + " being queried. Closing stops " + (n == 1 ? "its query." : "their queries.");
        else if (kind == "reboot")
            text += panels(n) + " waiting to be rebooted. Closing stops the reboots not yet sent.";
        else
            text += panels(n) + " busy with a job. Closing stops it.";
    }
    return text;
}

void Quorvel_Updater::on_close(wxCloseEvent& event) {
    if (!closed_ && event.CanVeto()) {
        // Statuses are cleared at the next start: jobs cut short by a close leave
        // nothing for "Retry Failed" to work on.
        const wxString question = close_question();
        if (!question.empty()) {
            wxMessageDialog box(this, question + "\n\nClose anyway?", "Close Quorvel Updater",
                                wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
            if (box.ShowModal() != wxID_YES) {
                event.Veto();
                return;
            }
        }
    }
    if (!closed_) {
        // An address being typed is taken, as a click elsewhere would take it.
        main_list_->finish_edit(true);
        closed_ = true;
        // What the engine still tells has nowhere to go; its owner ends the run
        // (the last save included) once the window is gone.
        poster_.close();
    }
    event.Skip();
}

void Quorvel_Updater::on_exit(wxCommandEvent&) { Close(); }

// ---- the unit list ----

void Quorvel_Updater::add_units(const qv::UnitList& units) {
    engine_.add_units(units);
    main_list_->add_objects(units);
}

void Quorvel_Updater::replace_units(const qv::UnitList& units) {
    engine_.replace_units(units);
    main_list_->remove_all();
    main_list_->add_objects(units);
}

void Quorvel_Updater::on_add(wxCommandEvent&) {
    add_units({std::make_shared<qv::QuorvelUnit>()});
    engine_.save();
    // The new row is selected and its address open for typing.
    const long row = main_list_->GetItemCount() - 1;
    main_list_->SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    main_list_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                             wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    main_list_->EnsureVisible(row);
    edit_address_of_selection();
}

void Quorvel_Updater::edit_address_of_selection() {
    long row = main_list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (row < 0 || !main_list_->GetItemState(row, wxLIST_STATE_SELECTED))
        row = main_list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) return;
    const auto& columns = main_list_->columns();
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].title == "IP") main_list_->begin_edit(row, static_cast<long>(c));
}

void Quorvel_Updater::address_typed(qv::QuorvelUnit& unit, const std::string& text) {
    const qv::UnitAddressCheck check = qv::check_unit_address(text);
    // An editor left as it was opened (a new unit's empty address) changes nothing.
    if (check.address == unit.ip_address()) return;
    if (!check.ok()) {
        // The box comes once the editor has gone (this runs while it closes).
        const wxString why = wxString::FromUTF8(check.problem + ".\n\nThe unit keeps the address \"" +
                                                unit.ip_address() + "\".");
        CallAfter([this, why] { show_message(why, "Invalid IP"); });
        return;
    }
    std::size_t others = 0;
    for (const auto& u : main_list_->get_objects())
        if (u.get() != &unit && u->ip_address() == check.address) ++others;
    unit.set_ip_address(check.address);
    engine_.address_edited();
    engine_.save();
    if (others > 0) {
        const wxString warning = wxString::FromUTF8(
            check.address + " is already in the list. Both units are the same panel: its jobs and transfer "
                            "reports reach both rows.");
        CallAfter([this, warning] { show_message(warning, "Duplicate IP"); });
    }
}

void Quorvel_Updater::delete_selected() {
    if (deleting_ || main_list_->GetSelectedItemCount() == 0) return;
    deleting_ = true;
    wxMessageDialog box(this, "Are you sure? \n\nThis will delete all selected items in the list",
                        "Delete All Selected Items", wxOK | wxCANCEL);
    const int answer = box.ShowModal();
    deleting_ = false;
    if (answer != wxID_OK) return;
    const auto selected = main_list_->get_selected_objects();
    if (selected.size() == main_list_->get_objects().size()) {
        replace_units({});
        engine_.save();
        return;
    }
    if (selected.empty()) return;
    engine_.remove_units(selected);
    main_list_->remove_objects(selected);
    engine_.save();
}

void Quorvel_Updater::on_delete(wxCommandEvent&) { delete_selected(); }

void Quorvel_Updater::on_key_down(wxKeyEvent& event) {
    // The key is this command's alone: once it has asked, the key goes no further.
    if (event.GetKeyCode() == WXK_DELETE && event.GetModifiers() == wxMOD_NONE) {
        delete_selected();
        return;
    }
    if (event.GetKeyCode() == WXK_F2 && event.GetModifiers() == wxMOD_NONE) {
        edit_address_of_selection();
        return;
    }
    event.Skip();
}

void Quorvel_Updater::on_import_csv_list(wxCommandEvent&) {
    wxFileDialog dialog(this, "Open IP List", rollout_->dialog_folder(), wxString(), "CSV files (*.csv)|*.csv",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    rollout_->folder_used(dialog.GetPath());
    const fs::path file = qv::path_from_utf8(text_of(dialog.GetPath()));
    // The whole file is read before the list changes: a file that cannot be read
    // leaves the list as it was, and so does the next save.
    const qv::CsvFirstFields rows = qv::read_csv_first_fields(file);
    const wxString caption = "Import IP List from CSV";
    if (!rows.complete()) {
        show_message(wxString::FromUTF8("The IP list was not imported; the list is unchanged.\n\n" + rows.error),
                     caption);
        return;
    }
    const std::string name = qv::utf8_of(file.filename());
    if (rows.fields.empty()) {
        show_message(wxString::FromUTF8(name + " holds no IP address; the list is unchanged."), caption);
        return;
    }
    bool replace = true;
    if (!main_list_->get_objects().empty()) {
        wxMessageDialog box(this,
                            "The list holds " + units_text(main_list_->get_objects().size()) +
                                ". Replace the list with the " + units_text(rows.fields.size()) + " of " +
                                wxString::FromUTF8(name) + ", or add them to the list?",
                            caption, wxYES_NO | wxCANCEL | wxNO_DEFAULT | wxICON_QUESTION);
        box.SetYesNoCancelLabels("Replace the list", "Add to the list", "Cancel");
        const int answer = box.ShowModal();
        if (answer == wxID_CANCEL) return;
        replace = answer == wxID_YES;
    }
    const qv::UnitList units = units_with_addresses(rows.fields);
    if (replace)
        replace_units(units);
    else
        add_units(units);
    engine_.save();
    std::string line = "Imported " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units") +
                       " from " + name;
    if (rows.blank_rows > 0)
        line += "; " + std::to_string(rows.blank_rows) + (rows.blank_rows == 1 ? " blank row" : " blank rows") +
                " skipped";
    log_line(line);
}

void Quorvel_Updater::on_generate_list(wxCommandEvent&) {
    IpListGen dlg(
        this, engine_.preferences(),
        [this](const std::vector<std::string>& addresses) { add_units(units_with_addresses(addresses)); },
        [this] { engine_.save(); });
    dlg.ShowModal();
}

void Quorvel_Updater::on_preferences(wxCommandEvent&) {
    PreferencesConfig dlg(this, engine_.preferences(), [this] { engine_.start_server(); }, [this] { engine_.save(); });
    dlg.ShowModal();
}

void Quorvel_Updater::on_forget_key(wxCommandEvent&) {
    const qv::UnitList selected = main_list_->get_selected_objects();
    if (selected.empty()) return;
    wxMessageDialog box(this,
                        "Forget the recorded SSH key of the selected panels?\n\nDo this only for a panel that was "
                        "replaced or reinstalled: its next login records the key it then shows.",
                        "Forget Panel Key", wxOK | wxCANCEL);
    if (box.ShowModal() != wxID_OK) return;
    engine_.forget_panel_keys(selected);
}

// ---- jobs ----

void Quorvel_Updater::on_send_firmware(wxCommandEvent&) { rollout_->update(main_list_->get_selected_objects()); }
void Quorvel_Updater::on_get_info(wxCommandEvent&) { engine_.query(main_list_->get_selected_objects()); }
void Quorvel_Updater::on_reboot(wxCommandEvent&) {
    const qv::UnitList selected = main_list_->get_selected_objects();
    if (selected.size() > 1) {
        // A whole room's panels going dark at once is worth a question.
        wxMessageDialog box(this,
                            wxString::Format("Reboot %zu panels?\n\nEach panel restarts and is out of use until it "
                                             "is back.",
                                             selected.size()),
                            "Reboot", wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION);
        if (box.ShowModal() != wxID_OK) return;
    }
    engine_.reboot(selected);
}
void Quorvel_Updater::on_clear_log(wxCommandEvent&) { logs_txt->Clear(); }

void Quorvel_Updater::on_firmware_change(wxFileDirPickerEvent&) {
    const fs::path kit = qv::path_from_utf8(text_of(file_picker_txt->GetPath()));
    // The line of the kit picked before is no longer the kit's.
    kit_line_.clear();
    kit_line_prefix_ = "Kit " + qv::utf8_of(kit.filename()) + ": ";
    file_picker_txt->UnsetToolTip();
    engine_.choose_kit(kit);
}

void Quorvel_Updater::kit_identified(const std::string& line) {
    if (kit_line_prefix_.empty() || line.rfind(kit_line_prefix_, 0) != 0) return;
    kit_line_ = line;
    // Compared with the vendor's digest at leisure, not only while the log holds it.
    file_picker_txt->SetToolTip(wxString::FromUTF8(line));
}

void Quorvel_Updater::on_address_chosen(wxCommandEvent&) {
    engine_.choose_pc_address(text_of(ip_choice_cmb->GetStringSelection()));
}

void Quorvel_Updater::on_about_box(wxCommandEvent&) { wxAboutBox(about_info(), this); }

void Quorvel_Updater::on_export_results(wxCommandEvent&) { rollout_->export_results(); }
void Quorvel_Updater::on_unit_details(wxCommandEvent&) { rollout_->show_details_of_selection(); }
void Quorvel_Updater::on_select_failed(wxCommandEvent&) { rollout_->select_failed(); }
void Quorvel_Updater::on_retry_failed(wxCommandEvent&) { rollout_->retry_failed(); }
void Quorvel_Updater::on_cancel_queued(wxCommandEvent&) { rollout_->cancel_queued(); }

void Quorvel_Updater::on_rollout_plan(wxCommandEvent&) {
    RolloutPlanConfig dlg(this, engine_.plan(), [this](const qv::RolloutPlan& plan) {
        engine_.set_plan(plan);
        engine_.save();
    });
    dlg.ShowModal();
}

// The engine tells what each command changed (run_changed); the commands it turns
// away (a pause of a run in its last wave, say) change nothing.
void Quorvel_Updater::on_pause_rollout(wxCommandEvent&) { engine_.pause_updates(); }
void Quorvel_Updater::on_resume_rollout(wxCommandEvent&) { engine_.resume_updates(); }
void Quorvel_Updater::on_stop_rollout(wxCommandEvent&) { engine_.stop_updates(); }

void Quorvel_Updater::show_run(const std::optional<qv::RunStatus>& status) {
    // Called once per unit that ends: widgets change only when what they show does.
    const bool going = status && !status->ended();
    const bool running = going && status->state == qv::RunState::running;
    // A pause holds the next wave back: there must be one.
    const std::array<bool, 3> enabled{running && status->wave < status->waves,
                                      going && status->state == qv::RunState::paused, going};
    if (enabled != run_commands_enabled_) {
        const std::array<wxWindowID, 3> ids{pause_rollout_id, resume_rollout_id, stop_rollout_id};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            menu_bar->Enable(ids[i], enabled[i]);
            unit_menu->Enable(ids[i], enabled[i]);
        }
        run_commands_enabled_ = enabled;
    }
    SummaryStrip& strip = *rollout_->strip();
    const wxString text = status ? wxString::FromUTF8(qv::run_status_text(*status)) : wxString();
    if (text == run_text_shown_) return;
    run_text_shown_ = text;
    strip.show_run(text);
    // Why a rollout stopped is read whole, and so are the counts beside it: the
    // window widens as far as the display lets it when the strip needs more.
    const int needed = strip.needed_width() + GetSize().GetWidth() - GetClientSize().GetWidth();
    if (GetSize().GetWidth() >= needed || IsMaximized() || IsFullScreen()) return;
    const int at = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(at == wxNOT_FOUND ? 0u : static_cast<unsigned>(at)).GetClientArea();
    wxRect rect = GetScreenRect();
    rect.SetWidth(std::min(needed, area.GetWidth()));
    if (rect.GetRight() > area.GetRight()) rect.SetX(std::max(area.GetX(), area.GetRight() - rect.GetWidth() + 1));
    SetSize(rect);
}

void Quorvel_Updater::show_message(const wxString& text, const wxString& caption) {
    wxMessageDialog box(this, text, caption, wxOK);
    box.ShowModal();
}

// ---- what the engine tells ----

void Quorvel_Updater::unit_changed(const qv::UnitPtr& unit) {
    main_list_queue_thread_.put(qv::Job{std::string("refresh_obj"), unit});
}

void Quorvel_Updater::server_status(const qv::TextMap& report) {
    main_list_queue_thread_.put(qv::Job{std::string("server_status"), report});
}

void Quorvel_Updater::log_line(const std::string& text) {
    main_list_queue_thread_.put(qv::Job{std::string("server_status"), qv::TextMap{{"log", text}}});
    if (text.rfind("Kit ", 0) == 0) poster_.post([this, text] { kit_identified(text); });
}

void Quorvel_Updater::log_cleared() {
    auto clear = [this] {
        logs_txt->Clear();
        // A server restart empties the log; the kit's size and digest stay in it.
        if (!kit_line_.empty())
            main_list_queue_thread_.put(qv::Job{std::string("server_status"), qv::TextMap{{"log", kit_line_}}});
    };
    if (wxIsMainThread())
        clear();
    else
        poster_.post(clear);
}

void Quorvel_Updater::addresses_changed(const std::vector<std::string>& offered, const std::string& chosen) {
    poster_.post([this, offered, chosen] {
        ip_choice_cmb->Clear();
        for (const auto& address : offered) ip_choice_cmb->Append(wxString::FromUTF8(address));
        const int at = ip_choice_cmb->FindString(wxString::FromUTF8(chosen), true);
        if (at != wxNOT_FOUND) ip_choice_cmb->SetSelection(at);
    });
}

void Quorvel_Updater::firewall_changed(const qv::FlagMap& flags) {
    poster_.post([this, flags] {
        for (const auto& [key, box] : {std::pair<const char*, wxCheckBox*>{"domain", domain_chk},
                                       {"public", public_chk},
                                       {"private", private_chk}})
            if (auto it = flags.find(key); it != flags.end()) box->SetValue(it->second);
    });
}

void Quorvel_Updater::run_changed(const qv::RunStatus& status) {
    // Queries and reboots run in one wave of their own; the strip and the commands
    // follow the update rollout.
    if (status.kind != "update_firmware") return;
    poster_.post([this, status] { show_run(status); });
}

void Quorvel_Updater::update_available(const std::string&, const std::string& url) {
    poster_.post([this, url] {
        if (options_.open_url)
            show_update_offer(this, url, options_.open_url);
        else
            show_update_offer(this, url);
    });
}
