// The summary strip at the bottom of the main window (its status bar): units in the
// list, selected, queued, running, succeeded, failed and cancelled in this run, and,
// while jobs run, a gauge of the jobs finished over the jobs queued. Last, the state of
// an update rollout in waves ("Wave 2 of 5", "Paused after wave 2 of 5", why it
// stopped), as wide as its text so that it is read whole.
//
// It reads its figures itself, on a timer, a few times a second: however many jobs
// start and end in between, the strip is redrawn at most that often, and only when
// a figure has changed.
//
// Threading: GUI thread only; the figures function is called there.
#pragma once

#include "core/rollout/rollout_tracker.h"

#include <wx/statusbr.h>
#include <wx/timer.h>

#include <array>
#include <functional>

class wxGauge;

struct SummaryFigures {
    std::size_t units = 0, selected = 0;
    qv::RolloutCounts counts;
};

class SummaryStrip : public wxStatusBar {
public:
    static constexpr int refresh_ms = 250;
    enum Field { units_field, selected_field, queued_field, running_field, succeeded_field, failed_field,
                 cancelled_field, progress_field, gauge_field, run_field, field_count };

    SummaryStrip(wxWindow* parent, std::function<SummaryFigures()> figures);
    ~SummaryStrip() override;

    // Reads the figures and shows them now (the timer does this on its own).
    void refresh_now();
    // Stops reading: the figures' source is going away.
    void stop();
    // The rollout's state in the last field; empty text leaves the field out
    // (GetFieldsCount() is then run_field).
    void show_run(const wxString& text);
    // The width that shows every field whole.
    int needed_width() const;
    // The texts of the fields for these figures.
    static std::array<wxString, field_count> texts_of(const SummaryFigures& f);

    wxGauge* gauge() const { return gauge_; }
    // How many times the strip's texts or gauge were changed (not how often it read).
    std::size_t redraws() const { return redraws_; }

protected:
#ifdef wxStatusBarGeneric
    // The generic status bar (wxGTK's) paints a changed field at once, with a
    // synchronous Update() per field: several fields a few times a second during an
    // update, each a round trip to the display. The strip's fields are painted with
    // the window's next frame instead, as every other control's.
    void DoUpdateStatusText(int number) override;
#endif

private:
    void place_gauge();
    // Widens the fields whose text would be cut.
    void fit_fields(const std::array<wxString, field_count>& texts);

    std::function<SummaryFigures()> figures_;
    wxGauge* gauge_ = nullptr;
    wxTimer timer_;
    std::array<wxString, field_count> shown_;
    std::array<int, field_count> field_widths_{};
    int gauge_range_ = -1, gauge_value_ = -1;
    bool gauge_shown_ = false;
    std::size_t redraws_ = 0;
    wxString run_text_;
};
