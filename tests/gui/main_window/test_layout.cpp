// The main window's layout on the screen it opens on: the first start's size inside the
// work area, every column and the whole summary strip readable, the Status column
// taking the width the window gains, the sash between the list and the log box, the
// layout kept between two lifetimes of the window, the empty-list text below the
// column header, and a readable server status. The suite runs once per screen size
// (tests/CMakeLists.txt starts it on 1366x768 and 1024x768 displays); screenshots go
// to build/test-artifacts/.
#include "gui/main_window/main_window_fixture.h"

#include "gui/main_window/rollout_control.h"
#include "gui/widgets/summary_strip.h"
#include "support/screen_grab.h"

#include <wx/display.h>
#include <wx/splitter.h>
#include <wx/textctrl.h>

#include <fstream>
#include <map>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LayoutTest : public MainWindowTest {
protected:
    // The units as a finished rollout leaves them: the widest texts each column shows.
    void save_full_units(int count) {
        std::vector<std::string> ips;
        for (int i = 0; i < count; ++i) ips.push_back("192.168.100." + std::to_string(200 + i));
        save_units(ips, [](qv::Preferences& p) {
            for (auto& u : p.main_list()) {
                u->set_mac_address("DE:AD:BE:EF:00:5A");
                u->set_firmware("v12.44.150");
            }
        });
    }
    void set_statuses(const std::string& status) {
        for (const auto& u : window_->unit_list().get_objects()) {
            u->set_status(status);
            u->set_last_update(qv::local_now());
            bus().send("Status Update", {{"data", u}});
        }
        settle();
    }

    static wxRect work_area(wxWindow& w) { return wxDisplay(&w).GetClientArea(); }

    // Waits until the window manager has shown the window at its size (it maps the
    // window small first, then gives it its size).
    static bool on_screen(Quorvel_Updater& w) {
        return guitest::pump_until(
            [&] {
                return w.IsShownOnScreen() && w.GetSize().GetHeight() >= w.GetMinSize().GetHeight() &&
                       w.unit_list().rows_width() > 0;
            },
            10s);
    }

    // Waits until the window has the size it asked for and its layout followed.
    void settled_at(Quorvel_Updater& w, const wxSize& size) {
        guitest::pump_until([&] { return w.GetSize() == size; }, 5s);
        w.Layout();
        guitest::pump_for(100ms);
    }

    void screenshot(Quorvel_Updater& w, const std::string& name) {
        w.Raise();
        w.Update();
        guitest::pump_for(200ms);
        const wxRect r = w.GetScreenRect().Intersect(wxDisplay(&w).GetGeometry());
        auto rgb = grab_screen_rgb(r.GetX(), r.GetY(), r.GetWidth(), r.GetHeight());
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(r.GetWidth()) * r.GetHeight() * 3);
        wxImage shot(r.GetWidth(), r.GetHeight(), false);
        std::copy(rgb.begin(), rgb.end(), shot.GetData());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        const fs::path dir = fs::path(QV_BUILD_DIR) / "test-artifacts";
        fs::create_directories(dir);
        const wxSize screen = wxDisplay(&w).GetGeometry().GetSize();
        const std::string file = name + "_gtk_" + std::to_string(screen.x) + "x" + std::to_string(screen.y) + ".png";
        EXPECT_TRUE(shot.SaveFile(wxString((dir / file).string()), wxBITMAP_TYPE_PNG));
    }

    // Every column's title and cells, and every field of the strip, fit their width.
    void expect_texts_whole(Quorvel_Updater& w) {
        auto& list = w.unit_list();
        // The list's own margins around a cell's text (the generic list: 4 each side).
        const int margin = 8;
        for (int col = 0; col < list.GetColumnCount(); ++col) {
            const int width = list.GetColumnWidth(col);
            int widest = list.GetTextExtent(list.columns()[static_cast<std::size_t>(col)].title).x;
            for (long row = 0; row < list.GetItemCount(); ++row)
                widest = std::max(widest, list.GetTextExtent(list.cell_text(row, col)).x);
            EXPECT_LE(widest + margin, width) << "column " << list.columns()[col].title.utf8_string();
        }
        int columns = 0;
        for (int col = 0; col < list.GetColumnCount(); ++col) columns += list.GetColumnWidth(col);
        EXPECT_LE(columns, list.rows_width()) << "a column lies behind a horizontal scroll bar";
    // Status at the first start is at least as wide as it always was.
    EXPECT_GE(list.GetColumnWidth(4), 220);

        SummaryStrip* strip = w.rollout().strip();
        strip->refresh_now();
        for (int field = 0; field < strip->GetFieldsCount(); ++field) {
            const wxString text = strip->GetStatusText(field);
            wxRect rect;
            ASSERT_TRUE(strip->GetFieldRect(field, rect));
            EXPECT_LE(strip->GetTextExtent(text).x + 4, rect.GetWidth()) << "strip field \"" << text.utf8_string() << "\"";
            EXPECT_LE(rect.GetRight(), strip->GetClientSize().x) << "strip field \"" << text.utf8_string() << "\"";
        }
    }
};

TEST_F(LayoutTest, FirstStartFitsTheWorkAreaAndEveryTextIsWhole) {
    save_full_units(12);
    auto& w = open_window();
    set_statuses("Unable to update firmware");
    ASSERT_TRUE(on_screen(w));
    const wxRect work = work_area(w);
    SCOPED_TRACE("work area " + std::to_string(work.GetWidth()) + "x" + std::to_string(work.GetHeight()));
    EXPECT_TRUE(work.Contains(w.GetRect())) << "window " << w.GetRect().GetWidth() << "x" << w.GetRect().GetHeight()
                                            << " at " << w.GetRect().GetX() << "," << w.GetRect().GetY();
    EXPECT_GE(w.GetSize().GetHeight(), w.GetMinSize().GetHeight());
    // A list that shows rows, over a log box that shows lines.
    EXPECT_GE(w.unit_list().GetSize().GetHeight(), QuorvelUpdaterFrame::list_min_height);
    EXPECT_GE(w.logs_txt->GetSize().GetHeight(), QuorvelUpdaterFrame::log_min_height - 40);
    EXPECT_GE(w.log_height(), QuorvelUpdaterFrame::log_first_height - 2);
    expect_texts_whole(w);

    // The strip while an update runs: the progress text and the gauge.
    w.rollout().strip()->refresh_now();
    screenshot(w, "layout_first_start");
}

TEST_F(LayoutTest, TheStatusColumnTakesTheWidthTheWindowGains) {
    save_full_units(3);
    auto& w = open_window();
    ASSERT_TRUE(on_screen(w));
    auto& list = w.unit_list();
    auto widths = [&] {
        std::vector<int> out;
        for (int i = 0; i < list.GetColumnCount(); ++i) out.push_back(list.GetColumnWidth(i));
        return out;
    };
    auto filled = [&] {
        int sum = 0;
        for (int v : widths()) sum += v;
        return sum == list.rows_width();
    };
    ASSERT_TRUE(guitest::pump_until(filled, 5s))
        << "Status does not reach the list's right edge: " << widths()[4] << " of " << list.rows_width();
    const std::vector<int> before = widths();

    // Narrower first (Status 30 pixels above its own width), so that there is room to
    // grow on any screen.
    const int others = before[0] + before[1] + before[2] + before[3];
    const wxSize start(w.GetSize().GetWidth() - list.rows_width() + others + 220 + 30, w.GetSize().GetHeight());
    w.SetSize(start);
    settled_at(w, start);
    ASSERT_TRUE(guitest::pump_until(filled, 5s))
        << "window " << w.GetSize().x << " (asked " << start.x << "), Status " << widths()[4] << ", rows "
        << list.rows_width() << ", min " << w.GetMinSize().x << ", best " << w.GetBestSize().x;
    const std::vector<int> narrow = widths();
    const wxSize wider(start.GetWidth() + 150, start.GetHeight());
    w.SetSize(wider);
    settled_at(w, wider);
    ASSERT_TRUE(guitest::pump_until(filled, 5s));
    const std::vector<int> wide = widths();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wide[i], before[i]) << "column " << i << " keeps its width";
    EXPECT_EQ(wide[4], narrow[4] + 150);
    EXPECT_EQ(narrow[4], 220 + 30);
    // In a window too narrow for every column it narrows, down to 100 pixels, and stays
    // in view rather than behind a scroll bar.
    w.SetSize(wxSize(w.GetMinSize().GetWidth(), start.GetHeight()));
    settled_at(w, wxSize(w.GetMinSize().GetWidth(), start.GetHeight()));
    ASSERT_TRUE(guitest::pump_until([&] { return widths()[4] == std::max(100, list.rows_width() - others); }, 5s))
        << widths()[4] << " of " << list.rows_width() << " beside " << others;
    EXPECT_LT(widths()[4], 220);
    w.SetSize(wider);
    settled_at(w, wider);
    ASSERT_TRUE(guitest::pump_until(filled, 5s));

    // A column dragged wider takes its width from Status.
    list.SetColumnWidth(1, before[1] + 40);
    wxListEvent drag(wxEVT_LIST_COL_END_DRAG, list.GetId());
    drag.SetEventObject(&list);
    list.GetEventHandler()->ProcessEvent(drag);
    ASSERT_TRUE(guitest::pump_until(filled, 5s));
    EXPECT_EQ(widths()[4], wide[4] - 40);

    w.Maximize();
    ASSERT_TRUE(guitest::pump_until([&] { return w.GetSize().GetWidth() > wider.GetWidth(); }, 5s))
        << "no window manager to maximise under";
    ASSERT_TRUE(guitest::pump_until(filled, 5s));
    EXPECT_GT(widths()[4], wide[4]);
}

TEST_F(LayoutTest, TheSashGivesTheListTheHeightAndKeepsItVisibleBeforeTheLog) {
    save_full_units(30);
    auto& w = open_window();
    ASSERT_TRUE(on_screen(w));
    ASSERT_NE(w.list_log_splitter, nullptr);
    EXPECT_TRUE(w.list_log_splitter->IsSplit());
    EXPECT_EQ(w.list_log_splitter->GetWindow1(), w.olv_panel);
    EXPECT_EQ(w.list_log_splitter->GetWindow2(), w.log_panel);

    // Lower than at the start, then higher: the list takes the difference.
    const wxSize low(w.GetSize().GetWidth(), w.GetMinSize().GetHeight() + 120);
    w.SetSize(low);
    settled_at(w, low);
    const int list_h = w.olv_panel->GetSize().GetHeight();
    const int log_h = w.log_height();
    const wxSize high(low.GetWidth(), low.GetHeight() + 100);
    w.SetSize(high);
    settled_at(w, high);
    EXPECT_EQ(w.olv_panel->GetSize().GetHeight(), list_h + 100);
    EXPECT_EQ(w.log_height(), log_h);

    // The user drags the sash 60 pixels up: the log box is that much higher, and
    // stays so when the window grows.
    const wxRect sash_screen(w.list_log_splitter->ClientToScreen(wxPoint(0, w.list_log_splitter->GetSashPosition())),
                             wxSize(w.list_log_splitter->GetClientSize().x, w.list_log_splitter->GetSashSize()));
    wxUIActionSimulator mouse;
    const wxPoint grab(sash_screen.GetX() + sash_screen.GetWidth() / 2, sash_screen.GetY() + sash_screen.GetHeight() / 2);
    mouse.MouseMove(grab);
    guitest::pump_for(50ms);
    mouse.MouseDown();
    guitest::pump_for(50ms);
    for (int dy = 10; dy <= 60; dy += 10) {
        mouse.MouseMove(grab - wxPoint(0, dy));
        guitest::pump_for(20ms);
    }
    mouse.MouseUp();
    ASSERT_TRUE(guitest::pump_until([&] { return w.wanted_log_height() == log_h + 60; }, 5s))
        << "log " << w.log_height() << ", wanted " << w.wanted_log_height() << ", before " << log_h;
    EXPECT_EQ(w.log_height(), log_h + 60);

    // At the window's minimum height the list keeps its minimum and the log box gives
    // up the rest; it gets its height back when the window grows again.
    w.SetSize(w.GetSize().GetWidth(), 100);
    settled_at(w, w.GetMinSize().GetWidth() > 0 ? wxSize(w.GetSize().GetWidth(), w.GetMinSize().GetHeight())
                                                 : w.GetSize());
    EXPECT_EQ(w.GetSize().GetHeight(), w.GetMinSize().GetHeight());
    EXPECT_GE(w.olv_panel->GetSize().GetHeight(), QuorvelUpdaterFrame::list_min_height);
    EXPECT_GE(w.log_height(), QuorvelUpdaterFrame::log_min_height);
    EXPECT_LT(w.log_height(), log_h + 60);
    // A header and some rows of the list are on screen.
    EXPECT_GE(w.unit_list().GetCountPerPage(), 3);
    w.SetSize(high);
    settled_at(w, high);
    EXPECT_EQ(w.log_height(), log_h + 60);
}

TEST_F(LayoutTest, SizePlaceSashAndColumnsAreKeptBetweenTwoLifetimes) {
    save_full_units(3);
    wxSize size;
    wxPoint place;
    int log_h = 0, mac_w = 0, ip_w = 0;
    {
        auto& w = open_window();
        ASSERT_TRUE(on_screen(w));
        const wxRect work = work_area(w);
        // (The toolkit restores no size smaller than what shows the window's contents
        // whole, the summary strip's fields included.)
        size = wxSize(std::min(w.GetBestSize().GetWidth() + 37, work.GetWidth() - 40), w.GetMinSize().GetHeight() + 55);
        place = wxPoint(work.GetX() + 31, work.GetY() + 17);
        w.SetSize(wxRect(place, size));
        settled_at(w, size);
        ASSERT_EQ(w.GetSize(), size);
        w.set_log_height(w.log_height() + 25);
        guitest::pump_for(50ms);
        log_h = w.log_height();
        mac_w = w.unit_list().GetColumnWidth(1) + 33;
        ip_w = w.unit_list().GetColumnWidth(2) + 11;
        w.unit_list().SetColumnWidth(1, mac_w);
        w.unit_list().SetColumnWidth(2, ip_w);
        destroy_window();
    }
    EXPECT_TRUE(fs::exists(appdata_.storage() / "Quorvel_Updater_window.ini"));
    const std::string kept = [&] {
        std::ifstream in(appdata_.storage() / "Quorvel_Updater_window.ini");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    SCOPED_TRACE("kept: " + kept);
    // The unit list's file is not where the layout goes.
    const std::string file_after = [&] {
        std::ifstream in(appdata_.file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(file_after.find("ColumnWidths"), std::string::npos);
    EXPECT_EQ(file_after.find("LogHeight"), std::string::npos);

    auto& w = open_window();
    ASSERT_TRUE(on_screen(w));
    settled_at(w, size);
    EXPECT_EQ(w.GetSize(), size);
    EXPECT_EQ(w.GetPosition(), place);
    EXPECT_EQ(w.log_height(), log_h);
    EXPECT_EQ(w.unit_list().GetColumnWidth(1), mac_w);
    EXPECT_EQ(w.unit_list().GetColumnWidth(2), ip_w);
    // Status still reaches the right edge.
    ASSERT_TRUE(guitest::pump_until([&] {
        int sum = 0;
        for (int i = 0; i < w.unit_list().GetColumnCount(); ++i) sum += w.unit_list().GetColumnWidth(i);
        return sum == w.unit_list().rows_width();
    }, 5s));

    // A kept size larger than this screen is brought inside its work area.
    destroy_window();
    {
        std::ifstream in(appdata_.storage() / "Quorvel_Updater_window.ini");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const char* key : {"w=", "h="}) {
            const auto at = text.find(std::string("\n") + key);
            ASSERT_NE(at, std::string::npos) << text;
            const auto end = text.find('\n', at + 1);
            text.replace(at + 1, end - at - 1, std::string(key) + "5000");
        }
        std::ofstream(appdata_.storage() / "Quorvel_Updater_window.ini") << text;
    }
    auto& again = open_window();
    ASSERT_TRUE(on_screen(again));
    EXPECT_TRUE(work_area(again).Contains(again.GetRect()));
}

TEST_F(LayoutTest, TheEmptyListTextStandsBelowTheColumnHeader) {
    auto& w = open_window();
    ASSERT_TRUE(on_screen(w));
    auto& list = w.unit_list();
    ASSERT_TRUE(list.empty_list_msg_shown());
    // The header is what of the list lies above the window that shows the rows, plus
    // what the list says its header takes inside that window.
    const wxRect text = list.empty_list_msg_rect();
    const int header_bottom_in_area = list.header_height_in_area();
    EXPECT_GE(text.GetTop(), header_bottom_in_area);
    const wxPoint text_on_screen = list.client_area()->ClientToScreen(text.GetTopLeft());
    const wxRect list_on_screen = list.GetScreenRect();
    EXPECT_GT(text_on_screen.y, list_on_screen.GetTop());
    EXPECT_LT(text_on_screen.y + text.GetHeight(), list_on_screen.GetBottom());
    // Centred across the list.
    EXPECT_NEAR(text.GetLeft() + text.GetWidth() / 2, list.client_area()->GetClientSize().x / 2, 2);
    // On screen, the row of pixels at the header's middle shows no text of it.
    EXPECT_GE(text_on_screen.y, list.client_area()->GetScreenPosition().y + header_bottom_in_area);
}

// The server's state in black or white, whichever reads better on its colour:
// the colours the label is drawn with, and the pixels it shows on screen.
TEST_F(LayoutTest, TheServerStatusReadsAtLeastFourAndAHalfToOne) {
    auto& w = open_window();
    ASSERT_TRUE(on_screen(w));
    w.Raise();
    for (const std::string state : {"started", "stopped"}) {
        SCOPED_TRACE(state);
        bus().send("Server Status", {{"data", qv::TextMap{{"server", state}}}});
        settle();
        StatusLabel& label = *w.server_status_btn;
        EXPECT_EQ(label.GetLabel(), state == "started" ? "HTTP Running" : "HTTP Stopped");
        EXPECT_GE(contrast_of(label.text_colour(), label.GetBackgroundColour()), 4.5);
        EXPECT_FALSE(label.IsEnabled()) << "display-only";

        label.Update();
        w.Update();
        guitest::pump_for(100ms);
        const wxRect r = label.GetScreenRect();
        const auto rgb = grab_screen_rgb(r.GetX(), r.GetY(), r.GetWidth(), r.GetHeight());
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(r.GetWidth()) * r.GetHeight() * 3);
        std::map<std::tuple<int, int, int>, int> counts;
        for (std::size_t i = 0; i < rgb.size(); i += 3) ++counts[{rgb[i], rgb[i + 1], rgb[i + 2]}];
        auto most = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        const wxColour background(std::get<0>(most->first), std::get<1>(most->first), std::get<2>(most->first));
        EXPECT_EQ(background, label.GetBackgroundColour()) << "the label's colour fills it";
        // The text's strokes: the colour that stands out most from the background
        // among those that cover a fair number of pixels (not one edge pixel).
        double best = 1;
        for (const auto& [c, n] : counts)
            if (n >= 15)
                best = std::max(best, contrast_of(wxColour(std::get<0>(c), std::get<1>(c), std::get<2>(c)), background));
        EXPECT_GE(best, 4.5);
    }
}

}  // namespace
