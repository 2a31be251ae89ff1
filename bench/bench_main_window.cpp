// Main window figures, each beside a peer measured in the same run:
//  1. start-up to the first shown window with 10,000 saved units (the engine that
//     reads them, the window, the engine's start), against the same start-up with
//     an empty list;
//  2. with 10,000 units listed: deleting 5,000 selected rows, and importing a
//     10,000-row CSV file: the GUI thread's time for the command and for drawing
//     the list after it, against one save of the same list done alone;
//  3. a burst of 2,000 status changes (20 transfers of 100 steps each, as "HTTP
//     Progress" from 20 threads) on a 1,000-unit list: GUI-thread busy time per
//     status change (the row refresh; the engine takes the report and asks for the
//     save on the sending thread) and the longest single stall, and the saves it
//     cost.
// Run under a display: xvfb-run -a build/bench/bench_main_window
#include "core/engine/engine.h"
#include "core/storage/preferences_file.h"
#include "gui/main_window/quorvel_updater.h"

#define wxTEST_DIALOG_HOOK_CLASS wxTestingModalHook
#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/testing.h>

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The benchmark talks to nothing outside this machine.
qv::EngineOptions bench_options() {
    qv::EngineOptions o = qv::EngineOptions::installed();
    o.update_server_url = "https://127.0.0.1:9";
    o.ssh_workers = 0;
    return o;
}
WindowOptions bench_window_options() {
    WindowOptions o;
    o.open_url = [](const std::string&) { return true; };
    return o;
}

// A run of the program as main() makes it: the engine (it reads the preferences),
// the window over it, the engine's start; and its end, the window first.
struct Run {
    std::unique_ptr<qv::Engine> engine;
    Quorvel_Updater* window = nullptr;
};


double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ip_of(int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

void write_units(const fs::path& file, int n) {
    qv::Preferences p;
    qv::UnitList units;
    for (int i = 0; i < n; ++i) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip_of(i))));
    p.set_main_list(units);
    qv::write_preferences_file(file, p);
}

// Processes the GUI thread's pending work once; returns how long it was busy.
Clock::duration serve_once() {
    const auto t0 = Clock::now();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    return Clock::now() - t0;
}

Run start_run() {
    Run run;
    run.engine = std::make_unique<qv::Engine>(bench_options());
    run.window = new Quorvel_Updater(*run.engine, bench_window_options());
    run.window->Show();
    run.engine->start();
    return run;
}

void end_run(Run& run) {
    run.window->Destroy();
    wxTheApp->ProcessIdle();
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    run.engine->shutdown();
    std::cout.rdbuf(old);
    run.engine.reset();
}

double startup_ms(const fs::path& appdata, int units) {
    write_units(appdata / "Quorvel Updater" / "Quorvel_Updater.pkl", units);
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    const auto t0 = Clock::now();
    Run run = start_run();
    Quorvel_Updater* w = run.window;
    while (!w->IsShownOnScreen()) serve_once();
    w->Update();  // the first paint
    const auto t1 = Clock::now();
    std::cout.rdbuf(old);
    if (w->unit_list().GetItemCount() != units) std::abort();
    end_run(run);
    return ms(t1 - t0);
}

// Marks the start of every event the GUI thread handles, so the longest single
// piece of work can be told apart from a long run of short ones.
class EventClock : public wxEventFilter {
public:
    int FilterEvent(wxEvent&) override {
        const auto now = Clock::now();
        if (running_) longest_ = std::max(longest_, now - last_);
        last_ = now;
        running_ = true;
        return Event_Skip;
    }
    void batch_end() {
        if (running_) longest_ = std::max(longest_, Clock::now() - last_);
        running_ = false;
    }
    Clock::duration longest() const { return longest_; }

private:
    Clock::time_point last_{};
    bool running_ = false;
    Clock::duration longest_{};
};

// Saves write a temporary file of their own before renaming it into place.
int count_saves(int fd) {
    int n = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + got;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && std::string(ev->name).rfind("Quorvel_Updater.pkl.tmp-", 0) == 0) ++n;
            p += sizeof(inotify_event) + ev->len;
        }
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Answers the CSV file dialog with a path (GTK's chooser takes it in asynchronously)
// and notes when the dialog handed back, so that the import's own time is told
// apart from the dialog's.
class PickFile : public wxExpectModal<wxFileDialog> {
public:
    PickFile(const fs::path& path, Clock::time_point& answered)
        : wxExpectModal<wxFileDialog>(wxString::FromUTF8(path.string())), path_(path), answered_(answered) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override {
        const wxString path = wxString::FromUTF8(path_.string());
        dlg->SetPath(path);
        for (int i = 0; i < 5000 && dlg->GetPath() != path; ++i) {
            wxTheApp->ProcessPendingEvents();
            wxYield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        answered_ = Clock::now();
        return wxID_OK;
    }

private:
    fs::path path_;
    Clock::time_point& answered_;
};

// A menu command as it comes from the list's context menu.
void command(Quorvel_Updater* w, wxWindowID id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    ev.SetEventObject(w->olv_panel);
    w->olv_panel->GetEventHandler()->ProcessEvent(ev);
}

// The GUI thread's time for one command, and for what it leaves to do afterwards
// (posted work, drawing the list), in milliseconds.
struct CommandTime {
    double command_ms, after_ms;
};
template <class Run>
CommandTime time_command(Quorvel_Updater* w, Run run) {
    const auto t0 = Clock::now();
    run();
    const auto t1 = Clock::now();
    wxTheApp->ProcessPendingEvents();
    w->Update();
    wxTheApp->Yield(true);
    const auto t2 = Clock::now();
    return {ms(t1 - t0), ms(t2 - t1)};
}

// Opens a window on a list of `units` saved units.
Run open_window(const fs::path& appdata, int units) {
    write_units(appdata / "Quorvel Updater" / "Quorvel_Updater.pkl", units);
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    Run run = start_run();
    while (!run.window->IsShownOnScreen()) serve_once();
    run.window->Update();
    std::cout.rdbuf(old);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (!::mkdtemp(root.data())) return 1;
    ::setenv("APPDATA", root.c_str(), 1);
    fs::create_directories(fs::path(root) / "Quorvel Updater");
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    {
        // 1. Start-up.
        std::vector<double> big, empty;
        for (int run = 0; run < 5; ++run) {
            empty.push_back(startup_ms(root, 0));
            big.push_back(startup_ms(root, 10000));
        }
        std::printf("start-up to first shown window: %d units %.1f ms, empty list %.1f ms, ratio %.2f (median of 5)\n",
                    10000, median(big), median(empty), median(big) / median(empty));

        // 2. Deleting 5,000 of 10,000 rows; importing a 10,000-row CSV file.
        {
            const fs::path csv = fs::path(root) / "ten_thousand.csv";
            {
                std::ofstream out(csv);
                for (int i = 0; i < 10000; ++i) out << ip_of(20000 + i) << ",room " << i << "\n";
            }
            std::vector<double> del_cmd, del_after, imp_cmd, imp_after, save_alone;
            for (int round = 0; round < 3; ++round) {
                Run run = open_window(root, 10000);
                Quorvel_Updater* w = run.window;
                for (long r = 0; r < 10000; r += 2) w->unit_list().SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                serve_once();
                const CommandTime del = time_command(w, [&] {
                    wxTEST_DIALOG(command(w, w->menu_delete_unit_id), wxExpectModal<wxMessageDialog>(wxID_OK));
                });
                if (w->unit_list().GetItemCount() != 5000) std::abort();
                del_cmd.push_back(del.command_ms);
                del_after.push_back(del.after_ms);
                Clock::time_point answered{};
                Clock::time_point started{};
                const CommandTime imp = time_command(w, [&] {
                    started = Clock::now();
                    // The list holds units: "Replace the list".
                    wxTEST_DIALOG(command(w, w->import_csv_id), PickFile(csv, answered),
                                  wxExpectModal<wxMessageDialog>(wxID_YES));
                });
                if (w->unit_list().GetItemCount() != 10000) std::abort();
                // The command's time without the file dialog's own.
                imp_cmd.push_back(imp.command_ms - ms(answered - started));
                imp_after.push_back(imp.after_ms);
                const auto t0 = Clock::now();
                run.engine->save();
                save_alone.push_back(ms(Clock::now() - t0));
                end_run(run);
            }
            std::printf("delete 5,000 selected of 10,000 rows: GUI thread %.1f ms for the command (save included) + "
                        "%.1f ms after it (median of 3)\n",
                        median(del_cmd), median(del_after));
            std::printf("import a 10,000-row CSV file: GUI thread %.1f ms for the command (save included) + %.1f ms "
                        "after it (median of 3)\n",
                        median(imp_cmd), median(imp_after));
            std::printf("one save of the 10,000 units alone: %.1f ms (median of 3)\n", median(save_alone));
        }

        // 3. Burst of status changes.
        Run run = open_window(root, 1000);
        Quorvel_Updater* w = run.window;
        qv::Engine& engine = *run.engine;
        qv::SignalBus& bus = engine.bus();

        // The floor: one plain save of the same list, on the GUI thread.
        std::vector<double> save_times;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            engine.save();
            save_times.push_back(ms(Clock::now() - t0));
        }
        const double one_save = median(save_times);

        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(watch, (fs::path(root) / "Quorvel Updater").c_str(), IN_CREATE);
        EventClock clock;
        wxEvtHandler::AddFilter(&clock);
        constexpr int transfers = 20, steps = 100;
        std::atomic<int> finished{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < transfers; ++t) {
            senders.emplace_back([&, t] {
                for (int s = 1; s <= steps; ++s) {
                    bus.send("HTTP Progress", {{"status", std::pair<std::string, std::string>(
                                                              ip_of(t * 50), std::to_string(s) + "%")}});
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                ++finished;
            });
        }
        Clock::duration busy{}, longest{};
        const auto start = Clock::now();
        auto last_ready = [&] {
            for (int t = 0; t < transfers; ++t)
                if (w->unit_list().get_objects()[static_cast<std::size_t>(t * 50)]->status() != "100%") return false;
            return w->display_settled() && !wxTheApp->HasPendingEvents() && engine.saves_settled();
        };
        while (finished < transfers || !last_ready()) {
            const bool work = wxTheApp->HasPendingEvents();
            const auto d = serve_once();
            clock.batch_end();
            if (work) {
                busy += d;
                longest = std::max(longest, d);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        const auto wall = Clock::now() - start;
        for (auto& s : senders) s.join();
        wxEvtHandler::RemoveFilter(&clock);
        const int saves = count_saves(watch);
        ::close(watch);
        const int changes = transfers * steps;
        std::printf("burst of %d status changes on 1000 units: GUI busy %.3f ms per change (%.0f ms in all over %.0f ms "
                    "of burst), %d saves; longest single piece of GUI work %.1f ms; longest run without a break %.1f ms\n",
                    changes, ms(busy) / changes, ms(busy), ms(wall), saves, ms(clock.longest()), ms(longest));
        std::printf("one save of 1000 units: %.2f ms; one save per change on the GUI thread would keep it busy %.0f ms\n",
                    one_save, one_save * changes);
        end_run(run);
    }
    fs::remove_all(root);
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
