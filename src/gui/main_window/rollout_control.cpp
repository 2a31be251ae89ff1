#include "gui/main_window/rollout_control.h"

#include "core/base/utf8_path.h"
#include "core/model/unit_order.h"
#include "gui/dialogs/unit_details_dia.h"
#include "gui/widgets/summary_strip.h"

#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/filename.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

// Blends each channel linearly: share 0 gives the base, share 1 the hue. The share must lie
// between 0 and 1, or the rounded result may not fit an unsigned char.
wxColour mix(const wxColour& base, const wxColour& hue, double share) {
    auto channel = [&](unsigned char b, unsigned char h) {
        return static_cast<unsigned char>(std::lround(b * (1 - share) + h * share));
    };
    return wxColour(channel(base.Red(), hue.Red()), channel(base.Green(), hue.Green()),
                    channel(base.Blue(), hue.Blue()));
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. The
// weights add up to 1, so black gives 0 and white 1; a grey of 128 gives about 0.216.
double luminance(const wxColour& c) {
    auto linear = [](unsigned char v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.Red()) + 0.7152 * linear(c.Green()) + 0.0722 * linear(c.Blue());
}

// The format has no field for milliseconds, so they are appended by hand. The remainder is padded
// to three digits: 61005 ms leaves 5 and yields ".005".
std::string time_with_millis(qv::LocalDateTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    return qv::format_local(t, "%Y-%m-%d %H:%M:%S") + buf;
}

// The switch has no default, so a compiler can warn when a new state is left out. A unit without a
// job gets an empty text.
const char* state_text(qv::UnitJobState s) {
    switch (s) {
        case qv::UnitJobState::queued: return "Queued";
        case qv::UnitJobState::running: return "Running";
        case qv::UnitJobState::succeeded: return "Succeeded";
        case qv::UnitJobState::failed: return "Failed";
        case qv::UnitJobState::cancelled: return "Cancelled";
        case qv::UnitJobState::none: break;
    }
    return "";
}

// Matches on the column's title, so a renamed title must be changed here too; a title not listed,
// "Status" included, sorts by status.
qv::UnitField field_of_column(const wxString& title) {
    if (title == "Time") return qv::UnitField::last_update;
    if (title == "MAC") return qv::UnitField::mac_address;
    if (title == "IP") return qv::UnitField::ip_address;
    if (title == "Firmware") return qv::UnitField::firmware;
    return qv::UnitField::status;
}

}  // namespace

RowColours row_colours(const wxColour& list_background) {
    // Hues for a step in progress (the system's selection colour), success and
    // failure; a fifth of the hue keeps the list's own text readable on top.
    return {mix(list_background, wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT), 0.2),
            mix(list_background, wxColour(0, 170, 60), 0.2), mix(list_background, wxColour(220, 30, 30), 0.2)};
}

// The order of the arguments does not matter. Equal colours give 1, black and white give 1.05 /
// 0.05 = 21; the added 0.05 also keeps the divisor above zero.
double contrast_ratio(const wxColour& a, const wxColour& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

RolloutControl::RolloutControl(wxFrame& frame, UnitListView& list, qv::Engine& engine)
    : frame_(frame), list_(list), engine_(engine) {
    const auto& columns = list_.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].title == "IP") ip_column_ = static_cast<int>(i);
        if (columns[i].title == "Status") status_column_ = static_cast<int>(i);
    }

    const RowColours colours = row_colours(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    running_attr_.SetBackgroundColour(colours.running);
    succeeded_attr_.SetBackgroundColour(colours.succeeded);
    failed_attr_.SetBackgroundColour(colours.failed);
    list_.set_row_style([this](const qv::UnitPtr& unit) { return row_style(unit); });

    strip_ = new SummaryStrip(&frame_, [this] {
        SummaryFigures f;
        f.units = list_.get_objects().size();
        f.selected = static_cast<std::size_t>(list_.GetSelectedItemCount());
        f.counts = engine_.tracker().counts(list_.get_objects());
        return f;
    });
    frame_.SetStatusBar(strip_);
    bind_list();
    fit_height();
}

RolloutControl::~RolloutControl() {
    // The frame outlives this object by a little while it is being destroyed.
    strip_->stop();
    list_.set_row_style({});
    list_.client_area()->Unbind(wxEVT_MOTION, &RolloutControl::on_list_motion, this);
    list_.client_area()->Unbind(wxEVT_LEFT_DCLICK, &RolloutControl::on_list_double_click, this);
    list_.Unbind(wxEVT_KEY_DOWN, &RolloutControl::on_list_key_down, this);
    list_.Unbind(wxEVT_LIST_COL_CLICK, &RolloutControl::on_column_click, this);
}

void RolloutControl::bind_list() {
    // Bound after the list's own handlers, so these run first.
    list_.client_area()->Bind(wxEVT_MOTION, &RolloutControl::on_list_motion, this);
    list_.client_area()->Bind(wxEVT_LEFT_DCLICK, &RolloutControl::on_list_double_click, this);
    list_.Bind(wxEVT_KEY_DOWN, &RolloutControl::on_list_key_down, this);
    list_.Bind(wxEVT_LIST_COL_CLICK, &RolloutControl::on_column_click, this);
}

void RolloutControl::fit_height() {
    // The fixed height of the window may not hold the fitted layout (fonts and
    // themes differ by platform); then the unit list would be squeezed below its
    // minimum. Grow to the fitted height instead.
    frame_.Layout();
    const int frame_extra = frame_.GetSize().GetHeight() - frame_.GetClientSize().GetHeight();
    const int needed = frame_.GetSizer()->CalcMin().GetHeight() + frame_extra;
    if (frame_.GetSize().GetHeight() < needed) frame_.SetSize(frame_.GetSize().GetWidth(), needed);
}

wxItemAttr* RolloutControl::row_style(const qv::UnitPtr& unit) {
    switch (engine_.tracker().state(unit)) {
        case qv::UnitJobState::running: return &running_attr_;
        case qv::UnitJobState::succeeded: return &succeeded_attr_;
        case qv::UnitJobState::failed: return &failed_attr_;
        default: return nullptr;
    }
}

void RolloutControl::update(const qv::UnitList& units) {
    if (units.empty()) return;
    ask_about_held(engine_.update(units), units.size());
}

void RolloutControl::ask_about_held(const qv::PreflightResult& check, std::size_t units_asked) {
    if (check.held.empty()) return;
    if (!check.can_queue_anyway()) {
        // Nothing the panels could fetch: only what is wrong, no choice.
        wxMessageDialog box(&frame_, wxString::FromUTF8(qv::preflight_message(check, units_asked)),
                            "Check Before Updating", wxOK | wxICON_ERROR);
        box.ShowModal();
        return;
    }
    wxMessageDialog box(&frame_, wxString::FromUTF8(qv::preflight_message(check, units_asked)),
                        "Check Before Updating", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    box.SetYesNoLabels("Queue Anyway", "Leave Out");
    if (box.ShowModal() != wxID_YES) return;
    engine_.queue_updates(check.held);
}

UnitDetails RolloutControl::details_of(const qv::UnitPtr& unit) const {
    const qv::RolloutTracker& tracker = engine_.tracker();
    UnitDetails d;
    const qv::UnitJobState state = tracker.state(unit);
    std::string last_job;
    if (const auto failed = tracker.failed_job(unit)) last_job = qv::job_title(qv::job_name(*failed));
    d.fields = {
        {"IP", unit->ip_address()},
        {"Host Name", unit->hostname()},
        {"MAC", unit->mac_address()},
        {"Firmware", unit->firmware()},
        {"Serial Number", unit->serial_number()},
        {"Time", qv::format_local(unit->last_update(), "%Y-%m-%d %H:%M:%S")},
        {"Status", unit->status()},
        {"Last Job", state_text(state) + (last_job.empty() ? std::string() : " (" + last_job + ")")},
    };
    for (const auto& record : tracker.history(unit)) d.history.emplace_back(time_with_millis(record.time), record.status);
    return d;
}

void RolloutControl::show_details(const qv::UnitPtr& unit) {
    if (!unit) return;
    UnitDetailsDialog dlg(&frame_, wxString::FromUTF8("Unit Details \u2013 " + unit->ip_address()), details_of(unit));
    dlg.ShowModal();
}

void RolloutControl::show_details_of_selection() {
    // The row right-clicked is focused and selected; else the first selected.
    const long focused = list_.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (focused >= 0 && list_.GetItemState(focused, wxLIST_STATE_SELECTED))
        return show_details(list_.get_objects()[static_cast<std::size_t>(focused)]);
    const auto selected = list_.get_selected_objects();
    if (!selected.empty()) show_details(selected.front());
}

void RolloutControl::select_failed() {
    if (list_.GetItemCount() > 0) list_.SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    long first = -1;
    for (const auto& unit : engine_.failed_units()) {
        const long row = list_.row_of(unit.get());
        if (row < 0) continue;
        list_.SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        if (first < 0 || row < first) first = row;
    }
    if (first >= 0) list_.EnsureVisible(first);
    strip_->refresh_now();
}

void RolloutControl::retry_failed() {
    const qv::PreflightResult updates = engine_.retry_failed();
    ask_about_held(updates, updates.ready.size() + updates.held.size());
    strip_->refresh_now();
}

void RolloutControl::cancel_queued() {
    engine_.cancel(list_.get_selected_objects());
    strip_->refresh_now();
}

void RolloutControl::export_results() {
    const std::string name = "Quorvel_Updater_results_" + qv::format_local(qv::local_now(), "%Y-%m-%d_%H%M%S") + ".csv";
    wxFileDialog dialog(&frame_, "Export Results", dialog_folder(), wxString::FromUTF8(name),
                        "CSV files (*.csv)|*.csv", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    folder_used(dialog.GetPath());
    std::filesystem::path file = qv::path_from_utf8(dialog.GetPath().utf8_string());
    if (!file.has_extension()) file += u8".csv";
    try {
        engine_.export_results(file);
    } catch (const std::exception& e) {
        wxMessageDialog box(&frame_, wxString::FromUTF8(std::string("The results could not be written.\n\n") + e.what()),
                            "Export Results", wxOK);
        box.ShowModal();
    }
}

wxString RolloutControl::dialog_folder() const {
    if (!last_folder_.empty() && wxFileName::DirExists(last_folder_)) return last_folder_;
    return wxStandardPaths::Get().GetDocumentsDir();
}

void RolloutControl::folder_used(const wxString& file) { last_folder_ = wxFileName(file).GetPath(); }

void RolloutControl::select_all() {
    if (list_.GetItemCount() > 0) list_.SetItemState(-1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    strip_->refresh_now();
}

void RolloutControl::sort_by_column(int column) {
    const auto& columns = list_.columns();
    if (column < 0 || column >= static_cast<int>(columns.size())) return;
    sort_ascending_ = column == sort_column_ ? !sort_ascending_ : true;
    sort_column_ = column;
    qv::UnitList units = list_.get_objects();
    const qv::UnitField field = field_of_column(columns[static_cast<std::size_t>(column)].title);
    if (field == qv::UnitField::status) {
        // By outcome first: "Unable to update firmware" belongs with the other
        // failures, not after "Success".
        qv::sort_units_by_status(units, sort_ascending_, [this](const qv::UnitPtr& unit) {
            switch (engine_.tracker().state(unit)) {
                case qv::UnitJobState::queued:
                case qv::UnitJobState::running: return qv::StatusGroup::running;
                case qv::UnitJobState::failed: return qv::StatusGroup::failed;
                case qv::UnitJobState::succeeded: return qv::StatusGroup::succeeded;
                default: return qv::StatusGroup::other;
            }
        });
    } else {
        qv::sort_units(units, field, sort_ascending_);
    }
    // The saved list keeps the order shown.
    engine_.reorder_units(units);
    list_.reorder_objects(std::move(units));
    list_.ShowSortIndicator(column, sort_ascending_);
}

void RolloutControl::on_list_motion(wxMouseEvent& event) {
    event.Skip();
    const auto [row, column] = list_.cell_at(event.GetPosition());
    // The Status column is too narrow for most failures: the whole text comes up
    // over the cell.
    wxString tip;
    if (row >= 0 && column == status_column_) tip = list_.cell_text(row, column);
    if (tip == tooltip_) return;
    tooltip_ = tip;
    if (tip.empty())
        list_.client_area()->UnsetToolTip();
    else
        list_.client_area()->SetToolTip(tip);
}

void RolloutControl::on_list_double_click(wxMouseEvent& event) {
    const auto [row, column] = list_.cell_at(event.GetPosition());
    // A double-click on an IP cell edits the address; on any other cell it opens
    // the unit's details (once the click has been dealt with).
    if (row < 0 || column < 0 || column == ip_column_) {
        event.Skip();
        return;
    }
    const qv::UnitPtr unit = list_.get_objects()[static_cast<std::size_t>(row)];
    frame_.CallAfter([this, unit] { show_details(unit); });
}

void RolloutControl::on_list_key_down(wxKeyEvent& event) {
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+A and plain typing pass on to the list.
    if (event.GetKeyCode() == 'A' && event.GetModifiers() == wxMOD_CONTROL) {
        select_all();
        return;
    }
    event.Skip();
}

void RolloutControl::on_column_click(wxListEvent& event) { sort_by_column(event.GetColumn()); }
