// The rollout's controls in the real window under Xvfb: the Status cell's tooltip,
// the details dialog, the summary strip through a run against simulated panels,
// coloured rows, retry and cancel, the report's round trip through the import,
// sorting, Ctrl+A, the check before an update and the kit's identity.
#include "gui/main_window/panels_fixture.h"

#include "gui/main_window/rollout_control.h"
#include "support/screen_grab.h"
#include "gui/widgets/summary_strip.h"
#include "gui/dialogs/unit_details_dia.h"

#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The column numbers that cell_text() and GetSubItemRect() take. They follow the order of the
// list's columns, so moving a column there means changing them here.
constexpr long col_time = 0, col_ip = 2, col_firmware = 3, col_status = 4;
// Compared character for character with what the workers write, the leading space included, so
// "Authentication failed." + login_hint is the complete status. Its comma also matters to the
// export test, where it forces the status into quotes.
const std::string login_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";

// Binary mode keeps carriage returns and the byte-order mark as they are on disk. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The expected digest comes from the system's own tool, so the test does not measure the
// application against itself. It is empty if the shell could not be started.
std::string sha256sum(const fs::path& p) {
    FILE* pipe = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
    if (!pipe) return {};
    char buf[65] = {};
    // The tool prints 64 hex digits and then the file name; only the digits are read. Using the
    // count that fread returns keeps a short answer short instead of padding it with zero bytes.
    const std::size_t n = std::fread(buf, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buf, n);
}

// Answers a file dialog (open or save) with a path; GTK takes a new path in
// asynchronously.
class PickFile : public wxExpectModal<wxFileDialog> {
public:
    explicit PickFile(const fs::path& path) : wxExpectModal<wxFileDialog>(wxString(path.string())), path_(path) {}

protected:
    // OK is returned once the dialog reports the new path or five seconds have passed. Returning
    // straight after SetPath() could let the caller read the path from before; the EXPECT_EQ tells
    // a timeout apart from a later failure.
    int OnInvoked(wxFileDialog* dlg) const override {
        dlg->SetPath(wxString(path_.string()));
        guitest::pump_until([&] { return dlg->GetPath() == wxString(path_.string()); }, 5s);
        EXPECT_EQ(dlg->GetPath(), wxString(path_.string()));
        return wxID_OK;
    }

private:
    fs::path path_;
};

// Reads the details dialog the command opens.
class ReadDetails : public wxExpectModalBase<UnitDetailsDialog, ReadDetails> {
public:
    explicit ReadDetails(std::function<void(UnitDetailsDialog&)> check) : check_(std::move(check)) {}

protected:
    // The check runs while the dialog still exists, so everything it wants to read must be read
    // inside it. The return value becomes the result of ShowModal(), as if OK had been pressed.
    int OnInvoked(UnitDetailsDialog* dlg) const override {
        check_(*dlg);
        return wxID_OK;
    }

private:
    std::function<void(UnitDetailsDialog&)> check_;
};

// Answers the box of the check before an update, keeping its text.
class AnswerCheck : public wxExpectModal<wxMessageDialog> {
public:
    // The answer is the button's id: wxID_YES for "Queue Anyway", wxID_NO for "Leave Out". The
    // string behind the pointer must outlive the dialog.
    AnswerCheck(int answer, wxString* text) : wxExpectModal<wxMessageDialog>(answer), text_(text) {}

protected:
    // The method is const, so the message leaves through the pointer. It is overwritten at each
    // box, and a test must look at it before it causes the next one.
    int OnInvoked(wxMessageDialog* dlg) const override {
        EXPECT_EQ(dlg->GetTitle(), "Check Before Updating");
        EXPECT_EQ(dlg->GetYesLabel(), "Queue Anyway");
        EXPECT_EQ(dlg->GetNoLabel(), "Leave Out");
        *text_ = dlg->GetMessage();
        return m_id;
    }

private:
    wxString* text_;
};

class RolloutTest : public PanelsWindowTest {
protected:
    RolloutTest() : PanelsWindowTest(21, true) {}

    // Looked up anew at each call rather than kept, since the strip belongs to the window.
    SummaryStrip& strip() { return *window_->rollout().strip(); }
    std::string field(SummaryStrip::Field f) { return strip().GetStatusText(f).utf8_string(); }
    // The fields in the order of the enum, from "Units" to "Failed". The loop ends before
    // progress_field, which the tests read on its own.
    std::vector<std::string> strip_texts() {
        std::vector<std::string> out;
        for (int f = 0; f < SummaryStrip::progress_field; ++f) out.push_back(field(static_cast<SummaryStrip::Field>(f)));
        return out;
    }

    long row_of(const std::string& ip) {
        const auto& units = window_->unit_list().get_objects();
        for (std::size_t i = 0; i < units.size(); ++i)
            if (units[i]->ip_address() == ip) return static_cast<long>(i);
        return -1;
    }
    qv::UnitPtr unit_of(const std::string& ip) { return window_->unit_list().get_objects()[row_of(ip)]; }
    std::string status_of(const std::string& ip) { return window_->unit_list().cell_text(row_of(ip), col_status).utf8_string(); }

    // A status as the workers set it: the unit's text, then "Status Update".
    void set_status(const std::string& ip, const std::string& status) {
        auto u = unit_of(ip);
        u->set_status(status);
        bus().send(qv::sig::status_update, {{"data", u}});
    }

    void select_only(const std::vector<std::string>& ips) {
        auto* list = &window_->unit_list();
        list->SetItemState(-1, 0, wxLIST_STATE_SELECTED);
        for (const auto& ip : ips) list->SetItemState(row_of(ip), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    std::vector<std::string> selected_ips() { return ips_of(window_->unit_list().get_selected_objects()); }

    // The centre of a cell, on the screen.
    wxPoint cell_centre(long row, long column) {
        wxRect rect;
        EXPECT_TRUE(window_->unit_list().GetSubItemRect(row, column, rect));
        return window_->unit_list().ClientToScreen(rect.GetPosition() +
                                                  wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));
    }

    // Moves the pointer and waits until the display has it there.
    static void move_pointer(wxUIActionSimulator& sim, const wxPoint& to) {
        sim.MouseMove(to);
        guitest::pump_until([&] { return wxGetMousePosition() == to; }, 3s);
    }

    void pick_kit(const fs::path& kit) {
        auto& w = *window_;
        w.file_picker_txt->SetPath(wxString::FromUTF8(kit.string()));
        wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w.file_picker_txt, w.file_picker_txt->GetId(),
                                w.file_picker_txt->GetPath());
        w.file_picker_txt->GetEventHandler()->ProcessEvent(ev);
    }
    fs::path make_kit(const std::string& name, std::size_t size) {
        const fs::path dir = appdata_.root() / "kits";
        fs::create_directories(dir);
        std::string bytes(size, '\0');
        std::mt19937 random(7);
        for (auto& b : bytes) b = static_cast<char>(random());
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    }
    // The PC's adapters as the interface monitor reports them.
    void adapters(const std::vector<std::pair<std::string, std::string>>& addresses) {
        std::vector<qv::InterfaceConfig> list;
        long long index = 1;
        for (const auto& [ip, mask] : addresses) {
            qv::InterfaceConfig a;
            a.index = index++;
            a.ip_addresses = {ip};
            a.subnet_addresses = {mask};
            list.push_back(a);
        }
        bus().send(qv::sig::interface_update, {{"interface_list", list}, {"sender", static_cast<const void*>(this)}});
        posted_work_done();
    }

    void save_png(const wxRect& area, const std::string& name) {
        // The area is cut to the 1280 by 1024 screen, because a window that reaches past the edge
        // has no pixels there to grab.
        const wxRect rect = area.Intersect(wxRect(0, 0, 1280, 1024));
        auto rgb = grab_screen_rgb(rect.GetX(), rect.GetY(), rect.GetWidth(), rect.GetHeight());
        // The image buffer holds exactly three bytes per pixel, so the size must match before the
        // copy. The assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(rect.GetWidth()) * rect.GetHeight() * 3);
        wxImage shot(rect.GetWidth(), rect.GetHeight(), false);
        std::copy(rgb.begin(), rgb.end(), shot.GetData());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        const fs::path dir = fs::path(QV_BUILD_DIR) / "test-artifacts";
        fs::create_directories(dir);
        EXPECT_TRUE(shot.SaveFile(wxString((dir / (name + ".png")).string()), wxBITMAP_TYPE_PNG));
    }
    // If the grab fails, the result is an invalid colour instead of a read from an empty buffer.
    wxColour pixel(const wxPoint& screen) {
        const auto rgb = grab_screen_rgb(screen.x, screen.y, 1, 1);
        return rgb.size() == 3 ? wxColour(rgb[0], rgb[1], rgb[2]) : wxColour();
    }

};

TEST_F(RolloutTest, TheStatusCellsTooltipIsTheWholeStatus) {
    save_units({"10.0.0.1", "10.0.0.2"});
    auto& w = open_window();
    w.Raise();
    const std::string long_status = "Authentication failed." + login_hint;
    set_status("10.0.0.1", long_status);
    set_status("10.0.0.2", "Success");
    settle();
    auto* area = w.unit_list().client_area();
    wxUIActionSimulator sim;
    struct Case {
        long row, column;
        std::string tip;
    };
    for (const Case& c : {Case{0, col_status, long_status}, Case{1, col_status, "Success"}, Case{0, col_ip, ""},
                          Case{0, col_status, long_status}}) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        sim.MouseMove(cell_centre(c.row, c.column));
        EXPECT_TRUE(guitest::pump_until([&] { return area->GetToolTipText().utf8_string() == c.tip; }, 3s))
            << "tooltip: " << area->GetToolTipText().utf8_string();
    }
    // A status that changes under the pointer shows anew on the next move.
    set_status("10.0.0.1", "Unable to update firmware: the panel did not answer");
    settle();
    sim.MouseMove(cell_centre(0, col_status) + wxPoint(3, 0));
    EXPECT_TRUE(guitest::pump_until(
        [&] { return area->GetToolTipText() == "Unable to update firmware: the panel did not answer"; }, 3s));
}

TEST_F(RolloutTest, DetailsShowEveryFieldAndTheLastTwoHundredStatuses) {
    save_units({"10.0.0.1", "10.0.0.2"}, [](qv::Preferences& p) {
        auto u = p.main_list()[0];
        u->set_unit_info("v2.4.15", "PANEL-ROOM-12", "00:60:9f:a1:b2:c3");
        u->set_serial_number("SN-0042");
    });
    auto& w = open_window();
    w.Raise();
    // 204 changes of state, then a transfer's every percentage, then its end: the
    // percentages are one line, the last.
    for (int i = 0; i < 204; ++i) set_status("10.0.0.1", "Attempt " + std::to_string(i));
    for (int i = 0; i < 100; ++i) set_status("10.0.0.1", std::to_string(i) + "%");
    const std::string last = "Unable to update firmware: connection closed by the panel, part way through the kit";
    set_status("10.0.0.1", last);
    settle();

    auto check = [&](UnitDetailsDialog& d) {
        EXPECT_EQ(d.GetTitle(), wxString::FromUTF8("Unit Details \u2013 10.0.0.1"));
        EXPECT_EQ(d.field_text("IP"), "10.0.0.1");
        EXPECT_EQ(d.field_text("Host Name"), "PANEL-ROOM-12");
        EXPECT_EQ(d.field_text("MAC"), "00:60:9f:a1:b2:c3");
        EXPECT_EQ(d.field_text("Firmware"), "v2.4.15");
        EXPECT_EQ(d.field_text("Serial Number"), "SN-0042");
        EXPECT_EQ(d.field_text("Status").utf8_string(), last);
        EXPECT_FALSE(d.field_text("Time").empty());
        std::vector<std::string> lines;
        std::istringstream in(d.history_text().utf8_string());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 200u) << "the last 200 changes";
        EXPECT_TRUE(lines.front().ends_with("   Attempt 6")) << lines.front();  // attempts 0..5 dropped
        EXPECT_TRUE(lines[198].ends_with("   99%")) << lines[198];
        EXPECT_TRUE(lines[197].ends_with("   Attempt 203")) << lines[197];
        EXPECT_TRUE(lines.back().ends_with("   " + last)) << lines.back();
        // "YYYY-MM-DD HH:MM:SS.mmm", in order.
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                                   [](const auto& a, const auto& b) { return a.substr(0, 23) < b.substr(0, 23); }));
        EXPECT_EQ(lines.front()[10], ' ');
        EXPECT_EQ(lines.front()[19], '.');
    };

    // From the context menu, for the selected unit.
    select_only({"10.0.0.1"});
    wxTEST_DIALOG(command(w.menu_unit_details_id, w.olv_panel), ReadDetails(check));

    // A real double-click on a cell other than IP opens it for that row.
    wxUIActionSimulator sim;
    select_only({});
    int shown = 0;
    auto counted_check = [&](UnitDetailsDialog& d) {
        ++shown;
        check(d);
    };
    for (long column : {col_firmware, col_status, col_time}) {
        SCOPED_TRACE(column);
        move_pointer(sim, cell_centre(0, column));
        const int before = shown;
        wxTEST_DIALOG(
            {
                sim.MouseDblClick();
                EXPECT_TRUE(guitest::pump_until([&] { return shown == before + 1; }, 5s));
            },
            ReadDetails(counted_check));
    }

    // On the IP cell it edits the address and opens no dialog.
    move_pointer(sim, cell_centre(1, col_ip));
    {
        GtestModalHook none(__FILE__, __LINE__, "double-click on IP");
        sim.MouseDblClick();
        EXPECT_TRUE(guitest::pump_until([&] { return w.unit_list().editor() != nullptr; }, 3s));
        // A dialog would be posted by the double-click itself: what was posted so
        // far has run.
        posted_work_done();
        none.CheckUnmetExpectations();
    }
    w.unit_list().finish_edit(false);

    // A unit without any change in this run says so.
    wxTEST_DIALOG(w.rollout().show_details(unit_of("10.0.0.2")), ReadDetails([](UnitDetailsDialog& d) {
                      EXPECT_EQ(d.history_text(), "No status change in this run.");
                      EXPECT_EQ(d.field_text("Status"), "");
                  }));
}

// Get Unit Information on five simulated panels: three answer, one refuses the
// password, one never finishes its answer. The strip follows the run; rows take the
// colour of their outcome, and a selected row the system's selection colours.
TEST_F(RolloutTest, SummaryStripFollowsARunAgainstSimulatedPanels) {
    for (int i = 1; i <= 3; ++i) add_panel(i);
    add_panel(4, [](auto& c) { c.faults = {panel_sim::Fault::refuse_password}; });
    add_panel(5, [](auto& c) { c.faults = {panel_sim::Fault::hang}; });
    const std::vector<std::string> ips{"127.0.21.1", "127.0.21.2", "127.0.21.3", "127.0.21.4", "127.0.21.5"};
    save_units(ips, [](qv::Preferences& p) { p.set_qrvl_password("secret"); });
    auto& w = open_window_with_workers(5);
    w.Raise();
    const std::vector<std::string> at_start{"Units: 5", "Selected: 0", "Queued: 0", "Running: 0", "Succeeded: 0",
                                            "Failed: 0", "Cancelled: 0"};
    guitest::pump_until([&] { return strip_texts() == at_start; });
    EXPECT_EQ(strip_texts(), at_start);
    EXPECT_FALSE(strip().gauge()->IsShown());

    select_only(ips);
    const auto started = std::chrono::steady_clock::now();
    const std::size_t redraws_before = strip().redraws();
    command(w.menu_get_info_id, w.olv_panel);

    // The hanging panel keeps its job running for the query's time limit (3 s).
    ASSERT_TRUE(guitest::pump_until(
        [&] { return field(SummaryStrip::succeeded_field) == "Succeeded: 3" && field(SummaryStrip::failed_field) == "Failed: 1"; },
        30s))
        << field(SummaryStrip::succeeded_field) << " " << field(SummaryStrip::failed_field);
    if (field(SummaryStrip::running_field) == "Running: 1") {
        EXPECT_TRUE(strip().gauge()->IsShown());
        EXPECT_EQ(strip().gauge()->GetRange(), 5);
        EXPECT_EQ(strip().gauge()->GetValue(), 4);
        EXPECT_EQ(field(SummaryStrip::progress_field), "4 of 5 jobs done");
        select_only({});
        strip().refresh_now();
        w.Update();
        save_png(w.GetScreenRect(), "rollout_mid_run");
        // Cancel Queued leaves a running job alone.
        select_only({"127.0.21.5"});
        command(w.cancel_queued_id);
        EXPECT_NE(status_of("127.0.21.5"), "Cancelled");
    } else {
        ADD_FAILURE() << "the hanging panel's job was over before it was seen running: "
                      << field(SummaryStrip::running_field);
    }
    ASSERT_TRUE(guitest::pump_until([&] { return field(SummaryStrip::failed_field) == "Failed: 2"; }, 30s));
    const std::vector<std::string> after_run{"Units: 5", "Selected: 1", "Queued: 0", "Running: 0", "Succeeded: 3",
                                             "Failed: 2", "Cancelled: 0"};
    guitest::pump_until([&] { return strip_texts() == after_run; });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(strip_texts(), after_run);
    EXPECT_FALSE(strip().gauge()->IsShown());
    EXPECT_EQ(status_of("127.0.21.4"), "Authentication failed." + login_hint);
    EXPECT_TRUE(status_of("127.0.21.5").starts_with("Unable to get status: ")) << status_of("127.0.21.5");
    // Dozens of status changes, but the strip changed at most once per tick.
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
                       SummaryStrip::refresh_ms;
    EXPECT_LE(strip().redraws() - redraws_before, static_cast<std::size_t>(ticks) + 2);

    // Row colours, read off the screen: left of the right-aligned time is the row's
    // own background.
    select_only({"127.0.21.4"});
    w.unit_list().SetFocus();
    settle();
    const RowColours colours = row_colours(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    auto background = [&](const std::string& ip) {
        wxRect rect;
        w.unit_list().GetSubItemRect(row_of(ip), col_time, rect);
        return pixel(w.unit_list().ClientToScreen(rect.GetPosition() + wxPoint(4, rect.GetHeight() / 2)));
    };
    // The rows are drawn once the screen shows the outcome colours and the selection.
    guitest::pump_until([&] {
        const wxColour selected = background("127.0.21.4");
        return background("127.0.21.1") == colours.succeeded && background("127.0.21.5") == colours.failed &&
               selected != colours.failed && selected != wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX);
    }, 5s);
    EXPECT_EQ(background("127.0.21.1"), colours.succeeded);
    EXPECT_EQ(background("127.0.21.5"), colours.failed);
    const wxColour selected = background("127.0.21.4");
    EXPECT_NE(selected, colours.failed) << "a selected row is drawn in the selection colour";
    EXPECT_NE(selected, wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    save_png(w.GetScreenRect(), "rollout_after_run");
}

TEST(RowColours, OutcomeColoursKeepTheTextReadableInLightAndDarkPalettes) {
    struct Palette {
        const char* name;
        wxColour background, text;
    };
    // The fixed light and dark palettes give the same result on any machine; the third takes
    // whatever theme the test runs under.
    for (const Palette& p : {Palette{"light", *wxWHITE, *wxBLACK}, Palette{"dark", wxColour(30, 30, 30), wxColour(235, 235, 235)},
                             Palette{"system", wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX),
                                     wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT)}}) {
        SCOPED_TRACE(p.name);
        const RowColours c = row_colours(p.background);
        for (const wxColour& row : {c.running, c.succeeded, c.failed}) {
            // 4.5 to 1 is the WCAG minimum for text of normal size. The text colour comes from the
            // palette, so only the row colour can be adjusted to reach it.
            EXPECT_GE(contrast_ratio(row, p.text), 4.5) << row.GetAsString().utf8_string();
            EXPECT_NE(row, p.background);
        }
        EXPECT_NE(c.succeeded, c.failed);
        EXPECT_NE(c.running, c.failed);
        EXPECT_NE(c.running, c.succeeded);
    }
    // Checks the measure itself at its upper end: white has luminance 1 and black 0, so the ratio
    // is (1 + 0.05) / (0 + 0.05) = 21.
    EXPECT_NEAR(contrast_ratio(*wxWHITE, *wxBLACK), 21.0, 0.01);
}

// A failed query and a failed update are retried as what they were, the update
// with the URL as it is built now; a reboot that succeeded is left alone.
TEST_F(RolloutTest, RetryFailedQueuesEachFailedUnitsLastJobAgain) {
    auto& asked = add_panel(11, [](auto& c) { c.password = "factory"; });
    auto& updated = add_panel(12, [](auto& c) {
        c.password = "factory";
        c.keep_download_bodies = true;
    });
    auto& rebooted = add_panel(13);
    const std::string a = "127.0.21.11", b = "127.0.21.12", c = "127.0.21.13";
    save_units({a, b, c}, [](qv::Preferences& p) { p.set_qrvl_password("secret"); });
    auto& w = open_window_with_workers(3);
    const fs::path kit = make_kit("fw_2.5.kit", 300000);
    pick_kit(kit);
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    adapters({{"127.0.0.9", "255.0.0.0"}});

    select_only({a});
    command(w.menu_get_info_id, w.olv_panel);
    select_only({b});
    command(w.menu_update_firmware_id, w.olv_panel);
    select_only({c});
    command(w.menu_reboot_id, w.olv_panel);
    ASSERT_TRUE(guitest::pump_until([&] {
        return field(SummaryStrip::failed_field) == "Failed: 2" && field(SummaryStrip::succeeded_field) == "Succeeded: 1";
    }, 30s)) << field(SummaryStrip::failed_field);
    EXPECT_TRUE(status_of(a).ends_with(login_hint));
    EXPECT_TRUE(status_of(b).ends_with(login_hint));
    EXPECT_EQ(rebooted.reboots(), 1);
    // The last job in the menus' words.
    auto last_job = [&](const std::string& ip) {
        for (const auto& [label, value] : w.rollout().details_of(unit_of(ip)).fields)
            if (label == "Last Job") return value;
        return std::string();
    };
    EXPECT_EQ(last_job(a), "Failed (Get Unit Information)");
    EXPECT_EQ(last_job(b), "Failed (Update Firmware)");
    EXPECT_EQ(last_job(c), "Succeeded");

    command(w.select_failed_id);
    EXPECT_EQ(selected_ips(), (std::vector<std::string>{a, b}));

    // The panels' passwords are put right; the PC address and the port have changed
    // since the update failed.
    asked.set_password("secret");
    updated.set_password("secret");
    adapters({{"127.0.0.1", "255.0.0.0"}});
    const std::string port = w.port_txt->GetValue().utf8_string();
    select_only({});
    command(w.retry_failed_id);
    ASSERT_TRUE(guitest::pump_until([&] { return field(SummaryStrip::succeeded_field) == "Succeeded: 3"; }, 60s))
        << status_of(a) << " | " << status_of(b);
    EXPECT_EQ(field(SummaryStrip::failed_field), "Failed: 0");
    EXPECT_EQ(status_of(a), "Success");
    EXPECT_EQ(w.unit_list().cell_text(row_of(a), col_firmware), "v2.4.15") << "the query ran again";
    EXPECT_EQ(status_of(b), "Success");
    EXPECT_EQ(updated.commands(), std::vector<std::string>{"webu http://127.0.0.1:" + port + "/fw_2.5.kit"});
    ASSERT_EQ(updated.downloads().size(), 1u);
    EXPECT_TRUE(updated.downloads()[0].body == read_file(kit));
    EXPECT_TRUE(asked.commands() == (std::vector<std::string>{"version", "\\ip", "exit"}));
    // Every job the retry queued has ended; a reboot among them would have been
    // sent by then.
    EXPECT_TRUE(guitest::pump_until([&] { return engine().jobs_pending() == 0; }, 30s));
    EXPECT_EQ(rebooted.reboots(), 1) << "a unit whose job succeeded is not retried";
    // Nothing left to retry.
    command(w.retry_failed_id);
    EXPECT_EQ(engine().ssh_queue().size(), 0u);
    command(w.select_failed_id);
    EXPECT_TRUE(selected_ips().empty());
}

TEST_F(RolloutTest, CancelQueuedTakesBackTheSelectedUnitsWaitingJobs) {
    const std::vector<std::string> ips{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    save_units(ips);
    auto& w = open_window();  // no workers: every job waits
    select_only(ips);
    command(w.menu_get_info_id, w.olv_panel);
    command(w.menu_get_info_id, w.olv_panel);  // the same jobs again: nothing more to do
    EXPECT_EQ(engine().ssh_queue().size(), 4u);
    select_only({"10.0.0.2", "10.0.0.3"});
    wxTEST_DIALOG(command(w.menu_reboot_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_EQ(engine().ssh_queue().size(), 6u);
    strip().refresh_now();
    EXPECT_EQ(field(SummaryStrip::queued_field), "Queued: 4");
    EXPECT_EQ(field(SummaryStrip::progress_field), "0 of 6 jobs done");

    select_only({"10.0.0.1", "10.0.0.2"});
    command(w.cancel_queued_id, w.olv_panel);
    settle();
    EXPECT_EQ(status_of("10.0.0.1"), "Cancelled");
    EXPECT_EQ(status_of("10.0.0.2"), "Cancelled");
    EXPECT_EQ(status_of("10.0.0.3"), "");
    EXPECT_EQ(engine().ssh_queue().size(), 3u);
    strip().refresh_now();
    EXPECT_EQ(field(SummaryStrip::queued_field), "Queued: 2");
    EXPECT_EQ(field(SummaryStrip::failed_field), "Failed: 0");
    EXPECT_EQ(field(SummaryStrip::cancelled_field), "Cancelled: 2") << "cancelled units are counted";
    EXPECT_EQ(field(SummaryStrip::progress_field), "3 of 6 jobs done");
    std::vector<std::pair<std::string, std::string>> left;
    while (engine().ssh_queue().size()) {
        auto job = engine().ssh_queue().get();
        left.emplace_back(qv::job_name(*job), qv::job_unit(*job)->ip_address());
    }
    EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{
                        {"get_unit_info", "10.0.0.3"}, {"get_unit_info", "10.0.0.4"}, {"reboot", "10.0.0.3"}}));
    // The cancelled status is saved and in the unit's history.
    EXPECT_TRUE(guitest::pump_until([&] { return saved().main_list()[0]->status() == "Cancelled"; }));
    const auto history = engine().tracker().history(unit_of("10.0.0.1"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, "Cancelled");
}

TEST_F(RolloutTest, ExportedResultsImportAgainAsTheUnitList) {
    const std::vector<std::string> ips{"10.0.0.10", "10.0.0.9", "172.16.0.1"};
    save_units(ips, [](qv::Preferences& p) { p.main_list()[0]->set_unit_info("v2.4.1", "ROOM, \"A\"", "00:60:9f:00:00:01"); });
    auto& w = open_window();
    set_status("10.0.0.10", "Success");
    set_status("10.0.0.9", "Authentication failed." + login_hint);
    const auto changed_at = *engine().tracker().last_change(unit_of("10.0.0.9"));
    settle();

    const fs::path report = appdata_.root() / "report.csv";
    wxTEST_DIALOG(command(w.export_results_id), PickFile(report));
    const std::string bytes = read_file(report);
    ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBF")) << "UTF-8 byte-order mark";
    std::vector<std::string> lines;
    for (std::size_t at = 3; at < bytes.size();) {
        const auto end = bytes.find("\r\n", at);
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind(',')), "10.0.0.10,\"ROOM, \"\"A\"\"\",00:60:9f:00:00:01,v2.4.1,Success");
    EXPECT_EQ(lines[1], "10.0.0.9,,,,\"Authentication failed." + login_hint + "\"," +
                            qv::format_local(changed_at, "%Y-%m-%dT%H:%M:%S"));
    // A unit without a change in this run: the time of its last update.
    EXPECT_EQ(lines[2], "172.16.0.1,,,,," + qv::format_local(unit_of("172.16.0.1")->last_update(), "%Y-%m-%dT%H:%M:%S"));
    EXPECT_TRUE(guitest::pump_until(
        [&] { return w.logs_txt->GetValue().Contains("Results of 3 units exported to " + report.string()); }));

    // The report is a unit list ("Replace the list").
    wxTEST_DIALOG(command(w.import_csv_id), PickFile(report), wxExpectModal<wxMessageDialog>(wxID_YES));
    EXPECT_EQ(listed_ips(), ips);
    EXPECT_EQ(ips_of(saved().main_list()), ips);

    // A place that cannot be written says so, and leaves the earlier report whole.
    struct Refused : wxExpectModal<wxMessageDialog> {
        Refused() : wxExpectModal<wxMessageDialog>(wxID_OK) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            EXPECT_EQ(dlg->GetTitle(), "Export Results");
            EXPECT_TRUE(dlg->GetMessage().StartsWith("The results could not be written."));
            return wxID_OK;
        }
    };
    // (No file can be made in /proc, not even by root.)
    wxTEST_DIALOG(command(w.export_results_id), PickFile("/proc/qv-results.csv"), Refused());
    EXPECT_EQ(read_file(report), bytes);
}

TEST_F(RolloutTest, AHeaderClickSortsIpsByValueAndTheSelectionFollowsItsUnits) {
    save_units({"10.0.0.10", "panel-7", "10.0.0.9", "9.200.0.1", "", "10.0.0.100"}, [](qv::Preferences& p) {
        const auto units = p.main_list();
        const char* times[] = {"2026-05-01T13:00:00.000000", "2026-05-01T11:00:00.000000", "2025-01-01T00:00:00.000000",
                               "2026-05-01T01:30:00.000000", "2026-05-02T00:00:00.000000", "2026-04-30T23:00:00.000000"};
        for (std::size_t i = 0; i < units.size(); ++i) units[i]->set_last_update(qv::from_iso(times[i]));
    });
    auto& w = open_window();
    w.Raise();
    select_only({"10.0.0.9", "panel-7"});

    // The header is the list's child that is not the rows' window.
    wxWindow* header = nullptr;
    guitest::pump_until([&] {
        for (wxWindow* child : w.unit_list().GetChildren())
            if (child != w.unit_list().client_area() && child->IsShownOnScreen() && child->GetSize().GetHeight() > 5)
                header = child;
        return header != nullptr;
    });
    ASSERT_NE(header, nullptr);
    // Clicks the column's header and waits until the list shows `order`.
    auto click_header = [&](long column, const std::vector<std::string>& order) {
        int x = 0;
        for (long c = 0; c < column; ++c) x += w.unit_list().GetColumnWidth(c);
        wxUIActionSimulator sim;
        move_pointer(sim, header->ClientToScreen(
                              wxPoint(x + w.unit_list().GetColumnWidth(column) / 2, header->GetSize().GetHeight() / 2)));
        // Apart by more than the double-click time: two clicks, not one double-click.
        // The time itself is what is needed here, there is no state to wait for.
        guitest::pump_for(700ms);
        sim.MouseClick();
        guitest::pump_until([&] { return listed_ips() == order; }, 5s);
        EXPECT_EQ(listed_ips(), order);
    };
    click_header(col_ip, {"9.200.0.1", "10.0.0.9", "10.0.0.10", "10.0.0.100", "", "panel-7"});
    EXPECT_EQ(selected_ips(), (std::vector<std::string>{"10.0.0.9", "panel-7"}));
    click_header(col_ip, {"panel-7", "", "10.0.0.100", "10.0.0.10", "10.0.0.9", "9.200.0.1"});
    EXPECT_EQ(selected_ips(), (std::vector<std::string>{"panel-7", "10.0.0.9"}));
    // The Time column by the times themselves, not their 12-hour text.
    click_header(col_time, {"10.0.0.9", "10.0.0.100", "9.200.0.1", "panel-7", "10.0.0.10", ""});
    // The rows show the records in the new order, and the file keeps it.
    EXPECT_EQ(w.unit_list().cell_text(0, col_ip), "10.0.0.9");
    wxTEST_DIALOG(command(w.menu_delete_unit_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_EQ(ips_of(saved().main_list()), (std::vector<std::string>{"10.0.0.100", "9.200.0.1", "10.0.0.10", ""}));
}

TEST_F(RolloutTest, CtrlASelectsEveryRow) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto& w = open_window();
    w.Raise();
    auto* rows = w.unit_list().client_area();
    rows->SetFocus();
    ASSERT_TRUE(guitest::keyboard_reaches(rows));
    // Presses of A that reach the rows' window, counted before anything else sees them.
    auto keys = std::make_shared<int>(0);
    rows->Bind(wxEVT_KEY_DOWN, [keys](wxKeyEvent& e) {
        if (e.GetKeyCode() == 'A') ++*keys;
        e.Skip();
    });
    wxUIActionSimulator sim;
    sim.Char('a');
    ASSERT_TRUE(guitest::pump_until([&] { return *keys >= 1; }, 3s)) << "the key did not reach the rows";
    posted_work_done();
    EXPECT_TRUE(selected_ips().size() <= 1u) << "a plain A selects nothing more";
    sim.Char('a', wxMOD_CONTROL);
    EXPECT_TRUE(guitest::pump_until([&] { return selected_ips().size() == 3u; }, 3s));
    EXPECT_TRUE(guitest::pump_until([&] { return field(SummaryStrip::selected_field) == "Selected: 3"; }, 3s));
    EXPECT_EQ(field(SummaryStrip::selected_field), "Selected: 3");
}

TEST_F(RolloutTest, UpdateFirmwareChecksFirstAndListsTheProblemsInOneBox) {
    save_units({"192.168.50.20", "10.1.1.1", "192.168.50.21"});
    auto& w = open_window();  // no workers: the queue shows what was queued
    auto drain = [&] {
        std::vector<std::string> out;
        for (const auto& job : take_jobs()) out.push_back(qv::job_unit(job)->ip_address());
        return out;
    };
    const std::vector<std::string> all{"192.168.50.20", "10.1.1.1", "192.168.50.21"};
    wxString text;

    // No kit yet: every unit is held; "Leave Out" queues none, "Queue Anyway" all.
    select_only(all);
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), AnswerCheck(wxID_NO, &text));
    EXPECT_TRUE(text.Contains("No firmware kit is chosen")) << text;
    EXPECT_TRUE(text.Contains("No computer IP is chosen")) << text;
    EXPECT_TRUE(drain().empty());
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), AnswerCheck(wxID_YES, &text));
    EXPECT_EQ(drain(), all);

    // Kit served, the PC on 192.168.50.10/24: the unit elsewhere is named, the others
    // are queued at once.
    pick_kit(make_kit("fw.kit", 1000));
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    adapters({{"192.168.50.10", "255.255.255.0"}});
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), AnswerCheck(wxID_NO, &text));
    EXPECT_EQ(text.utf8_string(),
              "1 of 3 units to update has a problem; the others were queued.\n"
              "\n\u2022 These units are not on the subnet of the computer IP 192.168.50.10 (192.168.50.0/24), so "
              "they may not reach it. (1): 10.1.1.1\n"
              "\nQueue it anyway, or leave it out?");
    EXPECT_EQ(drain(), (std::vector<std::string>{"192.168.50.20", "192.168.50.21"}));

    // A firewall known to let the server through on no profile holds every unit.
    bus().send(qv::sig::firewall_update, {{"data", qv::FlagMap{{"domain", false}, {"private", false}, {"public", false}}},
                                         {"sender", static_cast<const void*>(this)}});
    select_only({"192.168.50.20"});
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), AnswerCheck(wxID_NO, &text));
    EXPECT_TRUE(text.Contains("The firewall allows the server on none of its profiles")) << text;
    EXPECT_TRUE(drain().empty());

    // Nothing wrong: no box at all.
    bus().send(qv::sig::firewall_update, {{"data", qv::FlagMap{{"private", true}}}, {"sender", static_cast<const void*>(this)}});
    command(w.menu_update_firmware_id, w.olv_panel);
    const auto queued = [&] {
        std::vector<std::string> urls;
        for (const auto& job : take_jobs()) urls.push_back(qv::job_arg<std::string>(job, 2));
        return urls;
    }();
    settle();
    EXPECT_EQ(queued, std::vector<std::string>{"http://192.168.50.10:" + w.port_txt->GetValue().utf8_string() + "/fw.kit"});
}

// The kit is deleted while it is served: the status button and the picker say so,
// and "Update Firmware" names the missing file in a box that offers nothing to
// queue anyway. Once the kit is back, all is as before.
TEST_F(RolloutTest, AKitGoneFromDiskIsShownAndNothingIsQueuedAnyway) {
    save_units({"192.168.50.20"});
    auto& w = open_window();  // no workers: the queue shows what was queued
    const fs::path kit = make_kit("TP-100 kit.kit", 1000);
    pick_kit(kit);
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    // The kit has been read (its digest is the picker's tooltip) before it goes.
    ASSERT_TRUE(guitest::pump_until(
        [&] { return w.file_picker_txt->GetPickerCtrl()->GetToolTipText().StartsWith("Kit TP-100 kit.kit: "); }));
    adapters({{"192.168.50.10", "255.255.255.0"}});

    fs::remove(kit);
    engine().refresh_host();
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "Kit Missing"; }));
    settle();
    EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), wxColour(232, 74, 80, 255));
    const wxString says = wxString::FromUTF8("The firmware kit " + kit.string() +
                                             " is missing: it was moved or deleted. Pick the kit again.");
    ASSERT_NE(w.file_picker_txt->GetPickerCtrl()->GetToolTip(), nullptr);
    EXPECT_EQ(w.file_picker_txt->GetPickerCtrl()->GetToolTip()->GetTip(), says);

    struct NoChoice : wxExpectModal<wxMessageDialog> {
        explicit NoChoice(wxString* text) : wxExpectModal<wxMessageDialog>(wxID_OK), text_(text) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            EXPECT_EQ(dlg->GetTitle(), "Check Before Updating");
            EXPECT_EQ(dlg->GetMessageDialogStyle() & (wxYES_NO | wxCANCEL), 0) << "no \"Queue Anyway\"";
            *text_ = dlg->GetMessage();
            return wxID_OK;
        }
        wxString* text_;
    };
    wxString text;
    select_only({"192.168.50.20"});
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), NoChoice(&text));
    EXPECT_TRUE(text.Contains(says)) << text;
    EXPECT_TRUE(text.EndsWith("Nothing was queued for it.")) << text;
    EXPECT_TRUE(take_jobs().empty());

    std::ofstream(kit) << "back";
    engine().refresh_host();
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    EXPECT_EQ(w.file_picker_txt->GetPickerCtrl()->GetToolTip(), nullptr);
}

// Sorting by Status groups the rows by how their last job stands (running, failed,
// succeeded, the rest), then by text within a group.
TEST_F(RolloutTest, SortingByStatusGroupsByOutcome) {
    const std::vector<std::string> ips{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
    save_units(ips);
    auto& w = open_window();  // no workers: the test plays them
    const auto units = w.unit_list().get_objects();
    engine().query(units);
    auto end_job = [&](const qv::Job& job, qv::JobEnd end, const std::string& text) {
        bus().send(qv::sig::job_update, qv::Payload{{"job", job}, {"state", std::string("started")}});
        if (end == qv::JobEnd::cancelled) return;  // left running
        bus().send(qv::sig::job_update,
                   qv::Payload{{"job", job},
                               {"state", std::string(qv::job_end_state(end))},
                               {"outcome", qv::JobOutcome{end, text,
                                                          end == qv::JobEnd::failed ? qv::FailureCause::other
                                                                                    : qv::FailureCause::none}}});
    };
    std::vector<qv::Job> jobs;
    for (std::size_t i = 0; i < 5; ++i) jobs.push_back(*engine().ssh_queue().get());
    end_job(jobs[0], qv::JobEnd::succeeded, "Success");                            // .1
    end_job(jobs[1], qv::JobEnd::failed, "Unable to get status: timed out");       // .2
    end_job(jobs[2], qv::JobEnd::cancelled, "");                                   // .3 runs
    set_status("10.0.0.3", "Getting Details");
    end_job(jobs[3], qv::JobEnd::failed, "Authentication failed." + login_hint);  // .4
    end_job(jobs[4], qv::JobEnd::succeeded, "Success");                            // .5
    engine().cancel({units[5]});                                                   // .6 cancelled
    settle();
    w.rollout().sort_by_column(col_status);
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.2", "10.0.0.1", "10.0.0.5",
                                                      "10.0.0.6"}));
    w.rollout().sort_by_column(col_status);
    // Reversed, equal rows (the two successes) keeping their order.
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.6", "10.0.0.1", "10.0.0.5", "10.0.0.2", "10.0.0.4",
                                                      "10.0.0.3"}));
}

// The kit's size and digest stay readable: in the Firmware File's tooltip, and in
// the log again after a server restart (a port change) empties it.
TEST_F(RolloutTest, TheKitsDigestStaysReadableAfterARestart) {
    auto& w = open_window();
    const fs::path kit = make_kit("fw_3.0.kit", 70000);
    pick_kit(kit);
    const std::string line = "Kit fw_3.0.kit: 70000 bytes, SHA-256 " + sha256sum(kit);
    ASSERT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains(wxString::FromUTF8(line)); }, 30s));
    ASSERT_TRUE(guitest::pump_until([&] { return w.file_picker_txt->GetPickerCtrl()->GetToolTipText() == wxString::FromUTF8(line); }));
    ASSERT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains("Server started on port"); }));

    // What a Save with another port in Preferences does.
    w.logs_txt->AppendText("a line of the earlier run\n");
    engine().start_server();
    EXPECT_FALSE(w.logs_txt->GetValue().Contains("a line of the earlier run")) << "the start empties the log";
    EXPECT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains(wxString::FromUTF8(line)); }, 10s))
        << w.logs_txt->GetValue().utf8_string();
    EXPECT_EQ(w.file_picker_txt->GetPickerCtrl()->GetToolTipText(), wxString::FromUTF8(line));

    // Another kit: the first one's line is gone with it.
    const fs::path other = make_kit("fw_3.1.kit", 1000);
    pick_kit(other);
    const std::string other_line = "Kit fw_3.1.kit: 1000 bytes, SHA-256 " + sha256sum(other);
    ASSERT_TRUE(guitest::pump_until([&] { return w.file_picker_txt->GetPickerCtrl()->GetToolTipText() == wxString::FromUTF8(other_line); }, 30s));
    engine().start_server();
    EXPECT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains(wxString::FromUTF8(other_line)); }, 10s));
    EXPECT_FALSE(w.logs_txt->GetValue().Contains(wxString::FromUTF8(line)));
}

TEST_F(RolloutTest, PickingAKitWritesItsSizeAndDigestToTheLog) {
    auto& w = open_window();
    // 5 × 1,048,576 + 3 = 5,242,883 bytes. The three extra bytes make the size uneven, so a reader
    // that works in blocks ends on a short one that must still be counted and hashed.
    const fs::path kit = make_kit("quorvel_fw_2.5.0.kit", (5u << 20) + 3);
    pick_kit(kit);
    const std::string line = "Kit quorvel_fw_2.5.0.kit: " + std::to_string((5u << 20) + 3) + " bytes, SHA-256 " + sha256sum(kit);
    // The line is awaited rather than read at once, as it need not be in the log yet when
    // pick_kit() returns.
    EXPECT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains(wxString::FromUTF8(line)); }, 30s))
        << w.logs_txt->GetValue().utf8_string();
    // The line follows the server's own lines, after the log was emptied for the start.
    EXPECT_TRUE(guitest::pump_until([&] { return w.logs_txt->GetValue().Contains("Server started on port"); }));
}

}  // namespace
