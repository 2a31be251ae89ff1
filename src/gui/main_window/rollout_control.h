// The rollout's controls in the main window: readable outcomes (the full status as a
// tooltip over the Status cell, "Unit Details…" on a double-click or from the
// context menu, rows coloured by outcome), the summary strip, "Select Failed",
// "Retry Failed", "Cancel Queued", "Export Results…", sorting by a column header,
// Ctrl+A, and the box that lists what the check before an update found.
//
// The decisions are the engine's (which units failed, what a retry queues, what the
// check finds, what a cancel takes back); this class turns them into widgets and
// asks the user where a command needs consent. It is given the frame (a parent for
// its boxes, the place of the strip), the unit list and the engine, not the window.
//
// Threading: created and used on the GUI thread, after the unit list. Destroy it
// before the list and the frame.
#pragma once

#include "core/engine/engine.h"
#include "gui/widgets/object_list_view.h"

#include <wx/listbase.h>
#include <wx/string.h>

#include <string>
#include <vector>

class SummaryStrip;
class wxFrame;
struct UnitDetails;
class wxKeyEvent;
class wxListEvent;
class wxMouseEvent;

// Row backgrounds by outcome: the list's own background tinted towards a hue, so
// that the list's own text colour stays readable on them, in light and dark
// palettes alike. Selected rows are drawn in the system's selection colours.
struct RowColours {
    wxColour running, succeeded, failed;
};
RowColours row_colours(const wxColour& list_background);
// WCAG contrast ratio of two colours (1 to 21).
double contrast_ratio(const wxColour& a, const wxColour& b);

class RolloutControl {
public:
    using UnitListView = ObjectListView<qv::QuorvelUnit>;

    RolloutControl(wxFrame& frame, UnitListView& list, qv::Engine& engine);
    ~RolloutControl();
    RolloutControl(const RolloutControl&) = delete;
    RolloutControl& operator=(const RolloutControl&) = delete;

    SummaryStrip* strip() const { return strip_; }

    // Commands.
    // Updates `units` after the engine's check: units without a problem at once, the
    // others when the user says so in the box that lists the problems.
    void update(const qv::UnitList& units);
    void show_details(const qv::UnitPtr& unit);
    void show_details_of_selection();
    void select_failed();
    void retry_failed();
    void cancel_queued();
    void export_results();
    void select_all();
    // Sorts by the column; the same column again reverses the order.
    void sort_by_column(int column);

    // The filled record of the details dialog.
    UnitDetails details_of(const qv::UnitPtr& unit) const;

    // Where the file dialogs (import, export) open: the folder of the file last
    // opened or saved in this run, else the user's documents folder. Never the
    // settings folder, which is hidden and no place for the user's own files.
    wxString dialog_folder() const;
    void folder_used(const wxString& file);

private:
    // Asks whether the units the check held back go all the same, and queues them.
    void ask_about_held(const qv::PreflightResult& check, std::size_t units_asked);
    void bind_list();
    void fit_height();
    void on_list_motion(wxMouseEvent& event);
    void on_list_double_click(wxMouseEvent& event);
    void on_list_key_down(wxKeyEvent& event);
    void on_column_click(wxListEvent& event);
    wxItemAttr* row_style(const qv::UnitPtr& unit);

    wxFrame& frame_;
    UnitListView& list_;
    qv::Engine& engine_;
    SummaryStrip* strip_ = nullptr;
    int ip_column_ = -1, status_column_ = -1;
    int sort_column_ = -1;
    bool sort_ascending_ = true;
    wxItemAttr running_attr_, succeeded_attr_, failed_attr_;
    wxString tooltip_;
    wxString last_folder_;
};
