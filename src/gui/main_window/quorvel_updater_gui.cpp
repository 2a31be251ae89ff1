#include "gui/main_window/quorvel_updater_gui.h"

#include "gui/widgets/status_label.h"
#include "quorvel_settings.h"

#include "core/base/utf8_path.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/fileconf.h>
#include <wx/persist.h>
#include <wx/persist/toplevel.h>
#include <wx/persist/window.h>
#include <wx/tokenzr.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/settings.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// The window's layout is kept in a file of its own in the settings folder,
// "Quorvel_Updater_window.ini", beside the preferences file and not in it: the unit
// list's file holds what the user works on, not how the window looked. The
// persistence manager writes to the file of the window arranged last.
class LayoutPersistence : public wxPersistenceManager {
public:
    static LayoutPersistence& instance() {
        static LayoutPersistence manager;
        static bool set = false;
        if (!set) {
            wxPersistenceManager::Set(manager);
            set = true;
        }
        return manager;
    }
    // The file of the window arranged now; the previous one is written and closed.
    void open(const std::filesystem::path& file) {
        config_ = std::make_unique<wxFileConfig>(wxString(), wxString(), wxString::FromUTF8(qv::utf8_of(file)),
                                                 wxString(), wxCONFIG_USE_LOCAL_FILE);
    }
    wxConfigBase* GetConfig() const override { return config_.get(); }

    // Each value is in the file as soon as it is saved: the window's own geometry is
    // saved by the toolkit as the window is destroyed, after everything of ours.
    bool SaveValue(const wxPersistentObject& who, const wxString& name, bool value) override {
        return written(wxPersistenceManager::SaveValue(who, name, value));
    }
    bool SaveValue(const wxPersistentObject& who, const wxString& name, int value) override {
        return written(wxPersistenceManager::SaveValue(who, name, value));
    }
    bool SaveValue(const wxPersistentObject& who, const wxString& name, long value) override {
        return written(wxPersistenceManager::SaveValue(who, name, value));
    }
    bool SaveValue(const wxPersistentObject& who, const wxString& name, wxString value) override {
        return written(wxPersistenceManager::SaveValue(who, name, value));
    }

private:
    bool written(bool ok) {
        if (ok && config_) config_->Flush();
        return ok;
    }
    std::unique_ptr<wxFileConfig> config_;
};

// The sash and the unit list's column widths, in device-independent pixels, so that
// they read the same after the scaling changed: the log box's height (the list takes
// the rest) and the width of every column. The frame saves it while it and the list
// still stand (not as the splitter is destroyed, when the frame is half gone).
class PersistentListAndLog : public wxPersistentObject {
public:
    PersistentListAndLog(wxSplitterWindow* splitter, QuorvelUpdaterFrame& frame, wxListCtrl& list)
        : wxPersistentObject(splitter), frame_(frame), list_(list) {}

    wxString GetKind() const override { return "ListAndLog"; }
    wxString GetName() const override { return Get()->GetName(); }
    wxSplitterWindow* Get() const { return static_cast<wxSplitterWindow*>(GetObject()); }

    void Save() const override {
        SaveValue("LogHeight", Get()->ToDIP(frame_.wanted_log_height()));
        wxString widths;
        for (int i = 0; i < list_.GetColumnCount(); ++i)
            widths += wxString::Format(i ? ",%d" : "%d", Get()->ToDIP(list_.GetColumnWidth(i)));
        SaveValue("ColumnWidths", widths);
    }

    bool Restore() override {
        bool any = false;
        int log_height = 0;
        if (RestoreValue("LogHeight", &log_height) && log_height > 0) {
            frame_.set_log_height(Get()->FromDIP(log_height));
            any = true;
        }
        wxString widths;
        if (RestoreValue("ColumnWidths", &widths)) {
            const wxArrayString parts = wxSplit(widths, ',');
            if (static_cast<int>(parts.size()) == list_.GetColumnCount()) {
                for (int i = 0; i < list_.GetColumnCount(); ++i) {
                    long width = 0;
                    // A column is never restored narrower than something one can still grab.
                    if (parts[static_cast<std::size_t>(i)].ToLong(&width) && width >= 20 && width <= 4000)
                        list_.SetColumnWidth(i, Get()->FromDIP(static_cast<int>(width)));
                }
                any = true;
            }
        }
        return any;
    }

private:
    QuorvelUpdaterFrame& frame_;
    wxListCtrl& list_;
};

}  // namespace

QuorvelUpdaterFrame::QuorvelUpdaterFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                         const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style),
      preferences_id(NewControlId()),
      exit_id(NewControlId()),
      add_unit_id(NewControlId()),
      add_ip_range_id(NewControlId()),
      import_csv_id(NewControlId()),
      about_id(NewControlId()),
      menu_get_info_id(NewControlId()),
      menu_update_firmware_id(NewControlId()),
      menu_add_unit_id(NewControlId()),
      menu_delete_unit_id(NewControlId()),
      menu_reboot_id(NewControlId()),
      menu_forget_key_id(NewControlId()),
      export_results_id(NewControlId()),
      select_failed_id(NewControlId()),
      retry_failed_id(NewControlId()),
      cancel_queued_id(NewControlId()),
      menu_unit_details_id(NewControlId()),
      rollout_plan_id(NewControlId()),
      pause_rollout_id(NewControlId()),
      resume_rollout_id(NewControlId()),
      stop_rollout_id(NewControlId()) {
    SetSizeHints(FromDIP(wxSize(600, 100)), wxDefaultSize);

    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    server_directory = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);
    const int border = FromDIP(5);
    panel_sizer->Add(build_kit_box(), 0, wxEXPAND | wxALL, border);
    panel_sizer->Add(build_status_box(), 0, wxALL | wxEXPAND, border);
    panel_sizer->Add(build_list_and_log(), 1, wxEXPAND | wxALL, border);
    panel_sizer->Add(build_log_buttons(), 0, wxALIGN_RIGHT | wxALL, border);
    server_directory->SetSizer(panel_sizer);
    server_directory->Layout();
    panel_sizer->Fit(server_directory);
    frame_sizer->Add(server_directory, 1, wxEXPAND, 0);
    SetSizer(frame_sizer);
    Layout();
    frame_sizer->Fit(this);

    build_menus();
    Centre(wxBOTH);
    bind_commands();
}

wxSizer* QuorvelUpdaterFrame::build_kit_box() {
    const int border = FromDIP(5);
    // Kit file, PC address and port.
    auto* file_box = new wxStaticBoxSizer(new wxStaticBox(server_directory, wxID_ANY, wxString()), wxVERTICAL);
    wxStaticBox* file_box_win = file_box->GetStaticBox();

    auto* file_row = new wxBoxSizer(wxHORIZONTAL);
    auto* firmware_lbl = new wxStaticText(file_box_win, wxID_ANY, "Firmware File");
    firmware_lbl->SetToolTip("Please select the KIT file for transfer");
    file_row->Add(firmware_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    file_picker_txt = new wxFilePickerCtrl(file_box_win, wxID_ANY, wxString(), "Select a file", "*.kit",
                                           wxDefaultPosition, wxDefaultSize, wxFLP_DEFAULT_STYLE);
    file_row->Add(file_picker_txt, 1, wxALL, border);
    file_box->Add(file_row, 0, wxEXPAND | wxALL, border);

    auto* address_row = new wxBoxSizer(wxHORIZONTAL);
    auto* address_lbl = new wxStaticText(file_box_win, wxID_ANY, "Computer IP for Panel to use");
    address_lbl->SetToolTip("This IP has to be reachable from the panel to your PC.");
    address_row->Add(address_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    ip_choice_cmb = new wxChoice(file_box_win, wxID_ANY);
    address_row->Add(ip_choice_cmb, 1, wxALL, border);
    address_row->Add(new wxStaticLine(file_box_win, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
                     wxEXPAND | wxALL, border);
    auto* port_lbl = new wxStaticText(file_box_win, wxID_ANY, "Port");
    port_lbl->SetToolTip("This port is randomly choosen by Windows");
    address_row->Add(port_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    port_txt = new wxTextCtrl(file_box_win, wxID_ANY, wxString(), wxDefaultPosition, FromDIP(wxSize(70, -1)));
    port_txt->Enable(false);
    address_row->Add(port_txt, 0, wxALL, border);
    file_box->Add(address_row, 0, wxEXPAND | wxALL, border);
    return file_box;
}

wxSizer* QuorvelUpdaterFrame::build_status_box() {
    const int border = FromDIP(5);
    // Status strip: display-only, so the whole panel is disabled.
    auto* status_box = new wxStaticBoxSizer(new wxStaticBox(server_directory, wxID_ANY, "Status"), wxHORIZONTAL);
    status_panel = new wxPanel(status_box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* status_sizer = new wxBoxSizer(wxHORIZONTAL);

    auto* firewall_row = new wxBoxSizer(wxHORIZONTAL);
    firewall_row->Add(new wxStaticText(status_panel, wxID_ANY, "Firewall Allows Server On"), 0,
                      wxALL | wxALIGN_CENTER_VERTICAL, border);
    domain_chk = new wxCheckBox(status_panel, wxID_ANY, "Domain");
    firewall_row->Add(domain_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    private_chk = new wxCheckBox(status_panel, wxID_ANY, "Private");
    firewall_row->Add(private_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    public_chk = new wxCheckBox(status_panel, wxID_ANY, "Public");
    firewall_row->Add(public_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    status_sizer->Add(firewall_row, 1, wxEXPAND, border);

    auto* server_column = new wxBoxSizer(wxVERTICAL);
    server_status_btn = new StatusLabel(status_panel, "HTTP Stopped");
    server_status_btn->Enable(false);
    server_column->Add(server_status_btn, 0, wxALL | wxALIGN_RIGHT, border);
    status_sizer->Add(server_column, 1, wxEXPAND, border);

    status_panel->SetSizer(status_sizer);
    status_panel->Layout();
    status_sizer->Fit(status_panel);
    status_panel->Enable(false);
    status_box->Add(status_panel, 1, wxALL, border);
    return status_box;
}

wxWindow* QuorvelUpdaterFrame::build_list_and_log() {
    // The unit list above the log box, with a sash between them that the user can
    // drag. The list takes the height the window gains; when the window shrinks, the
    // list gives up height down to its minimum before the log box does, so the list
    // never vanishes behind a log box of fixed height.
    list_log_splitter = new wxSplitterWindow(server_directory, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                             wxSP_LIVE_UPDATE | wxSP_3DSASH);
    list_log_splitter->SetName("list_log_splitter");
    list_log_splitter->SetSashGravity(1.0);
    list_log_splitter->SetMinimumPaneSize(FromDIP(log_min_height));

    // The unit list's place.
    olv_panel = new wxPanel(list_log_splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    olv_sizer = new wxBoxSizer(wxVERTICAL);
    olv_panel->SetSizer(olv_sizer);
    olv_panel->SetMinSize(FromDIP(wxSize(-1, list_min_height)));

    log_panel = new wxPanel(list_log_splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* log_sizer = new wxBoxSizer(wxVERTICAL);
    auto* logs_box = new wxStaticBoxSizer(new wxStaticBox(log_panel, wxID_ANY, "Logs"), wxVERTICAL);
    logs_txt = new wxTextCtrl(logs_box->GetStaticBox(), wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    logs_box->Add(logs_txt, 1, wxEXPAND | wxALL, FromDIP(5));
    // The sash's gap stands for the border that the list and the box had between them.
    log_sizer->Add(logs_box, 1, wxEXPAND | wxTOP, FromDIP(2));
    log_panel->SetSizer(log_sizer);
    log_panel->SetMinSize(FromDIP(wxSize(-1, log_min_height)));

    list_log_splitter->SplitHorizontally(olv_panel, log_panel);
    // Before the splitter's own handling of its new size: the request from the bottom
    // is what it then applies.
    list_log_splitter->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        keep_log_height();
        e.Skip();
    });
    // The user's drag sets the height kept from now on. Only a drag sends "changing"
    // before its "changed"; the splitter's own moves on a resize send "changed" alone.
    list_log_splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGING, [this](wxSplitterEvent& e) {
        sash_dragged_ = true;
        e.Skip();
    });
    list_log_splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGED, [this](wxSplitterEvent& e) {
        e.Skip();
        if (!sash_dragged_) return;
        sash_dragged_ = false;
        CallAfter([this] { log_wanted_ = log_height(); });
    });
    const int sash = list_log_splitter->GetSashSize();
    // Not as wide as the list's columns: the Status column follows the list's width,
    // and the list's width would follow the column's.
    list_log_splitter->SetMinSize(wxSize(FromDIP(300), FromDIP(list_min_height) + FromDIP(log_min_height) + sash));
    return list_log_splitter;
}

wxSizer* QuorvelUpdaterFrame::build_log_buttons() {
    const int border = FromDIP(5);
    auto* button_row = new wxBoxSizer(wxHORIZONTAL);
    clear_log_btn = new wxButton(server_directory, wxID_ANY, "Clear Log");
    button_row->Add(clear_log_btn, 0, wxALL, border);
    return button_row;
}

void QuorvelUpdaterFrame::build_menus() {
    // Mnemonics: Alt+F, Alt+T and Alt+H open the menus.
    menu_bar = new wxMenuBar(0);
    auto* file_menu = new wxMenu();
    file_menu->Append(preferences_id, "Preferences");
    file_menu->Append(export_results_id, wxString::FromUTF8("Export Results\u2026"));
    file_menu->Append(exit_id, "Exit");
    menu_bar->Append(file_menu, "&File");
    auto* tools_menu = new wxMenu();
    tools_menu->Append(add_unit_id, "Add a Unit");
    tools_menu->Append(add_ip_range_id, "Add IP Range");
    tools_menu->Append(import_csv_id, "Import IP List from CSV");
    tools_menu->AppendSeparator();
    tools_menu->Append(select_failed_id, "Select Failed");
    tools_menu->Append(retry_failed_id, "Retry Failed");
    tools_menu->Append(cancel_queued_id, "Cancel Queued");
    tools_menu->AppendSeparator();
    tools_menu->Append(rollout_plan_id, wxString::FromUTF8("Rollout\u2026"));
    tools_menu->Append(pause_rollout_id, "Pause Rollout");
    tools_menu->Append(resume_rollout_id, "Resume Rollout");
    tools_menu->Append(stop_rollout_id, "Stop Rollout");
    menu_bar->Append(tools_menu, "&Tools");
    auto* help_menu = new wxMenu();
    help_menu->Append(about_id, "About");
    menu_bar->Append(help_menu, "&Help");
    SetMenuBar(menu_bar);

    unit_menu = new wxMenu();
    unit_menu->Append(menu_get_info_id, "Get Unit Information");
    unit_menu->Append(menu_update_firmware_id, "Update Firmware");
    unit_menu->Append(menu_add_unit_id, "Add a Unit");
    unit_menu->Append(menu_delete_unit_id, "Delete Unit");
    unit_menu->Append(menu_reboot_id, "Reboot");
    // A panel replaced at the same address is refused until its recorded key is forgotten.
    unit_menu->Append(menu_forget_key_id, "Forget Panel Key");
    unit_menu->AppendSeparator();
    unit_menu->Append(menu_unit_details_id, wxString::FromUTF8("Unit Details\u2026"));
    unit_menu->Append(select_failed_id, "Select Failed");
    unit_menu->Append(retry_failed_id, "Retry Failed");
    unit_menu->Append(cancel_queued_id, "Cancel Queued");
    unit_menu->AppendSeparator();
    unit_menu->Append(pause_rollout_id, "Pause Rollout");
    unit_menu->Append(resume_rollout_id, "Resume Rollout");
    unit_menu->Append(stop_rollout_id, "Stop Rollout");
    // No update rollout runs yet: the window enables them as one does.
    for (wxWindowID id : {pause_rollout_id, resume_rollout_id, stop_rollout_id}) {
        menu_bar->Enable(id, false);
        unit_menu->Enable(id, false);
    }
}

void QuorvelUpdaterFrame::bind_commands() {
    // Both menus' commands reach the frame: those of the context menu travel up from
    // olv_panel like any menu command.
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_preferences, this, preferences_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_exit, this, exit_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_add, this, add_unit_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_generate_list, this, add_ip_range_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_import_csv_list, this, import_csv_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_about_box, this, about_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_get_info, this, menu_get_info_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_send_firmware, this, menu_update_firmware_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_add, this, menu_add_unit_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_delete, this, menu_delete_unit_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_reboot, this, menu_reboot_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_forget_key, this, menu_forget_key_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_export_results, this, export_results_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_unit_details, this, menu_unit_details_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_select_failed, this, select_failed_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_retry_failed, this, retry_failed_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_cancel_queued, this, cancel_queued_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_rollout_plan, this, rollout_plan_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_pause_rollout, this, pause_rollout_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_resume_rollout, this, resume_rollout_id);
    Bind(wxEVT_MENU, &QuorvelUpdaterFrame::on_stop_rollout, this, stop_rollout_id);
    file_picker_txt->Bind(wxEVT_FILEPICKER_CHANGED, &QuorvelUpdaterFrame::on_firmware_change, this);
    clear_log_btn->Bind(wxEVT_BUTTON, &QuorvelUpdaterFrame::on_clear_log, this);
}

QuorvelUpdaterFrame::~QuorvelUpdaterFrame() {
    // The layout is written while every widget still stands (the toolkit would save
    // it only as each window is destroyed, after this file is closed).
    // The toolkit saves the frame's own size and place itself as it goes.
    if (layout_arranged_) LayoutPersistence::instance().SaveAndUnregister(list_log_splitter);
    delete unit_menu;
}

int QuorvelUpdaterFrame::wanted_log_height() const { return log_wanted_ > 0 ? log_wanted_ : log_height(); }

int QuorvelUpdaterFrame::log_height() const {
    return list_log_splitter->GetClientSize().y - list_log_splitter->GetSashPosition() -
           list_log_splitter->GetSashSize();
}

void QuorvelUpdaterFrame::set_log_height(int pixels) {
    log_wanted_ = pixels;
    keep_log_height();
}

void QuorvelUpdaterFrame::keep_log_height() {
    // Counted from the bottom, so the list gets what the window gains; the splitter
    // keeps the list at its minimum and takes the rest from the log box when the
    // window is too low for both. The wanted height is kept, not what a low window
    // left of it: when the window grows again, the log box gets it back.
    if (log_wanted_ > 0) list_log_splitter->SetSashPosition(-(log_wanted_ + list_log_splitter->GetSashSize()));
}

void QuorvelUpdaterFrame::set_minimum_size() {
    // As narrow as 600 (device-independent) pixels; never so low that the list or the
    // log box would go below their minimum heights. A screen lower than that still
    // gets a window that fits it.
    Layout();
    const int frame_extra = GetSize().GetHeight() - GetClientSize().GetHeight();
    int height = GetSizer()->CalcMin().GetHeight() + frame_extra;
    const wxRect work = wxDisplay(this).GetClientArea();
    if (work.GetHeight() > 0) height = std::min(height, work.GetHeight());
    SetMinSize(wxSize(FromDIP(600), std::max(FromDIP(100), height)));
}

void QuorvelUpdaterFrame::first_start_size(wxListCtrl& list, int strip_width) {
    // Wide enough for every column (with the room of a vertical scroll bar) and for
    // the whole summary strip; as high as needed for a list of a dozen rows over the
    // log box; both inside the work area.
    const wxRect work = wxDisplay(this).GetClientArea();
    int columns = 0;
    for (int i = 0; i < list.GetColumnCount(); ++i) columns += list.GetColumnWidth(i);
    const int frame_extra_x = GetSize().GetWidth() - GetClientSize().GetWidth();
    const int list_extra_x = list.GetSize().GetWidth() - list.GetClientSize().GetWidth();
    const int scroll_bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    const int margins = 2 * FromDIP(5);
    int width = std::max(columns + list_extra_x + scroll_bar + margins, strip_width) + frame_extra_x;
    width = std::max(width, GetMinSize().GetWidth());
    int height = std::max(GetMinSize().GetHeight(), FromDIP(740));
    if (work.GetWidth() > 0) width = std::min(width, work.GetWidth());
    if (work.GetHeight() > 0) height = std::min(height, work.GetHeight());
    SetSize(wxRect(work.GetLeft() + (work.GetWidth() - width) / 2, work.GetTop() + (work.GetHeight() - height) / 2,
                   width, height));
}

void QuorvelUpdaterFrame::keep_on_screen() {
    // A size kept from a larger screen (or a screen that is gone) is brought inside
    // the work area of the screen the window is on now.
    if (IsMaximized()) return;
    const int display = wxDisplay::GetFromWindow(this);
    const wxRect work = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    if (work.IsEmpty()) return;
    wxRect r = GetRect();
    r.SetWidth(std::min(r.GetWidth(), work.GetWidth()));
    r.SetHeight(std::min(r.GetHeight(), work.GetHeight()));
    if (r.GetRight() > work.GetRight()) r.SetX(work.GetRight() - r.GetWidth() + 1);
    if (r.GetBottom() > work.GetBottom()) r.SetY(work.GetBottom() - r.GetHeight() + 1);
    r.SetX(std::max(r.GetX(), work.GetX()));
    r.SetY(std::max(r.GetY(), work.GetY()));
    if (r != GetRect()) SetSize(r);
}

void QuorvelUpdaterFrame::arrange_window(wxListCtrl& list, int strip_width, const std::filesystem::path& layout_file) {
    SetName("main_window");
    set_minimum_size();
    // The window manager's frame and the bars' heights are known for sure only once
    // the window is on screen at its size (it is mapped small first).
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        e.Skip();
        if (shown_at_size_ || !IsShownOnScreen() || e.GetSize().GetHeight() < GetMinSize().GetHeight()) return;
        shown_at_size_ = true;
        CallAfter([this] {
            // Mapped small again in between: the next size is the one to wait for.
            if (GetSize().GetHeight() < GetMinSize().GetHeight()) {
                shown_at_size_ = false;
                return;
            }
            set_minimum_size();
            // The window manager may have placed the window anew as it mapped it.
            if (!kept_rect_.IsEmpty() && !IsMaximized() && GetRect() != kept_rect_) SetSize(kept_rect_);
            kept_rect_ = wxRect();
        });
    });

    auto& manager = LayoutPersistence::instance();
    manager.open(layout_file);
    layout_arranged_ = true;
    // The frame first: the sash is measured against the height it restores.
    manager.Register(this);
    if (manager.Restore(this)) {
        keep_on_screen();
        kept_rect_ = GetRect();
    } else {
        first_start_size(list, strip_width);
    }
    Layout();
    set_log_height(FromDIP(log_first_height));
    manager.Register(list_log_splitter, new PersistentListAndLog(list_log_splitter, *this, list));
    manager.Restore(list_log_splitter);
}

// Static, so the entries can be read without a frame having been built.
wxAboutDialogInfo QuorvelUpdaterFrame::about_info() {
    wxAboutDialogInfo info;
    info.SetName("Quorvel Updater");
    info.SetVersion("v0.0.5");
    info.SetDescription(
        "Quorvel Updater is a tool for updating Quorvel Panels.\nFeatures include checking current firmware version, "
        "and SSH webu firmware updates.");
    info.AddDeveloper(wxString::FromUTF8(qv::settings::about_developer));
    info.SetCopyright(wxString::FromUTF8(qv::settings::about_copyright));
    return info;
}

// Skip marks the event as not handled, so wxWidgets goes on looking for another handler. An
// override that deals with the command fully need not call these versions.
void QuorvelUpdaterFrame::on_firmware_change(wxFileDirPickerEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_get_info(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_send_firmware(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_add(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_delete(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_reboot(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_forget_key(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_clear_log(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_preferences(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_exit(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_generate_list(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_import_csv_list(wxCommandEvent& event) { event.Skip(); }

void QuorvelUpdaterFrame::on_about_box(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_export_results(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_unit_details(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_select_failed(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_retry_failed(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_cancel_queued(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_rollout_plan(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_pause_rollout(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_resume_rollout(wxCommandEvent& event) { event.Skip(); }
void QuorvelUpdaterFrame::on_stop_rollout(wxCommandEvent& event) { event.Skip(); }

// The constructor does not bind this handler, because the list that sends the event does not exist
// yet at that point; whoever creates the list has to connect it. PopupMenu returns only after the
// menu has closed.
void QuorvelUpdaterFrame::olv_panelOnContextMenu(wxListEvent&) {
    // At the pointer, which is where the row was right-clicked. The event's own point
    // is relative to the window that draws the rows, which in the generic list lies
    // below the column header, not at the panel's origin.
    olv_panel->PopupMenu(unit_menu);
}
