// "Unit Details…": every field of one unit and the statuses it went through in this
// run, with their times, each readable in full (word-wrapped, selectable text).
//
// The dialog shows a plain record filled by the controller when the command runs; it
// does not follow later changes of the unit.
//
// Threading: GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <utility>
#include <vector>

class wxTextCtrl;

struct UnitDetails {
    // Label and value of each field, in the order shown.
    std::vector<std::pair<std::string, std::string>> fields;
    // Time and status of each change, oldest first.
    std::vector<std::pair<std::string, std::string>> history;
};

class UnitDetailsDialog : public wxDialog {
public:
    UnitDetailsDialog(wxWindow* parent, const wxString& title, const UnitDetails& details);

    // The text shown beside a field's label; empty when there is no such field.
    wxString field_text(const std::string& label) const;
    // The history as shown: one line per change.
    wxString history_text() const;

private:
    std::vector<std::pair<std::string, wxTextCtrl*>> fields_;
    wxTextCtrl* history_txt_ = nullptr;
};
