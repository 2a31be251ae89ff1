#include "gui/main_window/quorvel_updater_gui.h"

#include "quorvel_settings.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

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
    SetSizeHints(wxSize(600, 100), wxDefaultSize);

    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    server_directory = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);
    panel_sizer->Add(build_kit_box(), 0, wxEXPAND | wxALL, 5);
    panel_sizer->Add(build_status_box(), 0, wxALL | wxEXPAND, 5);
    panel_sizer->Add(build_list_panel(), 1, wxEXPAND | wxALL, 5);
    panel_sizer->Add(build_log_box(), 0, wxEXPAND | wxALL, 5);
    panel_sizer->Add(build_log_buttons(), 0, wxALIGN_RIGHT | wxALL, 5);
    server_directory->SetSizer(panel_sizer);
    server_directory->Layout();
    panel_sizer->Fit(server_directory);
    frame_sizer->Add(server_directory, 1, wxEXPAND, 5);
    SetSizer(frame_sizer);
    Layout();
    frame_sizer->Fit(this);

    build_menus();
    Centre(wxBOTH);
    bind_commands();
}

wxSizer* QuorvelUpdaterFrame::build_kit_box() {
    // Kit file, PC address and port.
    auto* file_box = new wxStaticBoxSizer(new wxStaticBox(server_directory, wxID_ANY, wxString()), wxVERTICAL);
    wxStaticBox* file_box_win = file_box->GetStaticBox();

    auto* file_row = new wxBoxSizer(wxHORIZONTAL);
    auto* firmware_lbl = new wxStaticText(file_box_win, wxID_ANY, "Firmware File");
    firmware_lbl->SetToolTip("Please select the KIT file for transfer");
    file_row->Add(firmware_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    file_picker_txt = new wxFilePickerCtrl(file_box_win, wxID_ANY, wxString(), "Select a file", "*.kit",
                                           wxDefaultPosition, wxDefaultSize, wxFLP_DEFAULT_STYLE);
    file_row->Add(file_picker_txt, 1, wxALL, 5);
    file_box->Add(file_row, 0, wxEXPAND | wxALL, 5);

    auto* address_row = new wxBoxSizer(wxHORIZONTAL);
    auto* address_lbl = new wxStaticText(file_box_win, wxID_ANY, "Computer IP for Panel to use");
    address_lbl->SetToolTip("This IP has to be reachable from the panel to your PC.");
    address_row->Add(address_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    ip_choice_cmb = new wxChoice(file_box_win, wxID_ANY);
    address_row->Add(ip_choice_cmb, 1, wxALL, 5);
    address_row->Add(new wxStaticLine(file_box_win, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
                     wxEXPAND | wxALL, 5);
    auto* port_lbl = new wxStaticText(file_box_win, wxID_ANY, "Port");
    port_lbl->SetToolTip("This port is randomly choosen by Windows");
    address_row->Add(port_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    port_txt = new wxTextCtrl(file_box_win, wxID_ANY, wxString(), wxDefaultPosition, wxSize(70, -1));
    port_txt->Enable(false);
    address_row->Add(port_txt, 0, wxALL, 5);
    file_box->Add(address_row, 0, wxEXPAND | wxALL, 5);
    return file_box;
}

wxSizer* QuorvelUpdaterFrame::build_status_box() {
    // Status strip: display-only, so the whole panel is disabled.
    auto* status_box = new wxStaticBoxSizer(new wxStaticBox(server_directory, wxID_ANY, "Status"), wxHORIZONTAL);
    status_panel = new wxPanel(status_box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* status_sizer = new wxBoxSizer(wxHORIZONTAL);

    auto* firewall_row = new wxBoxSizer(wxHORIZONTAL);
    firewall_row->Add(new wxStaticText(status_panel, wxID_ANY, "Firewall Allows Server On"), 0,
                      wxALL | wxALIGN_CENTER_VERTICAL, 5);
    domain_chk = new wxCheckBox(status_panel, wxID_ANY, "Domain");
    firewall_row->Add(domain_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    private_chk = new wxCheckBox(status_panel, wxID_ANY, "Private");
    firewall_row->Add(private_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    public_chk = new wxCheckBox(status_panel, wxID_ANY, "Public");
    firewall_row->Add(public_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    status_sizer->Add(firewall_row, 1, wxEXPAND, 5);

    auto* server_column = new wxBoxSizer(wxVERTICAL);
    server_status_btn = new wxButton(status_panel, wxID_ANY, "HTTP Stopped");
    server_status_btn->Enable(false);
    server_column->Add(server_status_btn, 0, wxALL | wxALIGN_RIGHT, 5);
    status_sizer->Add(server_column, 1, wxEXPAND, 5);

    status_panel->SetSizer(status_sizer);
    status_panel->Layout();
    status_sizer->Fit(status_panel);
    status_panel->Enable(false);
    status_box->Add(status_panel, 1, wxALL, 5);
    return status_box;
}

wxWindow* QuorvelUpdaterFrame::build_list_panel() {
    // The unit list's place; it takes the height the window gains.
    olv_panel = new wxPanel(server_directory, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    olv_sizer = new wxBoxSizer(wxVERTICAL);
    olv_sizer->SetMinSize(wxSize(-1, 200));
    olv_panel->SetSizer(olv_sizer);
    olv_panel->Layout();
    olv_sizer->Fit(olv_panel);
    return olv_panel;
}

wxSizer* QuorvelUpdaterFrame::build_log_box() {
    auto* logs_box = new wxStaticBoxSizer(new wxStaticBox(server_directory, wxID_ANY, "Logs"), wxVERTICAL);
    logs_box->SetMinSize(wxSize(-1, 200));
    logs_txt = new wxTextCtrl(logs_box->GetStaticBox(), wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    logs_box->Add(logs_txt, 1, wxEXPAND | wxALL, 5);
    return logs_box;
}

wxSizer* QuorvelUpdaterFrame::build_log_buttons() {
    auto* button_row = new wxBoxSizer(wxHORIZONTAL);
    clear_log_btn = new wxButton(server_directory, wxID_ANY, "Clear Log");
    button_row->Add(clear_log_btn, 0, wxALL, 5);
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

QuorvelUpdaterFrame::~QuorvelUpdaterFrame() { delete unit_menu; }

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

void QuorvelUpdaterFrame::olv_panelOnContextMenu(wxListEvent&) {
    // At the pointer, which is where the row was right-clicked. The event's own point
    // is relative to the window that draws the rows, which in the generic list lies
    // below the column header, not at the panel's origin.
    olv_panel->PopupMenu(unit_menu);
}
