#include "gui/widgets/summary_strip.h"

#include <wx/gauge.h>

namespace {

wxString figure(const char* label, std::size_t n) { return wxString::Format("%s: %zu", label, n); }

}  // namespace

SummaryStrip::SummaryStrip(wxWindow* parent, std::function<SummaryFigures()> figures)
    : wxStatusBar(parent, wxID_ANY), figures_(std::move(figures)), timer_(this) {
    // Shares by the length of their texts ("Succeeded: 1000" is the longest count).
    const int widths[field_count] = {-4, -5, -5, -5, -6, -5, -6, -7, -4};
    SetFieldsCount(field_count, widths);
    gauge_ = new wxGauge(this, wxID_ANY, 1, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
    gauge_->Hide();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        if (gauge_shown_) place_gauge();  // a hidden one is placed when it is shown
        e.Skip();
    });
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { refresh_now(); });
    refresh_now();
    timer_.Start(refresh_ms);
}

SummaryStrip::~SummaryStrip() { timer_.Stop(); }

void SummaryStrip::stop() {
    timer_.Stop();
    figures_ = nullptr;
}

#ifdef wxStatusBarGeneric
void SummaryStrip::DoUpdateStatusText(int number) {
    wxRect r;
    if (GetFieldRect(number, r)) RefreshRect(r);
}
#endif

void SummaryStrip::place_gauge() {
    wxRect r;
    if (GetFieldRect(gauge_field, r)) gauge_->SetSize(r.Deflate(2));
}

void SummaryStrip::refresh_now() {
    if (!figures_) return;
    const SummaryFigures f = figures_();
    const std::array<wxString, field_count> texts{
        figure("Units", f.units),
        figure("Selected", f.selected),
        figure("Queued", f.counts.queued),
        figure("Running", f.counts.running),
        figure("Succeeded", f.counts.succeeded),
        figure("Failed", f.counts.failed),
        figure("Cancelled", f.counts.cancelled),
        f.counts.jobs_pending ? wxString::Format("%zu of %zu jobs done", f.counts.wave_finished, f.counts.wave_jobs)
                              : wxString(),
        wxString(),  // under the gauge
    };
    bool changed = false;
    for (int i = 0; i < field_count; ++i) {
        if (texts[i] == shown_[i]) continue;
        SetStatusText(texts[i], i);
        shown_[i] = texts[i];
        changed = true;
    }
    const bool running = f.counts.jobs_pending > 0;
    const int range = static_cast<int>(std::max<std::size_t>(f.counts.wave_jobs, 1));
    const int value = static_cast<int>(std::min(f.counts.wave_finished, f.counts.wave_jobs));
    if (running != gauge_shown_) {
        gauge_->Show(running);
        if (running) place_gauge();
        gauge_shown_ = running;
        changed = true;
    }
    if (running && (range != gauge_range_ || value != gauge_value_)) {
        gauge_->SetRange(range);
        gauge_->SetValue(value);
        gauge_->SetToolTip(texts[progress_field]);
        gauge_range_ = range;
        gauge_value_ = value;
        changed = true;
    }
    if (changed) ++redraws_;
}
