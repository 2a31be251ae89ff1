/*
 * Ties the job tracker to the main window, so that the state of each unit's job shows as row
 * colours, status bar figures, a details dialog and an exported CSV file. Jobs enter through
 * queue_all, which passes them to the tracker together with the window's ssh_queue; retry, cancel
 * and select then ask the tracker which units are concerned. Updates first go through a preflight
 * check, fed by what the bus receivers have heard so far. Those values are shared under
 * heard_mutex_. The object hands out callbacks that hold its own pointer, so the destructor must
 * withdraw them while the window still exists.
 */
#include "gui/main_window/rollout_control.h"

#include "gui/main_window/quorvel_updater.h"
#include "core/storage/results_export.h"
#include "gui/widgets/summary_strip.h"
#include "gui/dialogs/unit_details_dia.h"
#include "core/model/unit_order.h"

#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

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

RolloutControl::RolloutControl(Quorvel_Updater& window) : window_(window), tracker_(window.bus()) {
    // Columns are found by title because their positions come from the window's own column table.
    for (std::size_t i = 0; i < window_.columns.size(); ++i) {
        if (window_.columns[i].title == "IP") ip_column_ = static_cast<int>(i);
        if (window_.columns[i].title == "Status") status_column_ = static_cast<int>(i);
    }
    // A job's start and end change the row's colour: the row is redrawn through the
    // list display queue, like every row.
    tracker_.set_on_change([queue = &window_.main_list_queue_thread](const qv::UnitPtr& unit) {
        queue->put(qv::Job{std::string("refresh_obj"), unit});
    });
    connect_receivers();

    // The tints are worked out once, from the background at construction time, and row_style then
    // hands out pointers to these member attributes.
    const RowColours colours = row_colours(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    running_attr_.SetBackgroundColour(colours.running);
    succeeded_attr_.SetBackgroundColour(colours.succeeded);
    failed_attr_.SetBackgroundColour(colours.failed);
    window_.main_list->set_row_style([this](const qv::UnitPtr& unit) { return row_style(unit); });

    // The strip gets a callback, not figures, so each refresh counts the units in the list at that
    // moment. The callback uses this object, hence the stop call in the destructor.
    strip_ = new SummaryStrip(&window_, [this] {
        SummaryFigures f;
        f.units = window_.main_list->get_objects().size();
        f.selected = static_cast<std::size_t>(window_.main_list->GetSelectedItemCount());
        f.counts = tracker_.counts(window_.main_list->get_objects());
        return f;
    });
    window_.SetStatusBar(strip_);
    bind_list();
    // Runs last, because the status bar just set reduces the client area that fit_height measures.
    fit_height();
}

RolloutControl::~RolloutControl() {
    // The bus receivers were registered with a weak handle from life_, so it is ended before
    // anything they use is taken apart.
    life_.end();
    // The window outlives this object by a little while it is being destroyed.
    strip_->stop();
    UnitListView* list = window_.main_list;
    // The style callback captures this object and returns pointers to its attributes, so the list
    // must drop it before they are destroyed.
    list->set_row_style({});
    list->client_area()->Unbind(wxEVT_MOTION, &RolloutControl::on_list_motion, this);
    list->client_area()->Unbind(wxEVT_LEFT_DCLICK, &RolloutControl::on_list_double_click, this);
    list->Unbind(wxEVT_KEY_DOWN, &RolloutControl::on_list_key_down, this);
    list->Unbind(wxEVT_LIST_COL_CLICK, &RolloutControl::on_column_click, this);
}

// Collects the background facts for the preflight check. Each receiver stores its part under
// heard_mutex_, and preflight_input copies them out under the same lock.
void RolloutControl::connect_receivers() {
    qv::SignalBus& bus = window_.bus();
    bus.connect(qv::sig::server_status, life_.weak(), {"data"}, [this](const qv::Payload& p) {
        const auto& data = p.get<qv::TextMap>("data");
        auto it = data.find("server");
        if (it == data.end()) return;
        std::lock_guard lock(heard_mutex_);
        // A value other than these two leaves the flag as it was.
        if (it->second == "started") server_running_ = true;
        if (it->second == "stopped") server_running_ = false;
    });
    bus.connect(qv::sig::interface_update, life_.weak(), {"interface_list"}, [this](const qv::Payload& p) {
        // Copied before the lock is taken, so the lock is held only for the move. A new list
        // replaces the old one entirely.
        auto list = p.get<std::vector<qv::InterfaceConfig>>("interface_list");
        std::lock_guard lock(heard_mutex_);
        adapters_ = std::move(list);
    });
    bus.connect(qv::sig::firewall_update, life_.weak(), {"data"}, [this](const qv::Payload& p) {
        const auto& data = p.get<qv::FlagMap>("data");
        std::lock_guard lock(heard_mutex_);
        // An empty firewall_ means that nothing has been heard yet, which differs from a flag
        // being false. Updates are merged: a message with only one key leaves the other keys' last
        // values in place.
        if (!firewall_) firewall_.emplace();
        for (const auto& [key, value] : data) (*firewall_)[key] = value;
    });
}

void RolloutControl::bind_list() {
    UnitListView* list = window_.main_list;
    // Bound after the list's own handlers, so these run first.
    list->client_area()->Bind(wxEVT_MOTION, &RolloutControl::on_list_motion, this);
    list->client_area()->Bind(wxEVT_LEFT_DCLICK, &RolloutControl::on_list_double_click, this);
    list->Bind(wxEVT_KEY_DOWN, &RolloutControl::on_list_key_down, this);
    list->Bind(wxEVT_LIST_COL_CLICK, &RolloutControl::on_column_click, this);
}

void RolloutControl::fit_height() {
    // The fixed height of the window may not hold the fitted layout (fonts and
    // themes differ by platform); then the unit list would be squeezed below its
    // minimum. Grow to the fitted height instead.
    window_.Layout();
    // The difference covers borders, title and bars outside the client area. With a window 600
    // high, a client area 540 high and a layout needing 580, needed is 580 + 60 = 640 and the
    // window grows by 40. It is never shrunk, and its width is kept.
    const int frame_extra = window_.GetSize().GetHeight() - window_.GetClientSize().GetHeight();
    const int needed = window_.GetSizer()->CalcMin().GetHeight() + frame_extra;
    if (window_.GetSize().GetHeight() < needed) window_.SetSize(window_.GetSize().GetWidth(), needed);
}

// A null pointer leaves the row in the list's normal look; this covers queued and cancelled jobs
// as well as units without one.
wxItemAttr* RolloutControl::row_style(const qv::UnitPtr& unit) {
    switch (tracker_.state(unit)) {
        case qv::UnitJobState::running: return &running_attr_;
        case qv::UnitJobState::succeeded: return &succeeded_attr_;
        case qv::UnitJobState::failed: return &failed_attr_;
        default: return nullptr;
    }
}

void RolloutControl::status_changed(const qv::UnitPtr& unit) { tracker_.record_status(unit); }

std::size_t RolloutControl::queue_all(std::vector<qv::Job> jobs) {
    return tracker_.queue_all(window_.ssh_queue, std::move(jobs));
}

qv::PreflightInput RolloutControl::preflight_input() const {
    qv::PreflightInput in;
    const qv::Preferences& prefs = window_.prefs;
    const std::string folder = prefs.firmware_path(), name = prefs.firmware_filename();
    std::error_code ec;
    // The name's length is tested before 3 is subtracted from it, as a shorter name would wrap
    // around. The comparison is case-sensitive: "panel.kit" passes, "panel.KIT" does not. The
    // error code keeps an unreadable path from throwing.
    in.kit_chosen = !folder.empty() && fs::is_regular_file(fs::path(folder) / name, ec) && name.size() >= 3 &&
                    name.compare(name.size() - 3, 3, "kit") == 0;
    in.pc_address = window_.ip_choice_cmb->GetStringSelection().utf8_string();
    std::lock_guard lock(heard_mutex_);
    in.kit_served = server_running_;
    in.adapters = adapters_;
    in.firewall = firewall_;
    return in;
}

void RolloutControl::queue_updates(const qv::UnitList& units, const std::string& url) {
    if (units.empty()) return;
    const qv::PreflightResult check = qv::preflight_check(units, preflight_input());
    const auto updates = [&url](const qv::UnitList& of) {
        std::vector<qv::Job> jobs;
        jobs.reserve(of.size());
        for (const auto& unit : of) jobs.push_back(qv::Job{std::string("update_firmware"), unit, url});
        return jobs;
    };
    // Units that pass are queued before the question is asked, so they need not wait for the
    // user's answer. With 10 units and 2 held, 8 are queued at once and the dialog decides only
    // about the other 2.
    queue_all(updates(check.ready));
    if (check.held.empty()) return;
    wxMessageDialog box(&window_, wxString::FromUTF8(qv::preflight_message(check, units.size())),
                        "Check Before Updating", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    box.SetYesNoLabels("Queue Anyway", "Leave Out");
    if (box.ShowModal() != wxID_YES) return;
    queue_all(updates(check.held));
}

UnitDetails RolloutControl::details_of(const qv::UnitPtr& unit) const {
    UnitDetails d;
    const qv::UnitJobState state = tracker_.state(unit);
    // Stays empty unless the tracker holds a failed job, so the "Last Job" entry reads "Failed
    // (update_firmware)" in one case and plain "Succeeded" in another.
    std::string last_job;
    if (const auto failed = tracker_.failed_job(unit)) last_job = qv::job_name(*failed);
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
    for (const auto& record : tracker_.history(unit)) d.history.emplace_back(time_with_millis(record.time), record.status);
    return d;
}

void RolloutControl::show_details(const qv::UnitPtr& unit) {
    if (!unit) return;
    UnitDetailsDialog dlg(&window_, wxString::FromUTF8("Unit Details \u2013 " + unit->ip_address()), details_of(unit));
    dlg.ShowModal();
}

void RolloutControl::show_details_of_selection() {
    UnitListView* list = window_.main_list;
    // The row right-clicked is focused and selected; else the first selected.
    const long focused = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    // Focus alone is not enough, since a row can keep the focus after being deselected. The row
    // number doubles as the index into get_objects, a match that select_failed and the
    // double-click handler rely on too.
    if (focused >= 0 && list->GetItemState(focused, wxLIST_STATE_SELECTED))
        return show_details(list->get_objects()[static_cast<std::size_t>(focused)]);
    const auto selected = list->get_selected_objects();
    if (!selected.empty()) show_details(selected.front());
}

void RolloutControl::select_failed() {
    UnitListView* list = window_.main_list;
    const auto& units = list->get_objects();
    // Item -1 addresses every row, so the old selection is cleared first and only failed units end
    // up selected. If none has failed, nothing stays selected.
    if (list->GetItemCount() > 0) list->SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    long first = -1;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (tracker_.state(units[i]) != qv::UnitJobState::failed) continue;
        list->SetItemState(static_cast<long>(i), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        if (first < 0) first = static_cast<long>(i);
    }
    if (first >= 0) list->EnsureVisible(first);
    strip_->refresh_now();
}

// Splits the failed jobs by kind. Updates go back through send_firmware; other jobs are rebuilt
// from their name and unit alone, so a kind that needs further arguments would need a branch of
// its own.
void RolloutControl::retry_failed() {
    qv::UnitList updates;
    std::vector<qv::Job> others;
    for (const auto& unit : window_.main_list->get_objects()) {
        const auto job = tracker_.failed_job(unit);
        if (!job) continue;
        const std::string kind = qv::job_name(*job);
        if (kind == "update_firmware")
            updates.push_back(unit);  // with the URL as it would be built now: the port may have changed
        else
            others.push_back(qv::Job{kind, unit});
    }
    queue_all(std::move(others));
    if (!updates.empty()) window_.send_firmware(updates);
    strip_->refresh_now();
}

void RolloutControl::cancel_queued() {
    // Only the units that the tracker returns are marked, so a selected unit whose job was not
    // cancelled keeps its status text.
    for (const auto& unit : tracker_.cancel(window_.ssh_queue, window_.main_list->get_selected_objects())) {
        unit->set_status("Cancelled");
        window_.status_update(unit);
    }
    strip_->refresh_now();
}

// Rows follow the list's current order. The time is the tracker's last recorded change, or the
// unit's own last update if the tracker has none.
std::vector<qv::ResultRow> RolloutControl::result_rows() const {
    std::vector<qv::ResultRow> rows;
    for (const auto& u : window_.main_list->get_objects())
        rows.push_back({u->ip_address(), u->hostname(), u->mac_address(), u->firmware(), u->status(),
                        tracker_.last_change(u).value_or(u->last_update())});
    return rows;
}

void RolloutControl::export_results() {
    // The time is written without colons, which Windows does not allow in file names.
    const std::string name = "Quorvel_Updater_results_" + qv::format_local(qv::local_now(), "%Y-%m-%d_%H%M%S") + ".csv";
    wxFileDialog dialog(&window_, "Export Results", wxString::FromUTF8(window_.storage_path.string()),
                        wxString::FromUTF8(name), "CSV files (*.csv)|*.csv", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    fs::path file(dialog.GetPath().utf8_string());
    // "results" becomes "results.csv", while a name with another extension, such as "results.txt",
    // is kept.
    if (!file.has_extension()) file += ".csv";
    const auto rows = result_rows();
    try {
        qv::write_results(file, rows);
    } catch (const std::exception& e) {
        // A failed write ends here, so the log line below appears only after the file has been
        // written.
        window_.show_message(wxString::FromUTF8(std::string("The results could not be written.\n\n") + e.what()),
                             "Export Results");
        return;
    }
    window_.log_line("Results of " + std::to_string(rows.size()) + " units exported to " + file.string());
}

void RolloutControl::select_all() {
    UnitListView* list = window_.main_list;
    if (list->GetItemCount() > 0) list->SetItemState(-1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    strip_->refresh_now();
}

void RolloutControl::sort_by_column(int column) {
    if (column < 0 || column >= static_cast<int>(window_.columns.size())) return;
    // A second click on the same column reverses the order, and a different column starts
    // ascending: clicking 2, 2, 0 after sorting by another column gives ascending, descending,
    // ascending.
    sort_ascending_ = column == sort_column_ ? !sort_ascending_ : true;
    sort_column_ = column;
    // Sorts a copy and hands the finished order to the list in one step.
    qv::UnitList units = window_.main_list->get_objects();
    qv::sort_units(units, field_of_column(window_.columns[static_cast<std::size_t>(column)].title), sort_ascending_);
    window_.main_list->reorder_objects(std::move(units));
    window_.main_list->ShowSortIndicator(column, sort_ascending_);
}

void RolloutControl::identify_kit(const fs::path& kit) {
    // The callback captures the queue, not this object, and touches no widget: the line travels as
    // a "server_status" job with a "log" entry.
    kit_identifier_.identify(kit, [queue = &window_.main_list_queue_thread](const std::string& line) {
        queue->put(qv::Job{std::string("server_status"), qv::TextMap{{"log", line}}});
    });
}

void RolloutControl::on_list_motion(wxMouseEvent& event) {
    // Skipped first, so the list's own mouse handling goes on whichever way this method returns.
    event.Skip();
    UnitListView* list = window_.main_list;
    const auto [row, column] = list->cell_at(event.GetPosition());
    // The Status column is too narrow for most failures: the whole text comes up
    // over the cell.
    wxString tip;
    if (row >= 0 && column == status_column_) tip = list->cell_text(row, column);
    // Motion events arrive in quick succession; the tooltip is set only when its text changes, not
    // on each movement.
    if (tip == tooltip_) return;
    tooltip_ = tip;
    if (tip.empty())
        list->client_area()->UnsetToolTip();
    else
        list->client_area()->SetToolTip(tip);
}

void RolloutControl::on_list_double_click(wxMouseEvent& event) {
    UnitListView* list = window_.main_list;
    const auto [row, column] = list->cell_at(event.GetPosition());
    // A double-click on an IP cell edits the address; on any other cell it opens
    // the unit's details (once the click has been dealt with).
    if (row < 0 || column < 0 || column == ip_column_) {
        event.Skip();
        return;
    }
    const qv::UnitPtr unit = list->get_objects()[static_cast<std::size_t>(row)];
    // The unit is captured rather than the row number, because the list may be reordered before
    // the deferred call runs. The event is not skipped, so handlers bound earlier do not see this
    // double-click.
    window_.CallAfter([this, unit] { show_details(unit); });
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
