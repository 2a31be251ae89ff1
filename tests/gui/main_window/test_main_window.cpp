// The main window: layout, start-up from the preferences file, and closing.
#include "gui/main_window/main_window_fixture.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

using namespace std::chrono_literals;

// The engine is made before the window so that the capture and the recorder are already in place
// when the preferences load and the start-up messages go out. With no file to load, the start must
// fall back to defaults, ask nothing of the server and leave no settings file behind.
TEST_F(MainWindowTest, FirstStartShowsTitleEmptyListAndWritesNothing) {
    guitest::ConsoleCapture console;
    auto& e = new_engine();
    guitest::Recorder control(e.bus(), "Server Control", {"data"});
    auto& w = open_window();

    EXPECT_EQ(w.GetTitle(), "Quorvel Updater v0.0.5");
    EXPECT_EQ(engine().storage_folder(), appdata_.storage());
    EXPECT_EQ(engine().storage_file().filename(), "Quorvel_Updater.pkl");
    EXPECT_EQ(engine().firewall_app_name(), "quorvel_updater_v0.0.5.exe");
    // Only the fixed start of the line is looked for, its two trailing spaces included, so the
    // reason printed after it may vary.
    EXPECT_NE(console.text().find("unable to load plk  "), std::string::npos) << console.text();
    EXPECT_TRUE(engine().preferences() == qv::Preferences());
    EXPECT_TRUE(w.unit_list().get_objects().empty());
    EXPECT_TRUE(w.unit_list().empty_list_msg_shown());
    EXPECT_EQ(w.unit_list().empty_list_msg(), "No added quorvel units");
    EXPECT_EQ(control.count(), 0u);
    // The settings folder holds only the lock that keeps a second copy off it.
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(appdata_.storage()))
        written.push_back(e.path().filename().string());
    // The whole vector is compared, so one more file of whatever name fails the test. Directory
    // iteration has no set order, which does not matter while a single entry is expected.
    EXPECT_EQ(written, std::vector<std::string>{"Quorvel_Updater.lock"});
    EXPECT_TRUE(w.GetIcons().IsOk()) << "icon/qvu.ico was not loaded";
}


// Pins the fixed texts, flags and sizes of the window as it stands before a server message
// arrives. Menu entries are compared as complete ordered lists, so adding, renaming or moving one
// means changing the expected list here too.
TEST_F(MainWindowTest, LayoutLabelsMenusAndColumns) {
    auto& w = open_window();
    // 600 pixels wide at least; never so low that the unit list or the log box would
    // be squeezed below their minimum heights (tests/gui/main_window/test_layout.cpp
    // has the sizes on screens of their own).
    auto fitted = [&] {
        // Outer height less client height is what the title bar, borders and menu bar take; the
        // sizer's minimum is what the content needs. With an outer height of 640, a client height
        // of 580 and a sizer minimum of 500, the result is 60 + 500 = 560. It is worked out anew
        // at each call.
        return w.GetSize().GetHeight() - w.GetClientSize().GetHeight() + w.GetSizer()->CalcMin().GetHeight();
    };
    EXPECT_EQ(w.GetMinSize().GetWidth(), 600);
    EXPECT_EQ(w.GetMinSize().GetHeight(), fitted());
    EXPECT_GE(w.GetSize().GetHeight(), fitted());
    EXPECT_GE(w.unit_list().GetSize().GetHeight(), QuorvelUpdaterFrame::list_min_height);
    EXPECT_TRUE(w.HasFlag(wxTAB_TRAVERSAL));

    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");
    EXPECT_EQ(w.clear_log_btn->GetLabel(), "Clear Log");
    EXPECT_EQ(w.domain_chk->GetLabel(), "Domain");
    EXPECT_EQ(w.private_chk->GetLabel(), "Private");
    EXPECT_EQ(w.public_chk->GetLabel(), "Public");
    for (auto* box : {w.domain_chk, w.private_chk, w.public_chk}) {
        EXPECT_FALSE(box->GetValue());
        EXPECT_FALSE(box->IsEnabled()) << "firewall boxes are display-only";
    }
    EXPECT_FALSE(w.server_status_btn->IsEnabled());
    // IsThisEnabled reads the panel's own flag, while IsEnabled is also false when only a parent
    // is disabled. This check therefore proves that the panel itself was switched off.
    EXPECT_FALSE(w.status_panel->IsThisEnabled());
    EXPECT_FALSE(w.port_txt->IsEnabled());
    EXPECT_EQ(w.port_txt->GetSize().GetWidth(), 70);
    EXPECT_TRUE(w.logs_txt->IsMultiLine());
    EXPECT_FALSE(w.logs_txt->IsEditable());
    EXPECT_EQ(w.ip_choice_cmb->GetCount(), 0u);

    // Labels and their tooltips, in creation order.
    std::vector<std::pair<wxString, wxString>> labels;
    // A std::function is used because the lambda has to call itself by name. The walk goes depth
    // first and records a label before entering its children, so texts inside nested panels are
    // found as well.
    std::function<void(wxWindow*)> walk = [&](wxWindow* win) {
        for (wxWindow* child : win->GetChildren()) {
            if (auto* t = dynamic_cast<wxStaticText*>(child))
                labels.emplace_back(t->GetLabel(), t->GetToolTipText());
            walk(child);
        }
    };
    walk(w.server_directory);
    const std::vector<std::pair<wxString, wxString>> expected{
        {"Firmware File", "Please select the KIT file for transfer"},
        {"Computer IP for Panel to use", "This IP has to be reachable from the panel to your PC."},
        {"Port", "This port is randomly choosen by Windows"},
        {"Firewall Allows Server On", ""},
    };
    // Label and tooltip are compared as a pair, so the right tooltip on the wrong label fails.
    // Only presence is checked: further labels or another order pass.
    for (const auto& e : expected)
        EXPECT_NE(std::find(labels.begin(), labels.end(), e), labels.end()) << e.first.utf8_string();

    // Menu bar and context menu.
    wxMenuBar* bar = w.GetMenuBar();
    // This stops the test on a mismatch, since the lines below index the menus 0 to 2.
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Tools");
    EXPECT_EQ(bar->GetMenuLabelText(2), "Help");
    // Alt+F, Alt+T, Alt+H.
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    // GetMenuLabel keeps the ampersand that marks the Alt key, whereas GetMenuLabelText above
    // strips it. Both are checked because a lost mnemonic would not show in the plain text.
    EXPECT_EQ(bar->GetMenuLabel(1), "&Tools");
    EXPECT_EQ(bar->GetMenuLabel(2), "&Help");
    auto item_labels = [](wxMenu* m) {
        std::vector<wxString> out;
        for (auto* item : m->GetMenuItems())
            if (!item->IsSeparator()) out.push_back(item->GetItemLabelText());
        return out;
    };
    // The ellipsis is not ASCII. FromUTF8 decodes it the same way everywhere, while a plain narrow
    // literal would be converted by the current locale.
    const wxString export_results = wxString::FromUTF8("Export Results\u2026");
    const wxString unit_details = wxString::FromUTF8("Unit Details\u2026");
    EXPECT_EQ(item_labels(bar->GetMenu(0)), (std::vector<wxString>{"Preferences", export_results, "Exit"}));
    EXPECT_EQ(item_labels(bar->GetMenu(1)),
              (std::vector<wxString>{"Add a Unit", "Add IP Range", "Import IP List from CSV", "Select Failed",
                                     "Retry Failed", "Cancel Queued", wxString::FromUTF8("Rollout\u2026"),
                                     "Pause Rollout", "Resume Rollout", "Stop Rollout"}));
    EXPECT_EQ(item_labels(bar->GetMenu(2)), (std::vector<wxString>{"About"}));
    EXPECT_EQ(item_labels(w.unit_menu), (std::vector<wxString>{"Get Unit Information", "Update Firmware",
                                                                "Add a Unit", "Delete Unit", "Reboot",
                                                                "Forget Panel Key", unit_details, "Select Failed",
                                                                "Retry Failed", "Cancel Queued", "Pause Rollout",
                                                                "Resume Rollout", "Stop Rollout"}));

    // Columns.
    const std::vector<std::tuple<wxString, int, int>> columns{{"Time", wxLIST_FORMAT_RIGHT, 110},
                                                              {"MAC", wxLIST_FORMAT_RIGHT, 140},
                                                              {"IP", wxLIST_FORMAT_RIGHT, 120},
                                                              {"Firmware", wxLIST_FORMAT_RIGHT, 140},
                                                              {"Status", wxLIST_FORMAT_CENTRE, 220}};
    ASSERT_EQ(w.unit_list().GetColumnCount(), 5);
    // The control's own columns and the list's column definitions are counted separately, because
    // the loop below indexes both with the same i.
    ASSERT_EQ(w.unit_list().columns().size(), 5u);
    for (int i = 0; i < 5; ++i) {
        wxListItem col;
        // GetColumn fills in only the fields named in the mask; without the format bit, the
        // alignment compared below would not be read.
        col.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH | wxLIST_MASK_FORMAT);
        ASSERT_TRUE(w.unit_list().GetColumn(i, col));
        EXPECT_EQ(col.GetText(), std::get<0>(columns[i]));
        // Status takes the width the list has beyond the others.
        if (i < 4)
            EXPECT_EQ(w.unit_list().GetColumnWidth(i), std::get<2>(columns[i]));
        else
            EXPECT_GE(w.unit_list().GetColumnWidth(i), std::get<2>(columns[i]));
        EXPECT_EQ(col.GetAlign(), std::get<1>(columns[i])) << i;
        EXPECT_EQ(w.unit_list().columns()[static_cast<std::size_t>(i)].editable(), i == 2) << "only IP is editable";
    }

    // The about data comes from a static function, so it can be checked without opening a dialog
    // that would wait for the user.
    const wxAboutDialogInfo about = QuorvelUpdaterFrame::about_info();
    EXPECT_EQ(about.GetName(), "Quorvel Updater");
    EXPECT_EQ(about.GetVersion(), "v0.0.5");
    EXPECT_TRUE(about.GetDescription().StartsWith("Quorvel Updater is a tool for updating Quorvel Panels.\n"));
    EXPECT_EQ(about.GetDevelopers().size(), 1u);
}

// Extra height must go to the unit list alone, with the log box unchanged, and a size below the
// minimum must not last.
TEST_F(MainWindowTest, GrowingTheWindowGivesTheHeightToTheList) {
    auto& w = open_window();
    // The first layout is done once the window has its start-up height.
    ASSERT_TRUE(guitest::pump_until([&] { return w.IsShownOnScreen() && w.GetSize().GetHeight() >= 600; }));
    // Both heights are taken before the resize as the baseline. If the list is 300 high here, it
    // must be 550 after the window grows by 250.
    const int list_h = w.unit_list().GetSize().GetHeight();
    const int logs_h = w.logs_txt->GetSize().GetHeight();
    w.SetSize(w.GetSize().GetWidth(), w.GetSize().GetHeight() + 250);
    w.Layout();
    // The result of the pump is not used: it only gives the layout time to arrive. The checks
    // after it decide, and print the real heights if the wait ran out.
    guitest::pump_until([&] { return w.unit_list().GetSize().GetHeight() == list_h + 250; });
    EXPECT_EQ(w.unit_list().GetSize().GetHeight(), list_h + 250);
    EXPECT_EQ(w.logs_txt->GetSize().GetHeight(), logs_h);
    // Both values lie below the frame's minimum size, so the window has to end up larger than was
    // asked for.
    w.SetSize(100, 50);
    guitest::pump_until([&] { return w.GetSize().GetWidth() >= 600 && w.GetSize().GetHeight() >= 100; });
    EXPECT_GE(w.GetSize().GetWidth(), 600);
    EXPECT_GE(w.GetSize().GetHeight(), 100);
}

// A status belongs to one run: units saved with a status come back with that cell blank, while
// time, MAC, IP and firmware are kept.
TEST_F(MainWindowTest, SavedUnitsAreListedWithEmptyStatusAndTwelveHourTime) {
    save_units({"10.0.0.1", "10.0.0.2"}, [](qv::Preferences& p) {
        // The vector holds pointers to the units, so setting values through this local copy
        // changes the units that the preferences save.
        auto units = p.main_list();
        units[0]->set_status("Success");
        units[0]->set_mac_address("00:11:22:33:44:55");
        units[0]->set_firmware("2.4.1");
        units[0]->set_last_update(qv::from_iso("2026-03-01T14:05:09.000000"));
        units[1]->set_status("Transfer Complete");
        units[1]->set_last_update(qv::from_iso("2026-03-01T00:30:00.000000"));
    });
    auto& w = open_window();
    ASSERT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_FALSE(w.unit_list().empty_list_msg_shown());
    // 14:05:09 is shown as 02:05:09PM. The second unit covers the midnight hour, where 00:30 has
    // to read 12:30:00AM and not 00:30:00AM.
    EXPECT_EQ(w.unit_list().cell_text(0, 0), "02:05:09PM");
    EXPECT_EQ(w.unit_list().cell_text(0, 1), "00:11:22:33:44:55");
    EXPECT_EQ(w.unit_list().cell_text(0, 2), "10.0.0.1");
    EXPECT_EQ(w.unit_list().cell_text(0, 3), "2.4.1");
    EXPECT_EQ(w.unit_list().cell_text(0, 4), "");
    EXPECT_EQ(w.unit_list().cell_text(1, 0), "12:30:00AM");
    EXPECT_EQ(w.unit_list().cell_text(1, 4), "");
    // What the list shows is what the virtual list draws.
    EXPECT_EQ(w.unit_list().GetItemText(0, 0), "02:05:09PM");
}

// A settings file that cannot be parsed must survive byte for byte, because the next save would
// otherwise replace the user's only copy of the unit list.
TEST_F(MainWindowTest, UnreadableFileIsKeptBeforeTheFirstSave) {
    // An ofstream does not create missing folders, so the storage folder has to exist first. The
    // temporary stream on the next line is closed at the end of its statement, which puts the text
    // on disk before the engine reads it.
    std::filesystem::create_directories(appdata_.storage());
    std::ofstream(appdata_.file()) << "{ \"format\": 1, \"main_list\": [ { \"ip_address\": ";  // cut off
    guitest::ConsoleCapture console;
    auto& w = open_window();
    EXPECT_NE(console.text().find("unable to load plk  "), std::string::npos);
    EXPECT_TRUE(w.unit_list().get_objects().empty());
    // Start-up writes nothing back (the folder holds the file and the lock).
    // (The window's own layout file, written as it goes, is not counted.)
    auto files = [&] {
        // The empty braces become a default-constructed directory_iterator, which is the end
        // marker. Each call lists the folder afresh.
        return std::count_if(std::filesystem::directory_iterator(appdata_.storage()), {}, [](const auto& e) {
            return e.path().filename() != "Quorvel_Updater_window.ini";
        });
    };
    EXPECT_EQ(files(), 2);

    command(w.add_unit_id);  // saved like every change: the unreadable file is kept aside first
    w.unit_list().finish_edit(false);
    // Two files become three: the lock, the new settings file and the old one under its backup
    // name.
    EXPECT_EQ(files(), 3);
    // Index -1 addresses all rows, and an empty state under the selected mask clears their
    // selection, so the delete command that follows has nothing to act on.
    w.unit_list().SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    command(w.menu_delete_unit_id, w.olv_panel);  // nothing selected: no save
    w.unit_list().SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    command(w.add_unit_id);
    w.Close();
    ASSERT_TRUE(guitest::pump_until([&] {
        wxTheApp->ProcessIdle();  // the frame is deleted at idle time
        return !window_;
    }));
    EXPECT_EQ(files(), 3) << "closing the window writes nothing";
    end_run();  // the run's last save, as main() makes it once the window is gone
    std::vector<std::filesystem::path> backups;
    for (const auto& e : std::filesystem::directory_iterator(appdata_.storage()))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos) backups.push_back(e.path());
    // Several saves have run by now, yet there is one backup: only the unreadable file is set
    // aside, not the readable ones written after it.
    ASSERT_EQ(backups.size(), 1u);
    std::ifstream kept(backups[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}),
              "{ \"format\": 1, \"main_list\": [ { \"ip_address\": ");
    // Two add commands ran and the delete had no selection, which leaves two units.
    EXPECT_EQ(saved().main_list().size(), 2u);
}

// "Exit" and the close box only close the window; the run's one last save and its
// one "Shutdown" come from the engine's end after it, as main() runs it.
TEST_F(MainWindowTest, ExitAndCloseBoxEachSaveOnceAndSendShutdownOnce) {
    // Both passes use the same storage folder, so the second one starts from the file that the
    // first one saved.
    for (const bool by_exit : {true, false}) {
        SCOPED_TRACE(by_exit ? "File > Exit" : "close box");
        // The counter is made anew in each pass, so the expected numbers are the same for both:
        // one save for the added unit, a second from end_run().
        SaveCounter saves(appdata_.storage());
        int shutdowns = 0;
        auto token = std::make_shared<int>(0);
        auto& e = new_engine();
        e.bus().connect("Shutdown", token, {}, [&](const qv::Payload& p) {
            // "Shutdown" carries no arguments.
            EXPECT_TRUE(p.names().empty());
            ++shutdowns;
        });
        auto& w = open_window();
        command(w.add_unit_id);  // saved at once, like every change of the list
        EXPECT_EQ(saves.count(), 1);
        // This pointer is held beyond the window's life, because the late status update below
        // still has to send a unit that was in the list.
        const auto unit = w.unit_list().get_objects().front();
        if (by_exit)
            command(w.exit_id);
        else
            w.Close();  // what the window manager's close box asks of the frame
        ASSERT_TRUE(guitest::pump_until([&] {
            wxTheApp->ProcessIdle();  // the frame is deleted at idle time
            return !window_;
        })) << "the window is destroyed";
        EXPECT_EQ(shutdowns, 0) << "the window's close ends no run";
        EXPECT_EQ(saves.count(), 1) << "the window's close writes nothing";

        end_run();
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(saves.count(), 2);
        // The first pass adds one unit to an empty list. The second loads that unit and adds
        // another, hence two.
        EXPECT_EQ(saved().main_list().size(), by_exit ? 1u : 2u);

        // Work that still arrives from the workers after the run's end is neither
        // saved nor shown. Nothing could show that it is not, but time: the pump
        // gives any writer or posted work the chance to run.
        bus().send("Status Update", {{"data", unit}});
        // A unit that was never listed is sent as well as the known one, so that neither a redraw
        // nor an insertion can slip through after the end.
        bus().send("Status Update", {{"data", std::make_shared<qv::QuorvelUnit>()}});
        bus().send("Server Status", {{"data", qv::TextMap{{"log", "late"}}}});
        guitest::pump_for(50ms);
        EXPECT_EQ(saves.count(), 2) << "the run's last save is the last one";
        EXPECT_EQ(shutdowns, 1);
    }
}

// Brings the window into a typical working state and leaves a picture of it in the build folder.
// The shown values are asserted first, so a picture is not taken of a window that has yet to catch
// up.
TEST_F(MainWindowTest, ScreenshotWithUnits) {
    save_units({"10.0.0.11", "10.0.0.12", "10.0.0.13"}, [](qv::Preferences& p) {
        auto units = p.main_list();
        units[0]->set_firmware("2.4.1");
        units[0]->set_mac_address("00:11:22:33:44:55");
    });
    auto& w = open_window();
    bus().send("HTTP Progress", {{"status", std::pair<std::string, std::string>("10.0.0.12", "42%")}});
    bus().send("Server Status", {{"data", qv::TextMap{{"server", "started"}}}});
    bus().send("Server Status", {{"data", qv::TextMap{{"port", "8000"}}}});
    bus().send("Server Status", {{"data", qv::TextMap{{"log", "Server started on port 8000 ...."}}}});
    // The pixels are copied from the screen and not from the window, so whatever lies on top of it
    // would end up in the picture.
    w.Raise();
    settle();
    ASSERT_TRUE(guitest::pump_until([&] { return w.IsShownOnScreen(); }));
    ASSERT_EQ(w.unit_list().cell_text(1, 4), "42%");
    ASSERT_EQ(w.server_status_btn->GetLabel(), "HTTP Running");
    w.Update();  // everything shown is painted before the screen is read

    const wxRect rect = w.GetScreenRect();
    wxBitmap shot(rect.GetWidth(), rect.GetHeight());
    {
        // The inner block ends the memory DC's life before the bitmap is converted, since a bitmap
        // should not be used elsewhere while it is selected into a DC.
        wxScreenDC screen;
        wxMemoryDC mem(shot);
        mem.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
    }
    const std::filesystem::path dir = std::filesystem::path(QV_BUILD_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    const auto png = dir / "main_window.png";
    // Saving fails without a PNG handler. The lookup avoids registering the handlers again when an
    // earlier test has done so.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    ASSERT_TRUE(shot.ConvertToImage().SaveFile(wxString(png.string()), wxBITMAP_TYPE_PNG));
    // A rough check that a real image was written; what it shows is not compared.
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

}  // namespace

namespace {

// The generated frame alone: every command handler only passes the event on.
TEST(QuorvelUpdaterFrameAlone, CommandsPassTheEventOn) {
    // Top-level windows are made with new and ended with Destroy(), which only queues the
    // deletion. The idle call at the end of the test carries it out.
    auto* frame = new QuorvelUpdaterFrame(nullptr);
    for (wxWindowID id : {frame->preferences_id, frame->exit_id, frame->add_unit_id, frame->add_ip_range_id,
                          frame->import_csv_id, frame->about_id, frame->menu_get_info_id, frame->menu_update_firmware_id,
                          frame->menu_add_unit_id, frame->menu_delete_unit_id, frame->menu_reboot_id,
                          frame->export_results_id, frame->select_failed_id, frame->retry_failed_id,
                          frame->cancel_queued_id, frame->menu_unit_details_id}) {
        wxCommandEvent ev(wxEVT_MENU, id);
        ev.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(ev);
        // wxWidgets clears the skipped flag before it calls a handler, so it is true here only if
        // a handler ran and called Skip(). An ID with no handler would fail too.
        EXPECT_TRUE(ev.GetSkipped()) << id;
    }
    EXPECT_EQ(frame->GetTitle(), "");
    EXPECT_TRUE(frame->HasFlag(wxDEFAULT_FRAME_STYLE));
    frame->Destroy();
    wxTheApp->ProcessIdle();
}

// A right-click on a row reaches the context-menu handler with the row's point.
class RecordingWindow : public Quorvel_Updater {
public:
    using Quorvel_Updater::Quorvel_Updater;
    // The base handler is not called, so no popup menu opens and the test does not have to close
    // one.
    void olv_panelOnContextMenu(wxListEvent& event) override { points.push_back(event.GetPoint()); }
    std::vector<wxPoint> points;
};

TEST_F(MainWindowTest, RightClickOnARowOpensTheContextMenuThere) {
    save_units({"10.0.0.1", "10.0.0.2"});
    auto& e = new_engine();
    auto* w = new RecordingWindow(e, test_window_options());
    // The window is built by hand so that it is the recording subclass. The fixture's window_ must
    // still be set, as it is what tells the tests whether the frame exists.
    window_ = w;
    w->Show();
    e.start();
    ASSERT_TRUE(guitest::pump_until([&] { return w->IsShownOnScreen(); }));
    ASSERT_EQ(w->unit_list().GetItemCount(), 2);
    // The event is made up and processed directly, so the test needs no real pointer and the
    // handler has run by the time ProcessEvent returns. m_pointDrag is the field that GetPoint()
    // hands out.
    wxListEvent ev(wxEVT_LIST_ITEM_RIGHT_CLICK, w->unit_list().GetId());
    ev.SetEventObject(&w->unit_list());
    ev.m_itemIndex = 1;
    ev.m_pointDrag = wxPoint(40, 30);
    w->unit_list().GetEventHandler()->ProcessEvent(ev);
    // One entry shows that the click was handled once, and makes reading the first point below
    // valid.
    ASSERT_EQ(w->points.size(), 1u);
    EXPECT_EQ(w->points[0], wxPoint(40, 30));
}

}  // namespace
