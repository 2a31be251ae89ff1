// The main window's layout: every widget, sizer, menu and binding of the main frame,
// with one overridable handler per command. The handlers here only pass the event on
// (skip it); the controller Quorvel_Updater overrides them. The unit list itself is
// created by the controller inside olv_panel.
//
// Threading: GUI thread only.
#pragma once

#include <wx/aboutdlg.h>
#include <wx/frame.h>
#include <wx/string.h>

class wxButton;
class wxBoxSizer;
class wxCheckBox;
class wxChoice;
class wxFileDirPickerEvent;
class wxFilePickerCtrl;
class wxListEvent;
class wxMenu;
class wxMenuBar;
class wxPanel;
class wxSizer;
class wxWindow;
class wxTextCtrl;

class QuorvelUpdaterFrame : public wxFrame {
public:
    explicit QuorvelUpdaterFrame(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxString(),
                                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                 long style = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL);
    ~QuorvelUpdaterFrame() override;

    // The widgets by which the other parts of the program reach the window.
    wxPanel* server_directory = nullptr;
    wxFilePickerCtrl* file_picker_txt = nullptr;
    wxChoice* ip_choice_cmb = nullptr;
    wxTextCtrl* port_txt = nullptr;
    wxPanel* status_panel = nullptr;
    wxCheckBox* domain_chk = nullptr;
    wxCheckBox* private_chk = nullptr;
    wxCheckBox* public_chk = nullptr;
    wxButton* server_status_btn = nullptr;
    wxPanel* olv_panel = nullptr;
    wxBoxSizer* olv_sizer = nullptr;
    wxTextCtrl* logs_txt = nullptr;
    wxButton* clear_log_btn = nullptr;

    wxMenuBar* menu_bar = nullptr;
    wxMenu* unit_menu = nullptr;  // the unit list's context menu

    // Command identifiers of the menu bar and of the context menu.
    const wxWindowID preferences_id;
    const wxWindowID exit_id;
    const wxWindowID add_unit_id;
    const wxWindowID add_ip_range_id;
    const wxWindowID import_csv_id;
    const wxWindowID about_id;
    const wxWindowID menu_get_info_id;
    const wxWindowID menu_update_firmware_id;
    const wxWindowID menu_add_unit_id;
    const wxWindowID menu_delete_unit_id;
    const wxWindowID menu_reboot_id;
    const wxWindowID menu_forget_key_id;
    // The rollout's commands: "Export Results…" in "File"; "Select Failed", "Retry
    // Failed" and "Cancel Queued" in "Tools" and in the context menu, which also has
    // "Unit Details…".
    const wxWindowID export_results_id;
    const wxWindowID select_failed_id;
    const wxWindowID retry_failed_id;
    const wxWindowID cancel_queued_id;
    const wxWindowID menu_unit_details_id;
    // "Rollout…" in "Tools" (the plan of "Update Firmware"); "Pause Rollout",
    // "Resume Rollout" and "Stop Rollout" there and in the context menu, disabled
    // until they apply to the update rollout under way.
    const wxWindowID rollout_plan_id;
    const wxWindowID pause_rollout_id;
    const wxWindowID resume_rollout_id;
    const wxWindowID stop_rollout_id;

    // The About box's entries.
    static wxAboutDialogInfo about_info();

    virtual void on_firmware_change(wxFileDirPickerEvent& event);
    virtual void on_get_info(wxCommandEvent& event);
    virtual void on_send_firmware(wxCommandEvent& event);
    virtual void on_add(wxCommandEvent& event);
    virtual void on_delete(wxCommandEvent& event);
    virtual void on_reboot(wxCommandEvent& event);
    virtual void on_forget_key(wxCommandEvent& event);
    virtual void on_clear_log(wxCommandEvent& event);
    virtual void on_preferences(wxCommandEvent& event);
    virtual void on_exit(wxCommandEvent& event);
    virtual void on_generate_list(wxCommandEvent& event);
    virtual void on_import_csv_list(wxCommandEvent& event);
    virtual void on_about_box(wxCommandEvent& event);
    virtual void on_export_results(wxCommandEvent& event);
    virtual void on_unit_details(wxCommandEvent& event);
    virtual void on_select_failed(wxCommandEvent& event);
    virtual void on_retry_failed(wxCommandEvent& event);
    virtual void on_cancel_queued(wxCommandEvent& event);
    virtual void on_rollout_plan(wxCommandEvent& event);
    virtual void on_pause_rollout(wxCommandEvent& event);
    virtual void on_resume_rollout(wxCommandEvent& event);
    virtual void on_stop_rollout(wxCommandEvent& event);
    // Pops the context menu up over olv_panel where the row was right-clicked.
    virtual void olv_panelOnContextMenu(wxListEvent& event);

private:
    // The layout, panel by panel, top to bottom: the kit file with the PC address
    // and port, the status strip (firewall and server), the unit list's place, the
    // log box and its button; then the menus and their bindings.
    wxSizer* build_kit_box();
    wxSizer* build_status_box();
    wxWindow* build_list_panel();
    wxSizer* build_log_box();
    wxSizer* build_log_buttons();
    void build_menus();
    void bind_commands();
};
