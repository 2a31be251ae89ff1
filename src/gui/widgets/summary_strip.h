// The summary strip at the bottom of the main window (its status bar): units in the
// list, selected, queued, running, succeeded, failed and cancelled in this run, and, while jobs
// run, a gauge of the jobs finished over the jobs queued.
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
                 cancelled_field, progress_field, gauge_field, field_count };

    SummaryStrip(wxWindow* parent, std::function<SummaryFigures()> figures);
    ~SummaryStrip() override;

    // Reads the figures and shows them now (the timer does this on its own).
    void refresh_now();
    // Stops reading: the figures' source is going away.
    void stop();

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

    std::function<SummaryFigures()> figures_;
    wxGauge* gauge_ = nullptr;
    wxTimer timer_;
    std::array<wxString, field_count> shown_;
    int gauge_range_ = -1, gauge_value_ = -1;
    bool gauge_shown_ = false;
    std::size_t redraws_ = 0;
};
