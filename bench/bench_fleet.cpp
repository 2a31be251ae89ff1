// Fleet benchmark: the real program (the engine with its twenty SSH workers and
// file server, the window over it) updating simulated panels, beside its floor
// measured in the same run.
// The panels run in a separate panel_sim process; nginx (its own processes) is the
// peer file server. Run through bench/run_fleet.sh (root: a network namespace of
// its own, Xvfb).
//
//   bench_fleet [PANELSxMIB ...]      default: 100x64 1000x4
//   QV_PANELS_NICE=10 runs the simulated panels at a lower priority than the program.
//
// For each fleet:
// - floor: the same downloads of the same kit from nginx on the same loopback,
//   twenty at a time (as the twenty workers), fetched with libcurl and taken
//   through SHA-256 as the simulated panels fetch and check them (on the same
//   cores); plus one panel's own SSH dialogue (an SSH worker updating one panel with
//   a one-block kit from nginx: login, shell, webu, the panel's progress and its
//   pause before "100%") times the waves of twenty;
// - the program: the wall time of "Update Firmware" on every panel until every row
//   shows the job's end, against the floor (and against the larger of its two parts
//   alone); the GUI thread's busy share and its longest stall (from GLib's main
//   loop), the most CPU one turn of the loop took and the number of turns, the
//   longest wait of a probe posted to the window, the saves of the preferences file, and the program's peak memory (VmHWM,
//   counted from before the engine was made).
#include "core/engine/engine.h"
#include "core/model/datastore.h"
#include "core/storage/preferences_file.h"
#include "gui_clock.h"
#include "core/fileserver/http_server.h"
#include "core/base/job_queue.h"
#include "gui/main_window/quorvel_updater.h"
#include "core/base/signal_bus.h"
#include "core/ssh/ssh_jobs.h"
#include "bench_peers.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/filepicker.h>
#include <wx/init.h>
#include <wx/weakref.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int workers = 20;

using bench::address_of;
using bench::Body;
using bench::Child;
using bench::fetch_all;
using bench::free_port;
using bench::Nginx;
using bench::one_panel_dialogue;
using bench::seconds_since;

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        std::this_thread::sleep_for(1ms);
    }
}

long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Starts the peak over from what the process holds now.
void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }


double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


// Counts the saves of the preferences file: each writes a temporary file of its own.
class SaveCounter {
public:
    explicit SaveCounter(const fs::path& folder) {
        fs::create_directories(folder);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~SaveCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::string(ev->name).rfind("Quorvel_Updater.pkl.tmp-", 0) == 0) ++count_;
                p += sizeof(inotify_event) + ev->len;
            }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

bool job_ended(const std::string& s) {
    return s == "Success" || s.rfind("Unable", 0) == 0 || s.find(" -- ") != std::string::npos;
}

struct Fleet {
    int panels;
    std::size_t kit_mib;
};

int run_fleet(const Fleet& fleet, const fs::path& root, Nginx& nginx) {
    const std::size_t kit_size = fleet.kit_mib << 20;
    const int waves = (fleet.panels + workers - 1) / workers;
    const fs::path kit_dir = root / "kits";
    const std::string kit_name = "quorvel_fw_" + std::to_string(fleet.kit_mib) + ".kit";
    const fs::path kit = kit_dir / kit_name;
    std::vector<unsigned char> kit_sha256;
    {
        std::ofstream f(kit, std::ios::binary);
        std::mt19937_64 random(fleet.kit_mib);
        std::vector<std::uint64_t> block(8192);
        EVP_MD_CTX* digest = EVP_MD_CTX_new();
        EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
        for (std::size_t written = 0; written < kit_size; written += block.size() * 8) {
            for (auto& v : block) v = random();
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            EVP_DigestUpdate(digest, block.data(), block.size() * 8);
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        EVP_DigestFinal_ex(digest, md, &md_len);
        EVP_MD_CTX_free(digest);
        kit_sha256.assign(md, md + md_len);
    }
    const fs::path appdata = root / ("appdata-" + std::to_string(fleet.panels));
    fs::create_directories(appdata);
    ::setenv("APPDATA", appdata.c_str(), 1);

    // QV_PANELS_NICE: the simulated panels at a lower priority than the program, as
    // the panels are machines of their own in the field and take no CPU from the PC.
    const char* panels_nice = std::getenv("QV_PANELS_NICE");
    Child sim({PANEL_SIM_PROGRAM, "--first", address_of(0), "--count", std::to_string(fleet.panels), "--password",
               "fleet-pass"},
              panels_nice ? std::atoi(panels_nice) : 0, SIGKILL);
    if (!sim.wait_line("ready")) {
        std::cerr << "panel_sim did not start\n";
        return 1;
    }

    // The floor. nginx's downloads are timed before and after the program's run, and
    // the faster counts: the machine may be shared.
    const double nginx_before = fetch_all(nginx.url(kit_name), fleet.panels, workers, kit_size, kit_sha256);
    if (nginx_before < 0) {
        std::cerr << "a download from nginx came back short or altered\n";
        return 1;
    }
    // A known-keys file of this fleet's own: each panel_sim start makes fresh keys.
    const double dialogue_s = one_panel_dialogue(address_of(0), nginx.url("one_block.kit"),
                                                 root / ("floor_known_keys_" + std::to_string(fleet.panels)));
    if (dialogue_s < 0) return 1;

    // The program.
    reset_hwm();
    int rc = 0;
    wxWeakRef<Quorvel_Updater> w;
    {
        // The fleet and the panels' password are in the preferences file, as the
        // program finds them at a start.
        {
            qv::Preferences p;
            p.set_qrvl_password("fleet-pass");
            qv::UnitList listed;
            for (int i = 0; i < fleet.panels; ++i)
                listed.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(address_of(i))));
            p.set_main_list(listed);
            qv::write_preferences_file(appdata / "Quorvel Updater" / "Quorvel_Updater.pkl", p);
        }
        qv::EngineOptions o = qv::EngineOptions::installed();
        o.update_server_url = "https://127.0.0.1:9";
        WindowOptions wo;
        wo.open_url = [](const std::string&) { return true; };
        std::ostringstream quiet;  // the start-up's console lines
        auto* old = std::cout.rdbuf(quiet.rdbuf());
        // As main() makes the program: the engine, the window over it, the start.
        qv::Engine engine(o);
        w = new Quorvel_Updater(engine, wo);
        w->Show();
        engine.start();
        // A run given up ends as any other: the window first, then the engine.
        auto give_up = [&](const char* why) {
            std::cout.rdbuf(old);
            std::cerr << why << "\n";
            w->Destroy();
            wxTheApp->ProcessIdle();
            engine.shutdown();
            return 1;
        };
        const qv::UnitList units = engine.units();
        w->file_picker_txt->SetPath(wxString::FromUTF8(kit.string()));
        wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w->file_picker_txt, w->file_picker_txt->GetId(),
                                w->file_picker_txt->GetPath());
        w->file_picker_txt->GetEventHandler()->ProcessEvent(ev);
        pump_until([&] {
            return w->server_status_btn->GetLabel() == "HTTP Running" &&
                   w->ip_choice_cmb->FindString("127.0.0.1") != wxNOT_FOUND;
        },
                   30s);
        if (w->server_status_btn->GetLabel() != "HTTP Running")
            return give_up("the server did not start or 127.0.0.1 was not offered");
        std::cout.rdbuf(old);
        {
            // The user's pick of the PC address.
            w->ip_choice_cmb->SetStringSelection("127.0.0.1");
            wxCommandEvent chosen(wxEVT_CHOICE, w->ip_choice_cmb->GetId());
            chosen.SetEventObject(w->ip_choice_cmb);
            chosen.SetString("127.0.0.1");
            w->ip_choice_cmb->GetEventHandler()->ProcessEvent(chosen);
        }
        if (engine.pc_address() != "127.0.0.1" || units.size() != static_cast<std::size_t>(fleet.panels))
            return give_up("the fleet was not listed or 127.0.0.1 not chosen");
        for (long r = 0; r < w->unit_list().GetItemCount(); ++r)
            w->unit_list().SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        // A quiet start: the host checks of the start done, everything they and the
        // server told shown.
        pump_until([&] {
            return engine.interface_queue().unfinished() == 0 && engine.firewall_queue().unfinished() == 0 &&
                   w->display_settled();
        },
                   10s);

        SaveCounter saves(appdata / "Quorvel Updater");
        saves.count();
        GuiClock gui;
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        // The last row's end is watched from another thread, through the records.
        std::atomic<bool> watching{true};
        std::thread watcher([&] {
            while (watching) {
                bool all = true;
                for (const auto& u : units)
                    if (!job_ended(u->status())) {
                        all = false;
                        break;
                    }
                if (all) {
                    wxTheApp->CallAfter([&loop] { loop.ScheduleExit(); });
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        const double program_cpu_before = own_cpu_seconds();
        const double panels_cpu_before = sim.cpu_seconds();
        const auto start = Clock::now();
        timespec mono{};
        ::clock_gettime(CLOCK_MONOTONIC, &mono);
        const double span_start = static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9;
        gui.start();
        wxCommandEvent update(wxEVT_MENU, w->menu_update_firmware_id);
        update.SetEventObject(w->olv_panel);
        wxTheApp->CallAfter([&] { w->olv_panel->GetEventHandler()->ProcessEvent(update); });
        // A fleet that never ends is cut off.
        std::thread limit([&] {
            const auto until = Clock::now() + 900s;
            while (watching && Clock::now() < until) std::this_thread::sleep_for(100ms);
            if (watching) wxTheApp->CallAfter([&loop] { loop.ScheduleExit(); });
        });
        loop.Run();
        const double wall = seconds_since(start);
        const double program_cpu = own_cpu_seconds() - program_cpu_before;
        const double panels_cpu = sim.cpu_seconds() - panels_cpu_before;
        gui.stop();
        watching = false;
        watcher.join();
        limit.join();
        const int saves_during = saves.count();
        const long hwm_kib = vm_hwm_kib();

        pump_until([&] { return w->display_settled(); }, 10s);  // the last rows drawn
        int ok = 0, failed = 0;
        for (long r = 0; r < w->unit_list().GetItemCount(); ++r) {
            const std::string s = w->unit_list().cell_text(r, 4).utf8_string();
            if (s == "Success") ++ok;
            else if (job_ended(s)) ++failed;
        }

        const double nginx_after = fetch_all(nginx.url(kit_name), fleet.panels, workers, kit_size, kit_sha256);
        const double nginx_s = nginx_after > 0 ? std::min(nginx_before, nginx_after) : nginx_before;
        const double floor_s = nginx_s + dialogue_s * waves;
        const double busy_share = gui.busy_s() / gui.wall_s();
        const double ratio = wall / floor_s;
        auto goal = [](bool met) { return met ? "goal met" : "goal NOT met"; };
        std::printf("fleet update: %d panels, kit %zu MiB (%.2f GiB in all), %d workers (%d waves), %u hardware "
                    "threads%s\n",
                    fleet.panels, fleet.kit_mib, static_cast<double>(kit_size) * fleet.panels / (1 << 30), workers,
                    waves, std::thread::hardware_concurrency(),
                    panels_nice ? (std::string(", panels at nice ") + panels_nice).c_str() : "");
        std::printf("  floor   nginx, the same downloads %d at a time %8.3f s (%.0f MiB/s; before %.3f s, after "
                    "%.3f s)\n",
                    workers, nginx_s, static_cast<double>(kit_size) * fleet.panels / (1 << 20) / nginx_s, nginx_before,
                    nginx_after);
        std::printf("          one panel's SSH dialogue x %d waves %7.3f s (%.3f s each)\n", waves, dialogue_s * waves,
                    dialogue_s);
        std::printf("          floor                          %8.3f s\n", floor_s);
        std::printf("  program wall                           %8.3f s   wall/floor %.2f  (<= 1.3: %s)\n", wall, ratio,
                    goal(ratio <= 1.3));
        // The workers overlap one panel's dialogue with another's download, so the sum
        // above can be beaten; the larger part alone cannot.
        const double larger_part = std::max(nginx_s, dialogue_s * waves);
        std::printf("          against the larger part alone %8.3f s   wall/that %.2f\n", larger_part,
                    wall / larger_part);
        std::printf("          GUI thread busy                %8.3f s   %.1f%% of the wall time  (<= 20%%: %s)\n",
                    gui.busy_s(), 100 * busy_share, goal(busy_share <= 0.2));
        std::printf("            of which on a CPU %.3f s (%.1f%% of the wall time), waiting for a CPU %.3f s, blocked "
                    "(the X server's answers, for one) %.3f s\n",
                    gui.on_cpu_s(), 100 * gui.on_cpu_s() / wall, gui.waiting_for_cpu_s(),
                    std::max(0.0, gui.busy_s() - gui.on_cpu_s() - gui.waiting_for_cpu_s()));
        std::printf("          longest GUI stall              %8.1f ms  (<= 100 ms: %s); longest wait of a posted "
                    "probe %.1f ms (%zu probes)\n"
                    "          longest turn of the main loop on a CPU %.1f ms (%.4f..%.4f s on the monotonic clock); %zu "
                    "turns\n",
                    gui.longest_stall_ms(), goal(gui.longest_stall_ms() <= 100), gui.longest_probe_wait_ms(),
                    gui.probes(), gui.longest_turn_cpu_ms(), gui.longest_turn_span().first,
                    gui.longest_turn_span().second, gui.turns());
        std::printf("          saves of the preferences file  %8d   (%.1f a second)\n", saves_during,
                    saves_during / wall);
        std::printf("          peak memory (VmHWM)            %8.1f MB  (<= 150 MB at 1,000 panels: %s)\n",
                    hwm_kib / 1024.0, fleet.panels < 1000 ? "-" : goal(hwm_kib / 1024.0 <= 150));
        std::printf("          ok/failed                      %d/%d\n", ok, failed);
        std::printf("  CPU during the update: the program %.2f s (its GUI thread %.2f s), the panels %.2f s, of %.2f "
                    "core-seconds the machine had\n",
                    program_cpu, gui.on_cpu_s(), panels_cpu, wall * std::thread::hardware_concurrency());
        std::printf("          (update span %.3f..%.3f s on the monotonic clock, to cut a profile to it)\n",
                    span_start, span_start + wall);
        std::fflush(stdout);
        rc = ok == fleet.panels ? 0 : 1;
        std::cout.rdbuf(quiet.rdbuf());
        w->Close();
        wxTheApp->ProcessIdle();
        pump_until([&] { return !w; }, 10s);
        // The run's end, as main() ends it once the window is gone.
        engine.shutdown();
        std::cout.rdbuf(old);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Fleet> fleets;
    for (int i = 1; i < argc; ++i) {
        Fleet f{};
        if (std::sscanf(argv[i], "%dx%zu", &f.panels, &f.kit_mib) != 2 || f.panels <= 0 || f.kit_mib == 0) {
            std::cerr << "usage: bench_fleet [PANELSxMIB ...]   (default: 100x64 1000x4)\n";
            return 2;
        }
        fleets.push_back(f);
    }
    if (fleets.empty()) fleets = {{100, 64}, {1000, 4}};

    char root_pattern[] = "/tmp/qv-fleet-XXXXXX";
    if (!::mkdtemp(root_pattern)) return 1;
    const fs::path root = root_pattern;
    fs::create_directories(root / "kits");
    std::ofstream(root / "kits" / "one_block.kit", std::ios::binary) << std::string(16384, 'k');
    // nginx's workers give up root: they may pass through the folder and read the kits.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    wxApp::SetInstance(new wxApp());
    // The benchmark's own arguments are not wxWidgets options.
    int wx_argc = 1;
    if (!wxEntryStart(wx_argc, argv) || !wxTheApp->CallOnInit()) {
        std::cerr << "cannot start wxWidgets (is there a display?)\n";
        return 1;
    }
    fs::current_path(QV_SOURCE_DIR);
    int rc = 0;
    try {
        Nginx nginx(root, root / "kits", free_port());
        for (const auto& f : fleets) rc |= run_fleet(f, root, nginx);
    } catch (const std::exception& e) {
        std::cerr << "bench_fleet: " << e.what() << "\n";
        rc = 1;
    }
    qv::MyHTTPServer::wait_for_transfers();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
