// Starts simulated panels by hand, for a dry run of the program without real panels.
// Runs until interrupted (Ctrl+C) or terminated.
#include "panel_sim.h"

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace {

const char* usage =
    "usage: panel_sim [--address A]... [--first A --count N] [--port P] [--password P]\n"
    "                 [--key-dir DIR] [--fault MODE | --fault ADDRESS=MODE]...\n"
    "                 [--firmware V] [--hostname H] [--prompt TEXT] [--echo [BLOCKS]]\n"
    "  --address A     a panel on address A (repeatable)\n"
    "  --first A --count N   N panels on consecutive addresses from A (127.0.0.2 ...)\n"
    "  --port P        TCP port of every panel (default 22; 0 lets the system choose)\n"
    "  --password P    the password of user \"dud\" (default dud)\n"
    "  --key-dir DIR   keep each panel's host key in DIR/panel_<address>.key (created\n"
    "                  on first use); without it every run gets fresh keys\n"
    "  --prompt TEXT   the console's prompt, shown after the banner and after each\n"
    "                  answer (\"PANEL-12> \"); none by default\n"
    "  --echo [BLOCKS] the console prints back each line typed, in BLOCKS pieces\n"
    "                  (default 1)\n"
    "  --fault MODE    fault of every panel; ADDRESS=MODE for one panel. Modes:\n"
    "                  refuse-password silent hang invalid-utf8 split-multibyte\n"
    "                  close-mid-download burst-exit changed-host-key\n"
    "                  no-channel-confirm reboot-stays-up close-after-download\n"
    "                  keyboard-interactive old-key-exchange\n";

// The handler does nothing but set this flag, as little else is allowed inside a signal handler.
// The wait loop in main looks at it every 100 ms, so stopping and reporting run on the main
// thread.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

std::string next_address(const std::string& a, int step) {
    in_addr addr{};
    if (inet_pton(AF_INET, a.c_str(), &addr) != 1) throw std::invalid_argument("not an IPv4 address: " + a);
    addr.s_addr = htonl(ntohl(addr.s_addr) + static_cast<uint32_t>(step));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> addresses;
    std::string first;
    int count = 0;
    // A template: the options fill it in once, and each panel gets a copy with its own address,
    // key file and extra faults.
    panel_sim::PanelConfig base;
    // Without this the "download" lines at the end would have no sha256 to print.
    base.hash_downloads = true;
    std::string key_dir;
    // Keyed by the address exactly as typed, and looked up later by the panel's address text.
    std::map<std::string, std::set<panel_sim::Fault>> faults_of;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves i on past the value, so that the loop does not take it for the next option. A
            // missing value throws and the program exits with 2.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--address") addresses.push_back(value());
            else if (arg == "--first") first = value();
            else if (arg == "--count") count = std::stoi(value());
            else if (arg == "--port") base.port = static_cast<std::uint16_t>(std::stoi(value()));
            else if (arg == "--password") base.password = value();
            else if (arg == "--key-dir") key_dir = value();
            else if (arg == "--firmware") base.firmware = value();
            else if (arg == "--hostname") base.hostname = value();
            else if (arg == "--prompt") base.prompt = value();
            else if (arg == "--echo") {
                base.echo_blocks = 1;
                // BLOCKS is optional, so the next argument is taken only if it starts with a digit
                // from 1 to 9. "--echo 3" gives 3 pieces, while in "--echo --port 22" the echo
                // stays at 1 and --port is read as an option.
                if (i + 1 < argc && argv[i + 1][0] >= '1' && argv[i + 1][0] <= '9') base.echo_blocks = std::stoi(value());
            }
            else if (arg == "--fault") {
                const std::string v = value();
                const auto eq = v.find('=');
                if (eq == std::string::npos) base.faults.insert(panel_sim::fault_from_name(v));
                else faults_of[v.substr(0, eq)].insert(panel_sim::fault_from_name(v.substr(eq + 1)));
            } else if (arg == "--help" || arg == "-h") {
                std::cout << usage;
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        if (!first.empty())
            for (int k = 0; k < count; ++k) addresses.push_back(next_address(first, k));
        if (addresses.empty()) addresses.push_back("127.0.0.2");
        // Has to exist before the first panel starts, because a panel writes its new key into it.
        if (!key_dir.empty()) std::filesystem::create_directories(key_dir);
    } catch (const std::exception& e) {
        std::cerr << "panel_sim: " << e.what() << "\n" << usage;
        return 2;
    }

    // Set before any panel starts, so an interrupt during start-up still leads through the stop
    // and the report below.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    panel_sim::Simulator sim;
    try {
        for (const auto& a : addresses) {
            panel_sim::PanelConfig c = base;
            c.address = a;
            if (!key_dir.empty()) c.host_key_file = std::filesystem::path(key_dir) / ("panel_" + a + ".key");
            // Adds to the template's faults and does not replace them. An address without faults
            // of its own yields an empty set here.
            for (auto f : faults_of[a]) c.faults.insert(f);
            auto& p = sim.add(c);
            // Asks the panel for its port and does not print the option's value, since with --port
            // 0 the system has chosen one.
            std::cout << "panel " << p.address() << ":" << p.port() << " key " << p.host_key_fingerprint();
            for (auto f : p.config().faults) std::cout << " fault " << panel_sim::fault_name(f);
            std::cout << "\n";
        }
    } catch (const std::exception& e) {
        // Exit code 1 means a panel could not start, for example because its port is taken; 2
        // means the command line was wrong.
        std::cerr << "panel_sim: " << e.what() << "\n";
        return 1;
    }
    // The flush matters when a script reads this through a pipe: it sees the panel lines and
    // "ready" at once and can begin.
    std::cout << "ready" << std::endl;
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Joins the panels' threads first, so the counts and downloads printed below no longer change.
    sim.stop();
    for (const auto& p : sim.panels())
        std::cout << "panel " << p->address() << ": " << p->sessions_accepted() << " sessions, "
                  << p->downloads().size() << " downloads, " << p->reboots() << " reboots\n";
    // What each panel received, so a script can check a kit arrived whole.
    for (const auto& p : sim.panels())
        for (const auto& d : p->downloads())
            std::cout << "download " << p->address() << " " << d.url << " " << d.bytes << " bytes "
                      << (d.complete && d.error.empty() ? "complete" : "failed") << " sha256 " << d.sha256 << "\n";
    return 0;
}
