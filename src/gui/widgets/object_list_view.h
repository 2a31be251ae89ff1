// A report-style list bound to a sequence of records through column definitions.
//
// The list control runs in virtual mode: rows are drawn from the records on demand,
// so a list of 10,000 units costs nothing until rows are on screen. An index from
// record to row keeps redrawing one record's row independent of the list's length.
// The rows are the records themselves (shared pointers), not copies: a redraw
// re-reads the record's current fields.
//
// Threading: GUI thread only, like every widget.
#pragma once

#include "core/model/datastore.h"

#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#ifdef __WXMSW__
#include <wx/msw/wrapcctl.h>
#endif

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

template <class Record>
class ObjectListView : public wxListCtrl {
public:
    using RecordPtr = std::shared_ptr<Record>;
    using Value = std::variant<std::string, qv::LocalDateTime>;

    struct Column {
        wxString title;
        wxListColumnFormat align = wxLIST_FORMAT_LEFT;
        int width = wxLIST_AUTOSIZE;
        std::function<Value(const Record&)> value;
        std::string date_format;                              // for date-time values
        std::function<void(Record&, const std::string&)> set;  // only editable columns have one
        bool editable() const { return static_cast<bool>(set); }
    };

    explicit ObjectListView(wxWindow* parent, wxWindowID id = wxID_ANY, long style = wxLC_REPORT | wxSUNKEN_BORDER)
        : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, style | wxLC_REPORT | wxLC_VIRTUAL) {
        area_ = find_client_area();
        empty_text_ = new wxStaticText(client_area(), wxID_ANY, wxString());
        empty_text_->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        empty_text_->SetBackgroundColour(GetBackgroundColour());
        client_area()->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
            place_empty_text();
            // The native list lays its header out after this event: measured again then.
            CallAfter([this] { place_empty_text(); });
            e.Skip();
        });
        client_area()->Bind(wxEVT_LEFT_DCLICK, &ObjectListView::on_double_click, this);
        update_empty_text();
    }

    ~ObjectListView() override {
        if (editor_) editor_->Unbind(wxEVT_KILL_FOCUS, &ObjectListView::on_editor_focus_lost, this);
    }

    // Column widths are given in device-independent pixels: at 150 % scaling a column
    // of 120 is 180 pixels wide, as its text is.
    void set_columns(std::vector<Column> columns) {
        ClearAll();
        columns_ = std::move(columns);
        for (std::size_t i = 0; i < columns_.size(); ++i)
            InsertColumn(static_cast<long>(i), columns_[i].title, columns_[i].align,
                         columns_[i].width > 0 ? FromDIP(columns_[i].width) : columns_[i].width);
        SetItemCount(static_cast<long>(rows_.size()));
        place_empty_text();
    }

    // The column that takes the width the list gains (and gives it back), down to
    // `min_width` (device-independent pixels): in a list too narrow for every column
    // it stays in view, narrower, rather than behind a scroll bar; -1 for none. The
    // others keep the widths they were given or dragged to.
    void set_stretch_column(int column, int min_width = 100) {
        stretch_column_ = column;
        stretch_min_ = FromDIP(min_width);
        if (!stretch_bound_) {
            stretch_bound_ = true;
            client_area()->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
                e.Skip();
                CallAfter([this] { stretch(); });
            });
            Bind(wxEVT_LIST_COL_END_DRAG, [this](wxListEvent& e) {
                e.Skip();
                CallAfter([this] { stretch(); });
            });
        }
        stretch();
    }
    int stretch_column() const { return stretch_column_; }

    // Gives the stretching column what the other columns leave of the list's width.
    void stretch() {
        if (stretch_column_ < 0 || stretch_column_ >= GetColumnCount()) return;
        int others = 0;
        for (int i = 0; i < GetColumnCount(); ++i)
            if (i != stretch_column_) others += GetColumnWidth(i);
        const int room = rows_width() - others;
        const int width = std::max(stretch_min_, room);
        if (GetColumnWidth(stretch_column_) != width) SetColumnWidth(stretch_column_, width);
    }

    // The width the rows can take without a horizontal scroll bar.
    int rows_width() const {
#ifdef __WXMSW__
        return GetClientSize().x;
#else
        return client_area()->GetClientSize().x;
#endif
    }

    // Where the empty-list text stands, in the coordinates of client_area(): below the
    // column header, centred.
    wxRect empty_list_msg_rect() const { return empty_text_->GetRect(); }
    // The height of the column header inside client_area(): the native list draws its
    // header inside the window that shows the rows, the generic one above it.
    int header_height_in_area() const {
#ifdef __WXMSW__
        const HWND header = ListView_GetHeader(GetHWND());
        RECT r;
        if (header && ::GetWindowRect(header, &r)) return r.bottom - r.top;
#endif
        return 0;
    }
    const std::vector<Column>& columns() const { return columns_; }

    void set_empty_list_msg(const wxString& text) {
        empty_text_->SetLabel(text);
        place_empty_text();
        update_empty_text();
    }
    // Whether the empty-list text is shown now.
    bool empty_list_msg_shown() const { return empty_text_->IsShown(); }
    wxString empty_list_msg() const { return empty_text_->GetLabel(); }

    void add_object(RecordPtr record) { add_objects({std::move(record)}); }

    void add_objects(const std::vector<RecordPtr>& records) {
        rows_.reserve(rows_.size() + records.size());
        for (const auto& r : records) {
            index_.emplace(r.get(), static_cast<long>(rows_.size()));
            rows_.push_back(r);
        }
        ++generation_;
        SetItemCount(static_cast<long>(rows_.size()));
        update_empty_text();
        Refresh();
    }

    // Removes every row whose record is among `records`.
    void remove_objects(const std::vector<RecordPtr>& records) {
        std::unordered_set<const Record*> gone;
        for (const auto& r : records) gone.insert(r.get());
        std::vector<RecordPtr> kept;
        kept.reserve(rows_.size());
        for (auto& r : rows_)
            if (!gone.count(r.get())) kept.push_back(std::move(r));
        replace_rows(std::move(kept));
    }

    void remove_all() { replace_rows({}); }

    // Every record, in list order.
    const std::vector<RecordPtr>& get_objects() const { return rows_; }

    // Changes whenever rows are added or removed or an edit is written into a
    // record, so that an index built from the records knows when it is stale.
    std::uint64_t generation() const { return generation_; }

    // The records of the selected rows, in list order.
    std::vector<RecordPtr> get_selected_objects() const {
        std::vector<RecordPtr> out;
        for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
             row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
            if (row < static_cast<long>(rows_.size())) out.push_back(rows_[static_cast<std::size_t>(row)]);
        return out;
    }

    // The row of a record, or -1 when it is not listed.
    long row_of(const Record* record) const {
        auto it = index_.find(record);
        return it == index_.end() ? -1 : it->second;
    }

    // Redraws the record's row from its current fields; a record that is no longer
    // listed changes nothing.
    void refresh_object(const RecordPtr& record) {
        const long row = row_of(record.get());
        if (row >= 0) RefreshItem(row);
    }

    // The text of one cell, as drawn.
    wxString cell_text(long row, long column) const {
        if (row < 0 || row >= static_cast<long>(rows_.size()) || column < 0 ||
            column >= static_cast<long>(columns_.size()))
            return wxString();
        const Column& c = columns_[static_cast<std::size_t>(column)];
        if (!c.value) return wxString();
        const Value v = c.value(*rows_[static_cast<std::size_t>(row)]);
        if (const auto* text = std::get_if<std::string>(&v)) return wxString::FromUTF8(*text);
        return wxString::FromUTF8(qv::format_local(std::get<qv::LocalDateTime>(v), c.date_format.c_str()));
    }

    // A cell's rectangle in the coordinates of client_area() (the list reports it in
    // its own, which the generic list offsets by the header).
    bool cell_rect(long row, long column, wxRect& rect) const {
        if (!GetSubItemRect(row, column, rect)) return false;
        rect.SetPosition(client_area()->ScreenToClient(ClientToScreen(rect.GetPosition())));
        return true;
    }

    // The row and column under a point of client_area(); -1 for none.
    std::pair<long, long> cell_at(const wxPoint& point) const {
        int flags = 0;
        const long row = HitTest(point, flags);
        if (row < 0 || !(flags & wxLIST_HITTEST_ONITEM)) return {-1, -1};
        for (long col = 0; col < static_cast<long>(columns_.size()); ++col) {
            wxRect rect;
            if (cell_rect(row, col, rect) && point.x >= rect.GetLeft() && point.x <= rect.GetRight())
                return {row, col};
        }
        return {row, -1};
    }

    // Opens the in-place editor on a cell; only editable columns open one.
    bool begin_edit(long row, long column) {
        if (row < 0 || row >= static_cast<long>(rows_.size()) || column < 0 ||
            column >= static_cast<long>(columns_.size()) || !columns_[static_cast<std::size_t>(column)].editable())
            return false;
        finish_edit(true);
        EnsureVisible(row);
        wxRect rect;
        if (!cell_rect(row, column, rect)) return false;
        editing_ = rows_[static_cast<std::size_t>(row)];
        editing_column_ = column;
        editor_ = new wxTextCtrl(client_area(), wxID_ANY, cell_text(row, column), rect.GetPosition(), rect.GetSize(),
                                 wxTE_PROCESS_ENTER);
        editor_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { finish_edit(true); });
        editor_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
            if (e.GetKeyCode() == WXK_ESCAPE)
                finish_edit(false);
            else
                e.Skip();
        });
        editor_->Bind(wxEVT_KILL_FOCUS, &ObjectListView::on_editor_focus_lost, this);
        editor_->SetFocus();
        editor_->SelectAll();
        return true;
    }

    wxTextCtrl* editor() const { return editor_; }

    // The window that shows the rows (and receives their mouse events): the generic
    // list draws them in a child window of its own, the native one in itself.
    wxWindow* client_area() const { return area_; }

    // Ends an edit in progress: a commit writes the text into the record and redraws
    // its row; otherwise the record is left as it was.
    void finish_edit(bool commit) {
        if (!editor_) return;
        wxTextCtrl* editor = editor_;
        editor_ = nullptr;
        editor->Unbind(wxEVT_KILL_FOCUS, &ObjectListView::on_editor_focus_lost, this);
        const RecordPtr record = std::move(editing_);
        editing_.reset();
        if (commit && record) {
            columns_[static_cast<std::size_t>(editing_column_)].set(*record, editor->GetValue().utf8_string());
            ++generation_;
            refresh_object(record);
        }
        editor->Hide();
        // The editor may be ending inside one of its own handlers: destroy it later.
        CallAfter([editor] { editor->Destroy(); });
    }

    // Puts the rows in the order of `records`, the same records reordered (a sort).
    // The selection and the focus follow their records, not their row numbers.
    void reorder_objects(std::vector<RecordPtr> records) {
        finish_edit(true);
        std::unordered_set<const Record*> selected;
        for (const auto& r : get_selected_objects()) selected.insert(r.get());
        const long focused_row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
        const Record* focused =
            focused_row >= 0 && focused_row < static_cast<long>(rows_.size()) ? rows_[focused_row].get() : nullptr;
        if (GetItemCount() > 0) SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        rows_ = std::move(records);
        index_.clear();
        index_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].get(), static_cast<long>(i));
        ++generation_;
        SetItemCount(static_cast<long>(rows_.size()));
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const Record* r = rows_[i].get();
            long state = selected.count(r) ? wxLIST_STATE_SELECTED : 0;
            if (r == focused) state |= wxLIST_STATE_FOCUSED;
            if (state) SetItemState(static_cast<long>(i), state, state);
        }
        update_empty_text();
        Refresh();
    }

    // The colours of a record's row; none gives the list's own. The attribute must
    // outlive the list's next redraw (the list keeps the pointer while it paints).
    void set_row_style(std::function<wxItemAttr*(const RecordPtr&)> style) {
        row_style_ = std::move(style);
        Refresh();
    }

protected:
    wxString OnGetItemText(long item, long column) const override { return cell_text(item, column); }

    wxItemAttr* OnGetItemAttr(long item) const override {
        if (!row_style_ || item < 0 || item >= static_cast<long>(rows_.size())) return nullptr;
        return row_style_(rows_[static_cast<std::size_t>(item)]);
    }

private:
    wxWindow* find_client_area() {
#ifdef __WXMSW__
        return this;
#else
        wxWindow* first = nullptr;
        for (wxWindow* child : GetChildren()) {
            if (static_cast<const void*>(child) == static_cast<const void*>(m_mainWin)) return child;
            if (!first) first = child;
        }
        return first ? first : this;
#endif
    }

    void replace_rows(std::vector<RecordPtr> rows) {
        finish_edit(false);
        // Selection marks belong to row numbers; the rows are about to change.
        if (GetItemCount() > 0) SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        rows_ = std::move(rows);
        index_.clear();
        index_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].get(), static_cast<long>(i));
        ++generation_;
        SetItemCount(static_cast<long>(rows_.size()));
        update_empty_text();
        Refresh();
    }

    void update_empty_text() { empty_text_->Show(rows_.empty() && !empty_text_->GetLabel().empty()); }

    void place_empty_text() {
        const wxSize area = client_area()->GetClientSize();
        const wxSize best = empty_text_->GetBestSize();
        empty_text_->SetSize(std::max(0, (area.x - best.x) / 2), header_height_in_area() + FromDIP(10), best.x,
                             best.y);
    }

    void on_double_click(wxMouseEvent& event) {
        const auto [row, column] = cell_at(event.GetPosition());
        if (!begin_edit(row, column)) event.Skip();
    }

    void on_editor_focus_lost(wxFocusEvent& event) {
        event.Skip();
        finish_edit(true);
    }

    std::vector<Column> columns_;
    std::vector<RecordPtr> rows_;
    std::unordered_map<const Record*, long> index_;
    wxWindow* area_ = nullptr;
    wxStaticText* empty_text_ = nullptr;
    wxTextCtrl* editor_ = nullptr;
    RecordPtr editing_;
    long editing_column_ = -1;
    std::uint64_t generation_ = 0;
    std::function<wxItemAttr*(const RecordPtr&)> row_style_;
    int stretch_column_ = -1, stretch_min_ = 0;
    bool stretch_bound_ = false;
};
