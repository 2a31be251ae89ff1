// The main window's layout: every widget, sizer, menu and binding of the main frame,
// with one overridable handler per command. The handlers here only pass the event on
// (skip it); the controller Quorvel_Updater overrides them. The unit list itself is
// created by the controller inside olv_panel.
//
// Threading: GUI thread only.
#pragma once

#include "gui/widgets/status_label.h"

#include <wx/aboutdlg.h>
#include <wx/frame.h>
#include <wx/string.h>

#include <filesystem>

class wxButton;
class wxListCtrl;
class wxSplitterWindow;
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
    // Display-only: the file server's state as a coloured label (it is no button
    // that can be pressed; the name is the one the other parts know it by).
    StatusLabel* server_status_btn = nullptr;
    // The unit list's place above the sash, the log box below it.
    wxSplitterWindow* list_log_splitter = nullptr;
    wxPanel* olv_panel = nullptr;
    wxBoxSizer* olv_sizer = nullptr;
    wxPanel* log_panel = nullptr;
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

    // Heights (device-independent pixels) under which the unit list and the log box
    // are not made: the list keeps a header and a few rows, the log box a few lines.
    static constexpr int list_min_height = 130;
    static constexpr int log_min_height = 90;
    // The log box's height at a first start.
    static constexpr int log_first_height = 150;

    // Sizes and places the window once its contents are made (the unit list inside
    // olv_panel, the summary strip that needs `strip_width` pixels): at a first start
    // wide enough for the list's columns and the strip and as high as suits, inside
    // the work area of the screen it opens on; afterwards as the user left it (size,
    // place, maximised, the sash, the column widths), kept in `layout_file` when the
    // window goes.
    void arrange_window(wxListCtrl& list, int strip_width, const std::filesystem::path& layout_file);
    // The log box's height as the sash leaves it now, in pixels; the height it is
    // given back whenever the window is high enough (the user's last drag, or the
    // first start's); setting it moves the sash.
    int log_height() const;
    int wanted_log_height() const;
    void set_log_height(int pixels);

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
    wxWindow* build_list_and_log();
    wxSizer* build_log_buttons();
    void build_menus();
    void bind_commands();
    // The minimum size that keeps the list and the log box at their minimum heights.
    void set_minimum_size();
    void first_start_size(wxListCtrl& list, int strip_width);
    void keep_on_screen();
    void keep_log_height();
    int log_wanted_ = 0;
    bool sash_dragged_ = false;
    wxRect kept_rect_;  // the size and place restored, until the window is shown

    bool layout_arranged_ = false;
    bool shown_at_size_ = false;
};
