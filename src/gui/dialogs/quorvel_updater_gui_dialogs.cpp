#include "gui/dialogs/quorvel_updater_gui_dialogs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/colour.h>
#include <wx/textctrl.h>

#include <algorithm>

GenerateIP::GenerateIP(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    auto* dialog_sizer = new wxBoxSizer(wxVERTICAL);
    ip_panel = new wxPanel(this, wxID_ANY);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);

    auto* start_row = new wxBoxSizer(wxHORIZONTAL);
    start_lbl = new wxStaticText(ip_panel, wxID_ANY, "Starting IP");
    start_lbl->Wrap(-1);
    start_row->Add(start_lbl, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    start_txt = new wxTextCtrl(ip_panel, wxID_ANY, wxEmptyString);
    start_txt->SetMinSize(wxSize(200, -1));
    start_row->Add(start_txt, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    panel_sizer->Add(start_row, 0, wxEXPAND, 5);

    auto* finish_row = new wxBoxSizer(wxHORIZONTAL);
    finish_lbl = new wxStaticText(ip_panel, wxID_ANY, "Finishing IP");
    finish_lbl->Wrap(-1);
    finish_row->Add(finish_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    finish_txt = new wxTextCtrl(ip_panel, wxID_ANY, wxEmptyString);
    finish_row->Add(finish_txt, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    panel_sizer->Add(finish_row, 0, wxEXPAND, 5);

    auto* button_row = new wxBoxSizer(wxHORIZONTAL);
    // wxID_ANY, not wxID_OK: the close box must not be taken for this button.
    add_btn = new wxButton(ip_panel, wxID_ANY, "Add to List");
    add_btn->SetDefault();
    button_row->Add(add_btn, 0, wxALL, 5);
    // Escape and the close box end the dialog through it, adding nothing.
    cancel_btn = new wxButton(ip_panel, wxID_CANCEL, "Cancel");
    button_row->Add(cancel_btn, 0, wxALL, 5);
    panel_sizer->Add(button_row, 1, wxALIGN_RIGHT, 5);

    ip_panel->SetSizer(panel_sizer);
    ip_panel->Layout();
    panel_sizer->Fit(ip_panel);
    dialog_sizer->Add(ip_panel, 1, wxEXPAND | wxALL, 5);

    SetSizer(dialog_sizer);
    Layout();
    dialog_sizer->Fit(this);
    Centre(wxBOTH);
    SetDefaultItem(add_btn);
    SetEscapeId(wxID_CANCEL);

    add_btn->Bind(wxEVT_BUTTON, &GenerateIP::on_action, this);
}

// Skip marks the event as not handled, so wxWidgets goes on looking for another handler; an
// override that does not call it ends the search.
void GenerateIP::on_action(wxCommandEvent& event) { event.Skip(); }

PreferencesMenu::PreferencesMenu(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                 const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    auto* dialog_sizer = new wxBoxSizer(wxVERTICAL);
    prefs_panel = new wxPanel(this, wxID_ANY);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);

    auto* ssh_box = new wxStaticBoxSizer(new wxStaticBox(prefs_panel, wxID_ANY, "SSH Authentication"), wxVERTICAL);
    ssh_box->SetMinSize(wxSize(400, -1));
    wxStaticBox* ssh = ssh_box->GetStaticBox();

    auto* username_row = new wxBoxSizer(wxHORIZONTAL);
    username_lbl = new wxStaticText(ssh, wxID_ANY, "Username");
    username_lbl->Wrap(-1);
    username_lbl->SetMinSize(wxSize(100, -1));
    username_row->Add(username_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // Display only: the panels' login name is always "dud".
    username_txt = new wxTextCtrl(ssh, wxID_ANY, "dud");
    username_txt->Enable(false);
    username_row->Add(username_txt, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    ssh_box->Add(username_row, 0, wxEXPAND, 5);

    auto* password_row = new wxBoxSizer(wxHORIZONTAL);
    password_lbl = new wxStaticText(ssh, wxID_ANY, "Password");
    password_lbl->Wrap(-1);
    password_lbl->SetMinSize(wxSize(100, -1));
    password_row->Add(password_lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    qrvl_password_txt = new wxTextCtrl(ssh, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    password_row->Add(qrvl_password_txt, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    ssh_box->Add(password_row, 0, wxEXPAND, 5);

    panel_sizer->Add(ssh_box, 0, wxEXPAND | wxALL, 5);

    auto* port_sizer = new wxBoxSizer(wxVERTICAL);
    auto* port_box = new wxStaticBoxSizer(new wxStaticBox(prefs_panel, wxID_ANY, "HTTP Port"), wxVERTICAL);
    wxStaticBox* port = port_box->GetStaticBox();
    auto* port_row = new wxBoxSizer(wxHORIZONTAL);
    auto_port_chk = new wxCheckBox(port, wxID_ANY, "Auto Port");
    auto_port_chk->SetValue(true);
    port_row->Add(auto_port_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    manual_port_txt = new wxTextCtrl(port, wxID_ANY, wxEmptyString);
    manual_port_txt->Enable(false);
    port_row->Add(manual_port_txt, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    port_box->Add(port_row, 0, wxEXPAND | wxALL, 5);
    port_problem_lbl = new wxStaticText(port, wxID_ANY, wxEmptyString);
    port_problem_lbl->SetForegroundColour(wxColour(190, 0, 0));
    port_problem_lbl->Hide();
    port_box->Add(port_problem_lbl, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    port_sizer->Add(port_box, 1, wxEXPAND | wxALL, 5);
    panel_sizer->Add(port_sizer, 1, wxEXPAND, 5);

    auto* updates_sizer = new wxBoxSizer(wxVERTICAL);
    check_for_updates_chk = new wxCheckBox(prefs_panel, wxID_ANY, "Check For Updates");
    updates_sizer->Add(check_for_updates_chk, 0, wxALL, 5);
    panel_sizer->Add(updates_sizer, 0, wxEXPAND | wxALL, 5);

    auto* button_row = new wxBoxSizer(wxHORIZONTAL);
    // wxID_ANY, not wxID_OK: the close box must not be taken for Save.
    save_btn = new wxButton(prefs_panel, wxID_ANY, "Save");
    save_btn->SetDefault();
    button_row->Add(save_btn, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    cancel_btn = new wxButton(prefs_panel, wxID_CANCEL, "Cancel");
    button_row->Add(cancel_btn, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    panel_sizer->Add(button_row, 0, wxALIGN_RIGHT | wxALL, 5);

    prefs_panel->SetSizer(panel_sizer);
    prefs_panel->Layout();
    panel_sizer->Fit(prefs_panel);
    dialog_sizer->Add(prefs_panel, 0, wxALL | wxEXPAND, 5);

    SetSizer(dialog_sizer);
    Layout();
    dialog_sizer->Fit(this);
    Centre(wxBOTH);
    SetDefaultItem(save_btn);
    SetEscapeId(wxID_CANCEL);

    auto_port_chk->Bind(wxEVT_CHECKBOX, &PreferencesMenu::on_auto_port, this);
    save_btn->Bind(wxEVT_BUTTON, &PreferencesMenu::on_save, this);
    cancel_btn->Bind(wxEVT_BUTTON, &PreferencesMenu::on_cancel, this);
}

void PreferencesMenu::on_auto_port(wxCommandEvent& event) { event.Skip(); }
void PreferencesMenu::on_save(wxCommandEvent& event) { event.Skip(); }
void PreferencesMenu::on_cancel(wxCommandEvent& event) { event.Skip(); }

RolloutPlanMenu::RolloutPlanMenu(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                 const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    auto* dialog_sizer = new wxBoxSizer(wxVERTICAL);
    rollout_panel = new wxPanel(this, wxID_ANY);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);
    auto* waves_box = new wxStaticBoxSizer(new wxStaticBox(rollout_panel, wxID_ANY, "Waves"), wxVERTICAL);
    waves_box->SetMinSize(wxSize(460, -1));
    wxStaticBox* waves = waves_box->GetStaticBox();
    failed_limit_chk = new wxCheckBox(waves, wxID_ANY, "Stop when more than");
    // The labels' column is as wide as its widest item, the limit's check box.
    const wxSize label_size(std::max(130, failed_limit_chk->GetBestSize().GetWidth()), -1), number_size(80, -1);

    // A row of a label, a number field and what the number counts.
    auto number_row = [&](wxWindow* box, const wxString& label, wxTextCtrl*& field, const wxString& unit) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* lbl = new wxStaticText(box, wxID_ANY, label);
        lbl->SetMinSize(label_size);
        row->Add(lbl, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        field = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, number_size);
        row->Add(field, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        row->Add(new wxStaticText(box, wxID_ANY, unit), 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        return row;
    };

    waves_box->Add(number_row(waves, "First wave", first_wave_txt, "units (0 or empty: all units)"), 0, wxEXPAND, 5);
    waves_box->Add(number_row(waves, "Later waves", wave_size_txt, "units each (0 or empty: all that are left)"), 0,
                   wxEXPAND, 5);
    auto* limit_row = new wxBoxSizer(wxHORIZONTAL);
    failed_limit_chk->SetMinSize(label_size);
    limit_row->Add(failed_limit_chk, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    max_failed_txt = new wxTextCtrl(waves, wxID_ANY, wxEmptyString, wxDefaultPosition, number_size);
    max_failed_txt->Enable(false);
    limit_row->Add(max_failed_txt, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    limit_row->Add(new wxStaticText(waves, wxID_ANY, "% of a wave failed"), 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    waves_box->Add(limit_row, 0, wxEXPAND, 5);
    panel_sizer->Add(waves_box, 0, wxEXPAND | wxALL, 5);

    auto* retries_box = new wxStaticBoxSizer(new wxStaticBox(rollout_panel, wxID_ANY, "Retries"), wxVERTICAL);
    wxStaticBox* retries = retries_box->GetStaticBox();
    retries_box->Add(number_row(retries, "Retries", retries_txt, "more tries per panel"), 0, wxEXPAND, 5);
    auto* retries_note = new wxStaticText(
        retries, wxID_ANY,
        "A panel out of reach or out of connections, a time limit or a dropped download is tried again after a "
        "growing pause. A wrong password, a changed host key or a refused kit is never tried again.");
    retries_note->Wrap(440);
    retries_box->Add(retries_note, 0, wxALL, 5);
    panel_sizer->Add(retries_box, 0, wxEXPAND | wxALL, 5);

    auto* verify_box = new wxStaticBoxSizer(new wxStaticBox(rollout_panel, wxID_ANY, "Verification"), wxVERTICAL);
    wxStaticBox* verify = verify_box->GetStaticBox();
    verify_chk = new wxCheckBox(verify, wxID_ANY, "Read the firmware again after an update");
    verify_box->Add(verify_chk, 0, wxALL, 5);
    verify_box->Add(number_row(verify, "Time limit", verify_limit_txt, "minutes for the panel to answer again"), 0,
                    wxEXPAND, 5);
    verify_limit_txt->Enable(false);
    panel_sizer->Add(verify_box, 0, wxEXPAND | wxALL, 5);

    reason_lbl = new wxStaticText(rollout_panel, wxID_ANY, wxEmptyString);
    reason_lbl->SetFont(reason_lbl->GetFont().Bold());
    panel_sizer->Add(reason_lbl, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* button_row = new wxBoxSizer(wxHORIZONTAL);
    // wxID_ANY, not wxID_OK or wxID_CANCEL: the buttons call their handlers and
    // nothing else. Enter and Escape are given to them below.
    save_btn = new wxButton(rollout_panel, wxID_ANY, "Save");
    button_row->Add(save_btn, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    cancel_btn = new wxButton(rollout_panel, wxID_ANY, "Cancel");
    button_row->Add(cancel_btn, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    panel_sizer->Add(button_row, 0, wxALIGN_RIGHT | wxALL, 5);

    rollout_panel->SetSizer(panel_sizer);
    rollout_panel->Layout();
    panel_sizer->Fit(rollout_panel);
    dialog_sizer->Add(rollout_panel, 1, wxALL | wxEXPAND, 5);

    SetSizer(dialog_sizer);
    Layout();
    dialog_sizer->Fit(this);
    Centre(wxBOTH);

    save_btn->SetDefault();
    SetEscapeId(cancel_btn->GetId());

    failed_limit_chk->Bind(wxEVT_CHECKBOX, &RolloutPlanMenu::on_failed_limit, this);
    verify_chk->Bind(wxEVT_CHECKBOX, &RolloutPlanMenu::on_verify, this);
    save_btn->Bind(wxEVT_BUTTON, &RolloutPlanMenu::on_save, this);
    cancel_btn->Bind(wxEVT_BUTTON, &RolloutPlanMenu::on_cancel, this);
}

void RolloutPlanMenu::on_failed_limit(wxCommandEvent& event) { event.Skip(); }
void RolloutPlanMenu::on_verify(wxCommandEvent& event) { event.Skip(); }
void RolloutPlanMenu::on_save(wxCommandEvent& event) { event.Skip(); }
void RolloutPlanMenu::on_cancel(wxCommandEvent& event) { event.Skip(); }
