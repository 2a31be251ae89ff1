// The IP range dialog: adds one unit for every IPv4 address from "Starting IP" to
// "Finishing IP" to the end of the unit list, and keeps the range in the
// preferences for the next opening.
//
// Threading: GUI thread only, like the unit list and the record it changes.
#pragma once

#include "gui/dialogs/quorvel_updater_gui_dialogs.h"

#include "core/model/datastore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IpListGen : public GenerateIP {
public:
    // `append_units` appends one new unit per address, in the order given, to the
    // end of the unit list; `save_config` saves the preferences file. Both are the
    // controller's and are called on the GUI thread.
    IpListGen(wxWindow* parent, qv::Preferences& prefs,
              std::function<void(const std::vector<std::string>& addresses)> append_units,
              std::function<void()> save_config);

    // "Add to List": make the range, ask about its size, add it.
    void on_action(wxCommandEvent& event) override;
    // Fills `data` from the two fields; false after telling the user why it could not.
    bool gen_list();
    // True when the range may be added; asks from 501 addresses on.
    bool check_size();
    // Appends the units, stores the range, saves and ends the dialog.
    void on_add();

    qv::Preferences& prefs;
    // The addresses of the last generated range, ascending; empty at opening.
    std::vector<std::string> data;

private:
    std::function<void(const std::vector<std::string>&)> append_units_;
    std::function<void()> save_config_;
};
