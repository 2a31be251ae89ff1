// Fleet benchmark: the real program (controller window, twenty SSH workers, file
// server) updating 100 simulated panels with a 64 MiB kit. The panels run in a
// separate panel_sim process, so the peak memory printed is the program's own.
// Run through bench/run_fleet.sh (root: a network namespace of its own, Xvfb).
//
// Printed: the wall time of the update against the ideal (the kit's size over the
// loopback throughput measured in this run by a plain socket copy, times the waves of
// twenty), the program's peak memory (VmHWM), and how long the GUI thread was busy
// (time spent running its pending events and posted calls).
#include "datastore.h"
#include "quorvel_updater.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/init.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// GUI-thread time spent running events and posted calls.
Clock::duration gui_busy{};
void process_events() {
    const auto t = Clock::now();
    wxTheApp->ProcessPendingEvents();
    wxYield();
    gui_busy += Clock::now() - t;
}
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        process_events();
        if (done()) return true;
        if (Clock::now() > end) return false;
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

// Bytes per second of one plain TCP copy over loopback (the ceiling of one transfer).
double loopback_throughput(std::size_t total) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::vector<char> block(16384, 'k');  // the file server's block size
        for (std::size_t sent = 0; sent < total;) {
            const ssize_t n = ::send(fd, block.data(), std::min(block.size(), total - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const int cfd = ::accept(lfd, nullptr, nullptr);
    const auto start = Clock::now();
    std::vector<char> buf(65536);
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(cfd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
    const double secs = seconds_since(start);
    sender.join();
    ::close(cfd);
    ::close(lfd);
    return static_cast<double>(got) / secs;
}

// The panel simulator as a child process; stopped with SIGTERM and waited for.
class PanelProcess {
public:
    PanelProcess(const std::string& program, int count, const std::string& password) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const std::string n = std::to_string(count);
            ::execl(program.c_str(), program.c_str(), "--first", "127.0.0.2", "--count", n.c_str(), "--password",
                    password.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, out_))
            if (std::string(line).rfind("ready", 0) == 0) return;
        throw std::runtime_error("panel_sim did not start");
    }
    ~PanelProcess() {
        ::kill(pid_, SIGTERM);
        char line[512];
        while (std::fgets(line, sizeof line, out_)) summary_ += line;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(out_);
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string summary_;
};

}  // namespace

int main(int argc, char** argv) {
    const int panels = argc > 1 ? std::atoi(argv[1]) : 100;
    const std::size_t kit_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const std::size_t kit_size = kit_mib << 20;
    const int workers = 20;
    const int waves = (panels + workers - 1) / workers;

    char root_pattern[] = "/tmp/qv-fleet-XXXXXX";
    if (!::mkdtemp(root_pattern)) return 1;
    const fs::path root = root_pattern;
    ::setenv("APPDATA", root.c_str(), 1);
    const fs::path kit_dir = root / "kits";
    fs::create_directories(kit_dir);
    const fs::path kit = kit_dir / "quorvel_fw_bench.kit";
    {
        std::ofstream f(kit, std::ios::binary);
        std::mt19937_64 random(64);
        std::vector<std::uint64_t> block(8192);
        for (std::size_t written = 0; written < kit_size; written += block.size() * 8) {
            for (auto& v : block) v = random();
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }

    const double throughput = loopback_throughput(std::size_t(1) << 30);
    const double one_copy = static_cast<double>(kit_size) / throughput;
    const double ideal = one_copy * waves;

    int rc = 0;
    {
        PanelProcess sim(PANEL_SIM_PROGRAM, panels, "fleet-pass");

        wxApp::SetInstance(new wxApp());
        // The benchmark's own arguments are not wxWidgets options.
        int wx_argc = 1;
        if (!wxEntryStart(wx_argc, argv) || !wxTheApp->CallOnInit()) {
            std::cerr << "cannot start wxWidgets (is there a display?)\n";
            return 1;
        }
        fs::current_path(QV_SOURCE_DIR);
        {
            qv::SignalBus bus;
            ControllerOptions o;
            o.update_server_url = "https://127.0.0.1:9";
            o.open_url = [](const std::string&) { return true; };
            wxWeakRef<Quorvel_Updater> w = new Quorvel_Updater(bus, o);
            w->Show();
            process_events();
            w->prefs.set_qrvl_password("fleet-pass");
            qv::UnitList units;
            for (int i = 0; i < panels; ++i) {
                const std::uint32_t a = (127u << 24) + 2u + static_cast<std::uint32_t>(i);
                const std::string ip = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
                units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)));
            }
            w->main_list->add_objects(units);

            w->file_picker_txt->SetPath(wxString::FromUTF8(kit.string()));
            wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w->file_picker_txt, w->file_picker_txt->GetId(),
                                    w->file_picker_txt->GetPath());
            w->file_picker_txt->GetEventHandler()->ProcessEvent(ev);
            if (!pump_until([&] { return w->server_status_btn->GetLabel() == "HTTP Running" &&
                                         w->ip_choice_cmb->FindString("127.0.0.1") != wxNOT_FOUND; },
                            30s)) {
                std::cerr << "the server did not start or 127.0.0.1 was not offered\n";
                return 1;
            }
            w->ip_choice_cmb->SetStringSelection("127.0.0.1");
            for (long r = 0; r < w->main_list->GetItemCount(); ++r)
                w->main_list->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            process_events();

            const long hwm_before = vm_hwm_kib();
            gui_busy = {};
            const auto start = Clock::now();
            wxCommandEvent update(wxEVT_MENU, w->menu_update_firmware_id);
            update.SetEventObject(w->olv_panel);
            w->olv_panel->GetEventHandler()->ProcessEvent(update);
            int ok = 0, failed = 0;
            pump_until(
                [&] {
                    ok = failed = 0;
                    for (long r = 0; r < w->main_list->GetItemCount(); ++r) {
                        const std::string s = w->main_list->cell_text(r, 4).utf8_string();
                        if (s == "Success") ++ok;
                        else if (s.rfind("Unable", 0) == 0 || s.find(" -- ") != std::string::npos) ++failed;
                    }
                    return ok + failed == panels;
                },
                600s);
            const double wall = seconds_since(start);
            const double busy = std::chrono::duration<double>(gui_busy).count();

            std::printf("fleet update: %d panels, kit %zu MiB, %d workers (%d waves), %u hardware threads\n", panels,
                        kit_mib, workers, waves, std::thread::hardware_concurrency());
            std::printf("loopback copy      %8.0f MiB/s (one kit: %.3f s)\n", throughput / (1 << 20), one_copy);
            std::printf("ideal              %8.3f s (one kit x %d waves)\n", ideal, waves);
            std::printf("wall               %8.3f s   ratio %.2f\n", wall, wall / ideal);
            std::printf("ok/failed          %d/%d\n", ok, failed);
            std::printf("program VmHWM      %8ld KiB before the update, %ld KiB after\n", hwm_before, vm_hwm_kib());
            std::printf("GUI thread busy    %8.3f s (%.1f%% of the wall time)\n", busy, 100.0 * busy / wall);
            rc = ok == panels ? 0 : 1;
            w->Destroy();
            wxTheApp->ProcessIdle();
            process_events();
        }
        wxTheApp->OnExit();
        wxEntryCleanup();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
