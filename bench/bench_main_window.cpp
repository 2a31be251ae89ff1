// Main window figures, each beside a peer measured in the same run:
//  1. start-up to the first shown window with 10,000 saved units, against the same
//     start-up with an empty list;
//  2. a burst of 2,000 status changes (20 transfers of 100 steps each, as "HTTP
//     Progress" from 20 threads) on a 1,000-unit list: GUI-thread busy time per
//     status change (row refresh plus save) and the longest single stall, against
//     one plain save of the same list (the floor of a save).
// Run under a display: xvfb-run -a build/bench/bench_main_window
#include "preferences_file.h"
#include "quorvel_updater.h"

#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/init.h>

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

double startup_ms(qv::SignalBus& bus, const fs::path& appdata, int units) {
    write_units(appdata / "Quorvel Updater" / "Quorvel_Updater.pkl", units);
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    const auto t0 = Clock::now();
    auto* w = new Quorvel_Updater(bus);
    w->Show();
    while (!w->IsShownOnScreen()) serve_once();
    w->Update();  // the first paint
    const auto t1 = Clock::now();
    std::cout.rdbuf(old);
    if (w->main_list->GetItemCount() != units) std::abort();
    w->Destroy();
    wxTheApp->ProcessIdle();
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
        qv::SignalBus bus;

        // 1. Start-up.
        std::vector<double> big, empty;
        for (int run = 0; run < 5; ++run) {
            empty.push_back(startup_ms(bus, root, 0));
            big.push_back(startup_ms(bus, root, 10000));
        }
        std::printf("start-up to first shown window: %d units %.1f ms, empty list %.1f ms, ratio %.2f (median of 5)\n",
                    10000, median(big), median(empty), median(big) / median(empty));

        // 2. Burst of status changes.
        write_units(fs::path(root) / "Quorvel Updater" / "Quorvel_Updater.pkl", 1000);
        std::ostringstream quiet;
        auto* old = std::cout.rdbuf(quiet.rdbuf());
        auto* w = new Quorvel_Updater(bus);
        w->Show();
        while (!w->IsShownOnScreen()) serve_once();
        std::cout.rdbuf(old);

        // The floor: one plain save of the same list, on the GUI thread.
        std::vector<double> save_times;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            w->save_config();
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
                if (w->main_list->get_objects()[static_cast<std::size_t>(t * 50)]->status() != "100%") return false;
            return w->main_list_queue_thread.size() == 0 && !wxTheApp->HasPendingEvents();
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
        std::printf("one save of 1000 units (floor): %.2f ms; busy per change / one save = %.2f; one save per change "
                    "would keep the GUI thread busy %.0f ms\n",
                    one_save, ms(busy) / changes / one_save, one_save * changes);
        w->Destroy();
        wxTheApp->ProcessIdle();
    }
    fs::remove_all(root);
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
