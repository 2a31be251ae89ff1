// The object list view on its own: rows bound to records, selection, row redraws,
// the empty-list text and in-place editing.
#include "support/gui_test_support.h"

#include "gui/widgets/object_list_view.h"

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// Brace initialisation in add() fills the fields by position, so their order matters.
struct Room {
    std::string name;
    std::string ip;
    qv::LocalDateTime seen{};
};
using RoomPtr = std::shared_ptr<Room>;
using RoomList = ObjectListView<Room>;

class ObjectListViewTest : public ::testing::Test {
protected:
    // The list is a child of the frame, so both are plain pointers owned by wxWidgets. The frame
    // is shown and laid out before a test body runs, because the cell rectangles and the pointer
    // test need real geometry.
    void SetUp() override {
        frame_ = new wxFrame(nullptr, wxID_ANY, "list", wxDefaultPosition, wxSize(600, 400));
        list_ = new RoomList(frame_);
        // The last entry of each column is its setter. It is empty for Name and Seen, which makes
        // those cells read-only, while the IP setter writes the typed text into the record. The
        // tests address these columns by position: 0, 1 and 2.
        list_->set_columns({
            {"Name", wxLIST_FORMAT_LEFT, 150, [](const Room& r) -> RoomList::Value { return r.name; }, "", {}},
            {"IP", wxLIST_FORMAT_RIGHT, 150, [](const Room& r) -> RoomList::Value { return r.ip; }, "",
             [](Room& r, const std::string& text) { r.ip = text; }},
            {"Seen", wxLIST_FORMAT_RIGHT, 150, [](const Room& r) -> RoomList::Value { return r.seen; }, "%I:%M:%S%p",
             {}},
        });
        list_->set_empty_list_msg("Nothing here");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list_, 1, wxEXPAND);
        frame_->SetSizer(sizer);
        frame_->Show();
        frame_->Layout();
        guitest::pump_for(50ms);
    }
    void TearDown() override {
        // Destroying a top-level window only schedules its deletion. The idle pass carries it out
        // now, so the frame and its list are gone before the next test builds its own.
        frame_->Destroy();
        wxTheApp->ProcessIdle();
    }

    std::vector<RoomPtr> add(int n) {
        std::vector<RoomPtr> rooms;
        for (int i = 0; i < n; ++i)
            rooms.push_back(std::make_shared<Room>(Room{"room " + std::to_string(i), "10.0.0." + std::to_string(i), {}}));
        list_->add_objects(rooms);
        return rooms;
    }

    // A double-click in the middle of a cell, as the list's client area receives it.
    void double_click(long row, long col) {
        wxRect rect;
        ASSERT_TRUE(list_->cell_rect(row, col, rect));
        wxMouseEvent ev(wxEVT_LEFT_DCLICK);
        // The rectangle is used as client-area coordinates, without conversion. ProcessEvent
        // handles the click before it returns, so callers can look at editor() straight away.
        ev.SetPosition(rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));
        ev.SetEventObject(list_->client_area());
        list_->client_area()->GetEventHandler()->ProcessEvent(ev);
    }

    wxFrame* frame_ = nullptr;
    RoomList* list_ = nullptr;
};

TEST_F(ObjectListViewTest, RowsAreTheRecordsThroughTheColumns) {
    EXPECT_TRUE(list_->empty_list_msg_shown());
    EXPECT_EQ(list_->empty_list_msg(), "Nothing here");
    auto rooms = add(3);
    // The time is set after the row was added and no redraw is asked for, yet the cell must show
    // it. In the 12-hour format 14:05:09 reads 02:05:09PM.
    rooms[1]->seen = qv::from_iso("2026-01-02T14:05:09.000000");
    EXPECT_FALSE(list_->empty_list_msg_shown());
    EXPECT_EQ(list_->GetItemCount(), 3);
    EXPECT_EQ(list_->GetItemText(1, 0), "room 1");
    EXPECT_EQ(list_->GetItemText(1, 1), "10.0.0.1");
    EXPECT_EQ(list_->GetItemText(1, 2), "02:05:09PM");
    EXPECT_EQ(list_->get_objects(), rooms);

    // A redraw re-reads the record itself.
    rooms[2]->name = "renamed";
    list_->refresh_object(rooms[2]);
    EXPECT_EQ(list_->GetItemText(2, 0), "renamed");
    // A record that is not listed changes nothing.
    list_->refresh_object(std::make_shared<Room>());
    EXPECT_EQ(list_->GetItemCount(), 3);
}

TEST_F(ObjectListViewTest, SelectionAndRemoval) {
    auto rooms = add(6);
    // Rows are selected in the order 4, 1, 3, so the expected 1, 3, 4 can't come from the order of
    // selection.
    for (long r : {4L, 1L, 3L}) list_->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    const auto selected = list_->get_selected_objects();
    EXPECT_EQ(selected, (std::vector<RoomPtr>{rooms[1], rooms[3], rooms[4]})) << "in list order";

    list_->remove_objects(selected);
    EXPECT_EQ(list_->get_objects(), (std::vector<RoomPtr>{rooms[0], rooms[2], rooms[5]}));
    EXPECT_TRUE(list_->get_selected_objects().empty()) << "no row inherits a removed row's selection";
    // Records 0, 2 and 5 now sit in rows 0, 1 and 2, so the lookup from record to row has to be
    // renumbered after a removal.
    for (long r = 0; r < 3; ++r) EXPECT_EQ(list_->row_of(list_->get_objects()[r].get()), r);
    EXPECT_EQ(list_->row_of(rooms[1].get()), -1);
    EXPECT_EQ(list_->GetItemText(1, 0), "room 2");

    list_->remove_all();
    EXPECT_EQ(list_->GetItemCount(), 0);
    EXPECT_TRUE(list_->empty_list_msg_shown());
}

TEST_F(ObjectListViewTest, DoubleClickEditsOnlyEditableCells) {
    auto rooms = add(3);
    guitest::pump_for(50ms);
    for (long col : {0L, 2L}) {
        double_click(1, col);
        EXPECT_EQ(list_->editor(), nullptr) << "column " << col << " is not editable";
    }
    double_click(1, 1);
    ASSERT_NE(list_->editor(), nullptr);
    EXPECT_EQ(list_->editor()->GetValue(), "10.0.0.1");
    list_->editor()->SetValue("192.168.5.5");
    // Enter is sent to the editor as an event and handled at once, so the record and the cell are
    // checked without pumping.
    wxCommandEvent enter(wxEVT_TEXT_ENTER, list_->editor()->GetId());
    enter.SetEventObject(list_->editor());
    list_->editor()->GetEventHandler()->ProcessEvent(enter);
    EXPECT_EQ(list_->editor(), nullptr);
    EXPECT_EQ(rooms[1]->ip, "192.168.5.5") << "the edit is written into the record";
    EXPECT_EQ(list_->GetItemText(1, 1), "192.168.5.5");
    guitest::pump_for(20ms);

    // Escape leaves the record as it was.
    double_click(0, 1);
    ASSERT_NE(list_->editor(), nullptr);
    list_->editor()->SetValue("typed");
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    esc.SetEventObject(list_->editor());
    list_->editor()->GetEventHandler()->ProcessEvent(esc);
    EXPECT_EQ(list_->editor(), nullptr);
    EXPECT_EQ(rooms[0]->ip, "10.0.0.0");
    guitest::pump_for(20ms);
}

TEST_F(ObjectListViewTest, RealDoubleClickOpensTheEditor) {
    add(2);
    frame_->Raise();
    guitest::pump_for(100ms);
    wxRect rect;
    // Unlike double_click(), this test uses real pointer input, so it needs screen coordinates and
    // has to wait for the event to arrive.
    ASSERT_TRUE(list_->GetSubItemRect(1, 1, rect));
    // The list reports cells in its own coordinates.
    const wxPoint centre = list_->ClientToScreen(rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));
    wxUIActionSimulator sim;
    sim.MouseMove(centre);
    guitest::pump_for(50ms);
    sim.MouseDblClick();
    ASSERT_TRUE(guitest::pump_until([&] { return list_->editor() != nullptr; }, 3s))
        << "a double-click of the pointer on the IP cell opens the editor";
    EXPECT_EQ(list_->editor()->GetValue(), "10.0.0.1") << "on the row under the pointer";
    wxRect placed = list_->editor()->GetRect();
    wxRect cell;
    ASSERT_TRUE(list_->cell_rect(1, 1, cell));
    // The editor's position is relative to its parent, so it has to match cell_rect(), not the
    // rectangle used for the pointer.
    EXPECT_EQ(placed.GetPosition(), cell.GetPosition()) << "over the cell";
}

TEST_F(ObjectListViewTest, TenThousandRowsKeepRowIndexAndRedraw) {
    auto rooms = add(10000);
    EXPECT_EQ(list_->GetItemCount(), 10000);
    EXPECT_EQ(list_->row_of(rooms[9999].get()), 9999);
    rooms[9999]->name = "last";
    list_->refresh_object(rooms[9999]);
    EXPECT_EQ(list_->GetItemText(9999, 0), "last");
    // Removing the first row shifts the 9999 rows after it, so the last record moves from row 9999
    // to 9998.
    list_->remove_objects({rooms[0]});
    EXPECT_EQ(list_->row_of(rooms[9999].get()), 9998);
    EXPECT_EQ(list_->GetItemText(9998, 0), "last");
}

}  // namespace
