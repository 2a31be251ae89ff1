// The generated layouts of the dialogs: "Generate IP list" (GenerateIP),
// "Preferences" (PreferencesMenu) and "Rollout" (RolloutPlanMenu). They create the
// widgets and declare one overridable handler per event, whose default only passes
// the event on; the logic classes IpListGen, PreferencesConfig and
// RolloutPlanConfig derive from them.
//
// Threading: GUI thread only.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

class GenerateIP : public wxDialog {
public:
    GenerateIP(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Generate IP list",
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
               long style = wxDEFAULT_DIALOG_STYLE);

    wxPanel* ip_panel = nullptr;
    wxStaticText* start_lbl = nullptr;
    wxTextCtrl* start_txt = nullptr;
    wxStaticText* finish_lbl = nullptr;
    wxTextCtrl* finish_txt = nullptr;
    wxButton* add_btn = nullptr;     // the default button: Enter presses it
    wxButton* cancel_btn = nullptr;  // Escape presses it

protected:
    virtual void on_action(wxCommandEvent& event);
};

class PreferencesMenu : public wxDialog {
public:
    PreferencesMenu(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Preferences",
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = wxDEFAULT_DIALOG_STYLE);

    wxPanel* prefs_panel = nullptr;
    wxStaticText* username_lbl = nullptr;
    wxTextCtrl* username_txt = nullptr;
    wxStaticText* password_lbl = nullptr;
    wxTextCtrl* qrvl_password_txt = nullptr;
    wxCheckBox* auto_port_chk = nullptr;
    wxTextCtrl* manual_port_txt = nullptr;
    wxStaticText* port_problem_lbl = nullptr;  // why a port was refused; hidden until then
    wxCheckBox* check_for_updates_chk = nullptr;
    wxButton* save_btn = nullptr;    // the default button: Enter presses it
    wxButton* cancel_btn = nullptr;  // Escape presses it

protected:
    virtual void on_auto_port(wxCommandEvent& event);
    virtual void on_save(wxCommandEvent& event);
    virtual void on_cancel(wxCommandEvent& event);
};

// "Rollout": the waves of "Update Firmware" and the share failed that stops them,
// the retries, and the verification after an update. "Save" is the default button
// (Enter), "Cancel" answers Escape and the close box.
class RolloutPlanMenu : public wxDialog {
public:
    RolloutPlanMenu(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Rollout",
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = wxDEFAULT_DIALOG_STYLE);

    wxPanel* rollout_panel = nullptr;
    wxTextCtrl* first_wave_txt = nullptr;
    wxTextCtrl* wave_size_txt = nullptr;
    wxCheckBox* failed_limit_chk = nullptr;
    wxTextCtrl* max_failed_txt = nullptr;
    wxTextCtrl* retries_txt = nullptr;
    wxCheckBox* verify_chk = nullptr;
    wxTextCtrl* verify_limit_txt = nullptr;
    // Why the fields describe no plan; empty while they do.
    wxStaticText* reason_lbl = nullptr;
    wxButton* save_btn = nullptr;
    wxButton* cancel_btn = nullptr;

protected:
    virtual void on_failed_limit(wxCommandEvent& event);
    virtual void on_verify(wxCommandEvent& event);
    virtual void on_save(wxCommandEvent& event);
    virtual void on_cancel(wxCommandEvent& event);
};
