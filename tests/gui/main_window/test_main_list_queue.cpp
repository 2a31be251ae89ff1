// The list display queue: server status shapes, row refreshes, and status changes
// arriving from many threads.
#include "gui/main_window/main_window_fixture.h"

#include "gui/main_window/main_list_queue.h"

#include <nlohmann/json.hpp>

#include <wx/button.h>
#include <wx/textctrl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <random>

namespace {

using namespace std::chrono_literals;
using guitest::Recorder;

// Sends bus messages, mostly from threads other than the GUI thread, and checks what arrives in
// the widgets, in the shared unit objects and in the preferences file. The usual path is a worker
// that sends and is joined, then settle(), which pumps events until the display queue is empty and
// the saves are written, and only then the checks. Tests that close or destroy the window skip
// settle(), because they are about the work still waiting at that moment. The two colours are what
// the server button's background is compared with.
const wxColour red(232, 74, 80, 255);
const wxColour green(143, 242, 146, 255);

TEST_F(MainWindowTest, ServerStatusShapes) {
    auto& w = open_window();
    Recorder control(bus(), "Server Control", {"data"});
    auto show = [&](qv::TextMap data) {
        std::thread server([&] { bus().send("Server Status", {{"data", data}}); });
        server.join();
        settle();
    };
    guitest::ConsoleCapture console;

    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");
    show({{"server", "started"}});
    show({{"port", "8000"}});
    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Running");
    EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), green);
    EXPECT_EQ(w.port_txt->GetValue(), "8000");

    show({{"server", "stopped"}});
    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");
    EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), red);
    EXPECT_EQ(w.port_txt->GetValue(), "8000") << "the port field keeps its last value";

    show({{"server", "restarting"}});
    show({{"something", "else"}});
    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");
    EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), red);

    show({{"log", "Server starting...."}});
    show({{"log", "Server started on port 8000 ...."}});
    EXPECT_EQ(w.logs_txt->GetValue(), "Server starting....\nServer started on port 8000 ....\n");
    EXPECT_EQ(console.text(), "") << "unknown values and shapes write nothing";
    EXPECT_EQ(control.count(), 0u);

    // A port error: the box, then one stop request once it is closed.
    struct PortBox : wxExpectModal<wxMessageDialog> {
        explicit PortBox(Recorder& control) : wxExpectModal<wxMessageDialog>(wxID_OK), control_(control) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            EXPECT_TRUE(dynamic_cast<Quorvel_Updater*>(dlg->GetParent())->logs_txt->GetValue().EndsWith(
                "Server starting....\n"))
                << "the lines sent before the error are shown before its box";
            EXPECT_EQ(dlg->GetTitle(), "Port unavailable");
            EXPECT_EQ(dlg->GetMessage(),
                      "Sorry that port is in use, or you don't have permission to use it.\rYou can try port 0 for auto "
                      "port selection.\r\r[Errno 98] Address already in use");
            EXPECT_EQ(control_.count(), 0u) << "no stop before the box is closed";
            return wxID_OK;
        }
        Recorder& control_;
    };
    wxTEST_DIALOG(
        {
            std::thread server([&] {
                bus().send("Server Status", {{"data", qv::TextMap{{"log", "Server starting...."}}}});
                bus().send("Server Status", {{"data", qv::TextMap{{"error", "port unavailable"},
                                                                  {"message", "[Errno 98] Address already in use"}}}});
                bus().send("Server Status", {{"data", qv::TextMap{{"log", "after the error"}}}});
            });
            server.join();
            settle();
        },
        PortBox(control));
    EXPECT_TRUE(w.logs_txt->GetValue().EndsWith("Server starting....\nafter the error\n"));
    ASSERT_EQ(control.count(), 1u);
    EXPECT_EQ(control.sends()[0].get<nlohmann::json>("data"), (nlohmann::json{{"server", "stop"}}));
    EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");

    // An error without a message: only the console line, no box, no stop.
    show({{"error", "port unavailable"}});
    EXPECT_EQ(control.count(), 1u);
    EXPECT_NE(console.text().find("Error handling message "), std::string::npos) << console.text();
    EXPECT_NE(console.text().find(" message: {'error': 'port unavailable'}"), std::string::npos) << console.text();

    // The queue goes on after the catch.
    show({{"log", "after"}});
    EXPECT_TRUE(w.logs_txt->GetValue().EndsWith("after\n"));
}

// The real file server started on a port that another program holds: the box gives
// the system's description of the error once, after the fixed text.
TEST_F(MainWindowTest, PortErrorBoxFromTheRealServer) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    const auto kits = appdata_.root() / "kits";
    std::filesystem::create_directories(kits);
    std::ofstream(kits / "update.kit") << "kit";
    save_units({}, [&](qv::Preferences& p) {
        p.set_firmware_path(kits.string());
        p.set_firmware_filename("update.kit");
        p.set_auto_port(false);
        p.set_http_port(holder.local_endpoint().port());
    });
    Recorder control(new_engine().bus(), "Server Control", {"data"});
    struct PortBox : wxExpectModal<wxMessageDialog> {
        explicit PortBox(wxString* text) : wxExpectModal<wxMessageDialog>(wxID_OK), text_(text) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            *text_ = dlg->GetMessage();
            EXPECT_EQ(dlg->GetTitle(), "Port unavailable");
            return wxID_OK;
        }
        wxString* text_;
    };
    wxString text;
    wxTEST_DIALOG(
        {
            auto& w = open_window();
            ASSERT_TRUE(guitest::pump_until([&] { return control.count() == 2; }));
            settle();
            EXPECT_EQ(w.server_status_btn->GetLabel(), "HTTP Stopped");
        },
        PortBox(&text));
    EXPECT_EQ(text.utf8_string(),
              "Sorry that port is in use, or you don't have permission to use it.\rYou can try port 0 for auto port "
              "selection.\r\rAddress already in use");
    ASSERT_EQ(control.count(), 2u);
    EXPECT_EQ(control.sends()[1].get<nlohmann::json>("data"), (nlohmann::json{{"server", "stop"}}));
}

TEST_F(MainWindowTest, LogLinesOfOneThreadKeepTheirOrder) {
    auto& w = open_window();
    std::thread server([&] {
        for (int i = 0; i < 200; ++i) bus().send("Server Status", {{"data", qv::TextMap{{"log", std::to_string(i)}}}});
    });
    server.join();
    settle();
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(w.logs_txt->GetValue().utf8_string(), expected);
}

TEST_F(MainWindowTest, LogLinesArrivingSteadilyAreAppendedAtMostTenTimesASecond) {
    auto& w = open_window();
    int appends = 0;
    w.logs_txt->Bind(wxEVT_TEXT, [&](wxCommandEvent& e) {
        ++appends;
        e.Skip();
    });
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
        for (int i = 0; i < 300; ++i) {
            bus().send("Server Status", {{"data", qv::TextMap{{"log", "line " + std::to_string(i)}}}});
            // The lines come steadily, as a server's do: this paces the sender, it
            // waits for nothing.
            std::this_thread::sleep_for(2ms);
        }
        done = true;
    });
    guitest::pump_until([&] { return done.load(); });
    server.join();
    settle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(w.logs_txt->GetValue().utf8_string(), expected);
    EXPECT_GE(appends, 1);
    EXPECT_LE(appends, static_cast<int>(seconds / 0.1) + 2) << appends << " appends in " << seconds << " s";
}

TEST_F(MainWindowTest, StatusUpdateRedrawsTheRowAndSaves) {
    save_units({"10.0.0.1", "10.0.0.2"});
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    const auto unit = w.unit_list().get_objects()[1];
    std::thread worker([&] {
        unit->set_status("Connecting");
        bus().send("Status Update", {{"data", unit}});
    });
    worker.join();
    settle();
    EXPECT_EQ(w.unit_list().cell_text(1, 4), "Connecting");
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(saved().main_list()[1]->status(), "Connecting");
}

TEST_F(MainWindowTest, RefreshOfADeletedUnitChangesNothing) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto& w = open_window();
    const auto gone = w.unit_list().get_objects()[0];
    select_rows({0});
    wxTEST_DIALOG(command(w.menu_delete_unit_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
    gone->set_status("late status");
    std::thread worker([&] { bus().send("Status Update", {{"data", gone}}); });
    worker.join();
    settle();
    EXPECT_EQ(w.unit_list().row_of(gone.get()), -1);
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    for (long r = 0; r < 2; ++r) EXPECT_EQ(w.unit_list().cell_text(r, 4), "");
    EXPECT_EQ(ips_of(saved().main_list()), listed_ips()) << "the deleted unit does not come back";
}

TEST_F(MainWindowTest, StatusUpdatesFromTwentyThreadsWhileRowsAreDeleted) {
    std::vector<std::string> ips;
    for (int i = 0; i < 400; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    save_units(ips);
    auto& w = open_window();
    const auto units = w.unit_list().get_objects();
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 20; ++t) {
        workers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            std::mt19937 rng(t);
            for (int i = 0; i < 100; ++i) {
                const auto& unit = units[rng() % units.size()];
                unit->set_status("step " + std::to_string(i) + " of " + std::to_string(t));
                bus().send("Status Update", {{"data", unit}});
                if (i % 10 == 0)
                    bus().send("HTTP Progress",
                              {{"status", std::pair<std::string, std::string>(unit->ip_address(), std::to_string(i) + "%")}});
            }
        });
    }
    go = true;
    // The user deletes rows meanwhile, on the GUI thread.
    std::mt19937 rng(99);
    for (int round = 0; round < 30; ++round) {
        const long count = w.unit_list().GetItemCount();
        if (count > 1) select_rows({static_cast<long>(rng() % count), static_cast<long>(rng() % count)});
        if (w.unit_list().GetSelectedItemCount() > 0) {
            wxTEST_DIALOG(command(w.menu_delete_unit_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
        }
        // Deletions spread over the workers' run, with the GUI thread serving
        // their redraws in between: a pace, not a wait for anything.
        guitest::pump_for(3ms);
    }
    for (auto& t : workers) t.join();
    settle();

    const auto listed = w.unit_list().get_objects();
    EXPECT_LT(listed.size(), 400u);
    EXPECT_GT(listed.size(), 300u);
    for (std::size_t r = 0; r < listed.size(); ++r) {
        ASSERT_EQ(w.unit_list().row_of(listed[r].get()), static_cast<long>(r));
        EXPECT_EQ(w.unit_list().cell_text(static_cast<long>(r), 4), wxString::FromUTF8(listed[r]->status()));
    }
    const auto file = saved().main_list();
    ASSERT_EQ(file.size(), listed.size());
    for (std::size_t r = 0; r < listed.size(); ++r) EXPECT_EQ(*file[r], *listed[r]);
}

TEST_F(MainWindowTest, ABurstOfStatusChangesFollowedAtOnceByACloseLeavesTheLastStateOnDisk) {
    std::vector<std::string> ips;
    for (int i = 0; i < 200; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    save_units(ips);
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    const auto units = w.unit_list().get_objects();
    // Twenty transfers and their SSH workers, as in an update: percentages from both
    // ends, then the worker's last word. The window keeps serving events meanwhile.
    std::atomic<int> finished{0};
    std::atomic<bool> last_word{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 20; ++t) {
        workers.emplace_back([&, t] {
            const auto& unit = units[static_cast<std::size_t>(t * 10)];
            for (int p = 1; p <= 100; ++p) {
                bus().send("HTTP Progress",
                          {{"status", std::pair<std::string, std::string>(unit->ip_address(), std::to_string(p) + "%")}});
                unit->set_status("Downloading " + std::to_string(p) + "%");
                bus().send("Status Update", {{"data", unit}});
            }
            ++finished;
            while (!last_word) std::this_thread::yield();
            unit->set_status(t % 2 ? "Success" : "Unable to update firmware: timed out");
            bus().send("Status Update", {{"data", unit}});
        });
    }
    guitest::pump_until([&] { return finished == 20; });
    // The jobs end and the user closes the window at once: the saves these last
    // changes asked for may not have run. The run ends as main() ends it, once the
    // window is gone, with its last save.
    last_word = true;
    for (auto& t : workers) t.join();
    w.Close();
    ASSERT_TRUE(guitest::pump_until([&] {
        wxTheApp->ProcessIdle();  // the frame is deleted at idle time
        return !window_;
    }));
    end_run();
    const auto file = saved().main_list();
    ASSERT_EQ(file.size(), units.size());
    for (std::size_t r = 0; r < units.size(); ++r) {
        EXPECT_EQ(*file[r], *units[r]) << "row " << r;
        if (r % 10 == 0) {
            EXPECT_EQ(file[r]->status(), (r / 10) % 2 ? "Success" : "Unable to update firmware: timed out");
        }
    }
    const int at_end = saves.count();
    EXPECT_GE(at_end, 1);
    EXPECT_LE(at_end, 40) << "4,000 status changes were folded into a few saves";
    // Only time could show that nothing more is written: the pump gives a writer
    // left over the chance to.
    guitest::pump_for(50ms);
    EXPECT_EQ(saves.count(), at_end) << "nothing is written after the run's end";
}

TEST_F(MainWindowTest, TransferReportsRightBeforeTheCloseAreInTheLastSave) {
    save_units({"10.0.0.5"});
    auto& w = open_window();
    const auto unit = w.unit_list().get_objects()[0];
    auto report = [&](const std::string& text) {
        std::thread transfer(
            [&] { bus().send("HTTP Progress", {{"status", std::pair<std::string, std::string>("10.0.0.5", text)}}); });
        transfer.join();
    };
    report("10%");
    settle();
    EXPECT_EQ(w.unit_list().cell_text(0, 4), "10%");
    // Reports that come just before the window is closed, with no turn of the GUI
    // thread in between: the run's last save, once the window is gone, holds them.
    report("41%");
    report("42%");
    w.Close();
    ASSERT_TRUE(guitest::pump_until([&] {
        wxTheApp->ProcessIdle();
        return !window_;
    }));
    end_run();
    EXPECT_EQ(unit->status(), "42%");
    EXPECT_EQ(saved().main_list()[0]->status(), "42%");
}

TEST_F(MainWindowTest, NothingIsShownOnceTheWindowIsGone) {
    save_units({"10.0.0.1"});
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    const auto unit = w.unit_list().get_objects()[0];
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread worker([&] {
        // Paced and bounded, so that the GUI thread keeps up and is never flooded.
        for (; !stop && sent < 2000; ++sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            bus().send("Status Update", {{"data", unit}});
            if (sent % 20 == 0) bus().send("Server Status", {{"data", qv::TextMap{{"log", "x"}}}});
            bus().send("Interface Update", {{"interface_list", std::vector<qv::InterfaceConfig>(1)}});
        }
    });
    guitest::pump_until([&] { return sent > 50; });
    w.Destroy();
    wxTheApp->ProcessIdle();
    EXPECT_FALSE(window_);
    // The engine goes on hearing the worker with no window to tell, while the GUI
    // thread serves what was posted before: nothing reaches the window that is
    // gone (a sanitizer build would see the use).
    const int at_destroy = sent;
    EXPECT_TRUE(guitest::pump_until([&] { return sent > at_destroy + 50; }));
    stop = true;
    worker.join();
    // The run itself goes on to its end: what the worker said last is saved.
    unit->set_status("after the window");
    bus().send("Status Update", {{"data", unit}});
    end_run();
    EXPECT_GE(saves.count(), 1);
    EXPECT_EQ(saved().main_list()[0]->status(), "after the window");
}

// Needs no window. The same form appears in the console line that ServerStatusShapes checks:
// single quotes around keys and values, and a comma and a space between pairs.
TEST(MainListQueueText, MapIsWrittenLikeADictionary) {
    EXPECT_EQ(MainListQueue::map_text({}), "{}");
    EXPECT_EQ(MainListQueue::map_text({{"error", "port unavailable"}, {"log", "x"}}),
              "{'error': 'port unavailable', 'log': 'x'}");
}

}  // namespace
