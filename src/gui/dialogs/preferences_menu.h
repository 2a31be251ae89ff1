// The preferences dialog: the panels' SSH password, automatic or fixed port of the
// firmware file server, and the start-up update check. It edits the controller's
// own Preferences record in place.
//
// Threading: GUI thread only. The record is shared with the SSH workers, which
// read the password on their own threads; the record replaces it in one step.
#pragma once

#include "gui/dialogs/quorvel_updater_gui_dialogs.h"

#include "core/model/datastore.h"

#include <functional>
#include <string>

class PreferencesConfig : public PreferencesMenu {
public:
    // `start_server` (re)starts the file server from the record; it is posted to the
    // GUI thread, so it runs after Save has saved. `save_config` saves the
    // preferences file. Both are the controller's.
    PreferencesConfig(wxWindow* parent, qv::Preferences& prefs, std::function<void()> start_server,
                      std::function<void()> save_config);

    // A click on "Auto Port".
    void on_auto_port(wxCommandEvent& event) override;
    // Sets the port field from the check box; `startup` is set only by the opening,
    // whose call is no change by the user.
    void on_auto_port(wxCommandEvent& event, bool startup);
    void on_save(wxCommandEvent& event) override;
    void on_cancel(wxCommandEvent& event) override;

    // Why the last Save refused the port; empty when it did not.
    wxString port_problem() const;

    qv::Preferences& prefs;
    // The record's http_port when the dialog was opened.
    long long http_port_was = 0;
    // Set once the file server has to be restarted on Save.
    bool restart_http_server = false;

private:
    void show_port_problem(const wxString& why);

    std::function<void()> start_server_;
    std::function<void()> save_config_;
};

// Reads the port text of the dialog: a decimal whole number, with blanks around it
// and a leading sign allowed. Throws std::invalid_argument describing the text
// when it is no whole number or does not fit a long long.
long long parse_port_text(const std::string& text);
// The port of the text when it is one the server can listen on, 1 to 65535;
// otherwise throws std::invalid_argument saying why, in words for the dialog.
long long checked_port_text(const std::string& text);
