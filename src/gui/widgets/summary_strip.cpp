#include "gui/widgets/summary_strip.h"

#include <wx/gauge.h>

#include <algorithm>
#include <cmath>

namespace {

wxString figure(const char* label, std::size_t n) { return wxString::Format("%s: %zu", label, n); }

// Room on each side of a field's text (the generic strip draws its texts with a
// margin; the native one with its borders).
constexpr int field_padding_dip = 14;
constexpr int gauge_width_dip = 110;

}  // namespace

std::array<wxString, SummaryStrip::field_count> SummaryStrip::texts_of(const SummaryFigures& f) {
    return {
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
        wxString(),  // the rollout's state, shown by show_run()
    };
}

void SummaryStrip::fit_fields(const std::array<wxString, field_count>& texts) {
    // Each field is as wide as its text and never narrows again, so that the figures
    // do not jump about as they count; the progress text takes what is left. The
    // rollout's state takes the width of its own text (with the size grip, as wide as
    // the strip is high), and is left out without one: a field of no width is no
    // field to the toolkit.
    bool grown = false;
    for (int i = 0; i < run_field; ++i) {
        int needed = i == gauge_field ? FromDIP(gauge_width_dip)
                                      : GetTextExtent(texts[static_cast<std::size_t>(i)]).x + FromDIP(field_padding_dip);
        if (needed > field_widths_[static_cast<std::size_t>(i)]) {
            field_widths_[static_cast<std::size_t>(i)] = needed;
            grown = true;
        }
    }
    const bool run_shown = !run_text_.empty();
    const int run_width =
        run_shown ? GetTextExtent(run_text_).x + FromDIP(field_padding_dip) + GetSize().GetHeight() : 0;
    const int count = run_shown ? int(field_count) : int(run_field);
    if (!grown && GetFieldsCount() == count && field_widths_[run_field] == run_width) return;
    field_widths_[run_field] = run_width;
    std::array<int, field_count> widths = field_widths_;
    widths[progress_field] = -1;
    SetFieldsCount(count, widths.data());
    SetMinHeight(GetTextExtent("Ag").y + FromDIP(6));
    if (gauge_shown_) place_gauge();
}

void SummaryStrip::show_run(const wxString& text) {
    if (text == run_text_) return;
    run_text_ = text;
    fit_fields(shown_);
    if (!text.empty()) SetStatusText(text, run_field);
    shown_[run_field] = text;
    ++redraws_;
}

int SummaryStrip::needed_width() const {
    int total = 0;
    for (int w : field_widths_) total += w;
    // The borders between the fields and the size grip at the end.
    return total + (field_count + 1) * GetBorderX() + FromDIP(24);
}

SummaryStrip::SummaryStrip(wxWindow* parent, std::function<SummaryFigures()> figures)
    : wxStatusBar(parent, wxID_ANY), figures_(std::move(figures)), timer_(this) {
    // The fields are sized for four-digit figures at first; more digits widen them.
    SummaryFigures widest;
    widest.units = widest.selected = widest.counts.queued = widest.counts.running = widest.counts.succeeded =
        widest.counts.failed = widest.counts.cancelled = widest.counts.wave_finished = widest.counts.wave_jobs = 8888;
    widest.counts.jobs_pending = 1;
    fit_fields(texts_of(widest));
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
    // Dropping the function, besides stopping the timer, turns a direct refresh_now() into a
    // no-op.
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
    std::array<wxString, field_count> texts = texts_of(f);
    texts[run_field] = run_text_;
    fit_fields(texts);
    bool changed = false;
    for (int i = 0; i < GetFieldsCount(); ++i) {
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
