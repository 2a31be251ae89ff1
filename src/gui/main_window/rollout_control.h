// The rollout's controls in the main window, wired by the controller: readable
// outcomes (the full status as a tooltip over the Status cell, "Unit Details…" on a
// double-click or from the context menu, rows coloured by outcome), the summary
// strip, "Select Failed", "Retry Failed", "Cancel Queued", "Export Results…",
// sorting by a column header, Ctrl+A, the identity of a picked kit, and the check
// that runs before an update is queued.
//
// The logic lives in the core (RolloutTracker, preflight_check, write_results,
// sort_units, KitIdentifier); this class turns it into widgets and commands.
//
// Threading: created and used on the GUI thread, after the unit list and before any
// worker starts (its receivers must see the first adapter list and server status).
// status_changed() and the tracker's own receiver run on any thread. Destroy it
// after the SSH workers have stopped.
#pragma once

#include "core/rollout/kit_identity.h"
#include "core/rollout/preflight.h"
#include "core/storage/results_export.h"
#include "core/rollout/rollout_tracker.h"

#include <wx/listbase.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Quorvel_Updater;
class SummaryStrip;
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
    explicit RolloutControl(Quorvel_Updater& window);
    ~RolloutControl();
    RolloutControl(const RolloutControl&) = delete;
    RolloutControl& operator=(const RolloutControl&) = delete;

    qv::RolloutTracker& tracker() { return tracker_; }
    SummaryStrip* strip() const { return strip_; }

    // Any thread: a unit's status changed (its history).
    void status_changed(const qv::UnitPtr& unit);

    // Queues units' jobs on the SSH queue, in order and in one pass over it, each
    // unless one of its kind already waits for its unit. Returns how many were put.
    std::size_t queue_all(std::vector<qv::Job> jobs);
    // Queues updates of `units` with `url` after the check: units without a problem
    // at once, the others when the user says so in the box that lists the problems.
    void queue_updates(const qv::UnitList& units, const std::string& url);
    qv::PreflightInput preflight_input() const;

    // Commands.
    void show_details(const qv::UnitPtr& unit);
    void show_details_of_selection();
    void select_failed();
    void retry_failed();
    void cancel_queued();
    void export_results();
    void select_all();
    // Sorts by the column; the same column again reverses the order.
    void sort_by_column(int column);

    // Starts reading the picked kit's size and digest; the result is a log line.
    void identify_kit(const std::filesystem::path& kit);

    // The filled record of the details dialog.
    UnitDetails details_of(const qv::UnitPtr& unit) const;
    // The report rows of the listed units, in list order.
    std::vector<qv::ResultRow> result_rows() const;

private:
    void connect_receivers();
    void bind_list();
    void fit_height();
    void on_list_motion(wxMouseEvent& event);
    void on_list_double_click(wxMouseEvent& event);
    void on_list_key_down(wxKeyEvent& event);
    void on_column_click(wxListEvent& event);
    wxItemAttr* row_style(const qv::UnitPtr& unit);

    Quorvel_Updater& window_;
    qv::RolloutTracker tracker_;
    qv::KitIdentifier kit_identifier_;
    SummaryStrip* strip_ = nullptr;
    int ip_column_ = -1, status_column_ = -1;
    int sort_column_ = -1;
    bool sort_ascending_ = true;
    wxItemAttr running_attr_, succeeded_attr_, failed_attr_;
    wxString tooltip_;

    // What the receivers last heard: the server's state, the adapters, the firewall.
    qv::ReceiverLife life_;
    mutable std::mutex heard_mutex_;
    bool server_running_ = false;
    std::vector<qv::InterfaceConfig> adapters_;
    std::optional<qv::FlagMap> firewall_;
};
