// Command-line benchmark: quorvel-cli updating 10,000 simulated panels (1 MiB kit)
// in waves of 500, beside its floor measured in the same run. Run through
// bench/bench_cli.sh (root: a network namespace of its own, only its loopback).
//
//   bench_cli [PANELS=10000] [KIT_MIB=1] [WAVE=500]
//
// - floor: the same downloads of the same kit from nginx on the same loopback,
//   twenty at a time (as the twenty workers), fetched with libcurl and taken through
//   SHA-256 as the simulated panels take theirs (the faster of a run before and one
//   after the program's), plus one panel's own SSH dialogue (an SSH worker updating
//   one panel with a one-block kit from nginx) for each round of twenty;
// - the program: quorvel-cli in its own process, as a scheduler starts it, over a CSV
//   list of every panel, "--first-wave WAVE --wave-size WAVE", its report as JSON.
//   Its wall time until it exits against the floor, its peak memory (the child's
//   ru_maxrss) and its CPU (user and system) per panel;
// - nothing lost or left running: the program ends by itself with status 0, its
//   report counts every panel succeeded, every panel received the kit whole (the
//   simulators' own record of SHA-256), the settings folder's lock is free again and
//   the saved list was not written.
// The panels run in panel_sim processes of their own (1,000 panels each); their CPU
// is theirs, not the program's.
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"
#include "core/model/datastore.h"
#include "core/ssh/ssh_jobs.h"
#include "bench_peers.h"
#include "core/storage/instance_lock.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <map>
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




// A Child's lines after it ended: the simulators' record of what each panel took.
std::vector<std::string> lines_until_end(FILE* out) {
    std::vector<std::string> lines;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) lines.emplace_back(line);
    return lines;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char h[3];
    for (auto b : bytes) {
        std::snprintf(h, sizeof h, "%02x", b);
        out += h;
    }
    return out;
}

struct CliRun {
    int status = -1;
    double wall_s = 0, cpu_s = 0;
    long max_rss_kib = 0;
};

// The program in its own process, its stdout and stderr to files; waits for its end.
CliRun run_cli(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<std::string> argv{QV_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    CliRun r;
    int wstatus = 0;
    rusage u{};
    ::wait4(pid, &wstatus, 0, &u);
    r.wall_s = seconds_since(start);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = u.ru_maxrss;
    return r;
}

// Panels in processes of 1,000 each (one listener thread per panel).
class Panels {
public:
    Panels(int count, const std::string& password) {
        for (int first = 0; first < count; first += per_process) {
            const int n = std::min(per_process, count - first);
            sims_.push_back(std::make_unique<Sim>(first, n, password));
        }
        for (auto& s : sims_)
            if (!s->ready()) throw std::runtime_error("panel_sim did not start");
    }
    // Ends the simulators; their record, one line per download.
    std::vector<std::string> downloads() {
        // Each simulator stops its panels one after another; all of them are told at
        // once, so that their stops overlap.
        for (auto& s : sims_) s->terminate();
        std::vector<std::string> out;
        for (auto& s : sims_)
            for (auto& l : s->end())
                if (l.rfind("download ", 0) == 0) out.push_back(l);
        return out;
    }
    double cpu_seconds() const {
        double t = 0;
        for (auto& s : sims_) t += s->cpu_seconds();
        return t;
    }

private:
    static constexpr int per_process = 1000;
    class Sim {
    public:
        Sim(int first, int n, const std::string& password) {
            int out[2];
            if (::pipe(out) != 0) throw std::runtime_error("pipe");
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::dup2(out[1], 1);
                ::close(out[0]);
                ::close(out[1]);
                std::string first_address = address_of(first), count = std::to_string(n);
                ::execl(PANEL_SIM_PROGRAM, PANEL_SIM_PROGRAM, "--first", first_address.c_str(), "--count",
                        count.c_str(), "--password", password.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(out[1]);
            out_ = ::fdopen(out[0], "r");
        }
        ~Sim() { end(); }
        bool ready() {
            char line[1024];
            while (std::fgets(line, sizeof line, out_))
                if (std::string(line).rfind("ready", 0) == 0) return true;
            return false;
        }
        void terminate() {
            if (pid_ > 0) ::kill(pid_, SIGTERM);
        }
        std::vector<std::string> end() {
            if (pid_ <= 0) return {};
            ::kill(pid_, SIGTERM);
            auto lines = lines_until_end(out_);
            ::waitpid(pid_, nullptr, 0);
            std::fclose(out_);
            pid_ = -1;
            return lines;
        }
        double cpu_seconds() const {
            return bench::process_cpu_seconds(pid_);
        }

    private:
        pid_t pid_ = -1;
        FILE* out_ = nullptr;
    };
    std::vector<std::unique_ptr<Sim>> sims_;
};

}  // namespace

int main(int argc, char** argv) {
    const int panels = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::size_t kit_mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1;
    const int wave = argc > 3 ? std::atoi(argv[3]) : 500;
    if (panels <= 0 || kit_mib == 0 || wave <= 0) {
        std::cerr << "usage: bench_cli [PANELS=10000] [KIT_MIB=1] [WAVE=500]\n";
        return 2;
    }
    // Ten thousand listeners and their sessions: the simulators inherit this.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    char root_pattern[] = "/tmp/qv-bench-cli-XXXXXX";
    if (!::mkdtemp(root_pattern)) return 1;
    const fs::path root = root_pattern;
    fs::create_directories(root / "kits");
    fs::create_directories(root / "settings");
    std::ofstream(root / "kits" / "one_block.kit", std::ios::binary) << std::string(16384, 'k');
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::size_t kit_size = kit_mib << 20;
    const std::string kit_name = "quorvel_fw_" + std::to_string(kit_mib) + "MiB.kit";
    const fs::path kit = root / "kits" / kit_name;
    std::vector<unsigned char> kit_sha256;
    {
        std::ofstream f(kit, std::ios::binary);
        std::mt19937_64 random(kit_mib);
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
    {
        std::ofstream csv(root / "units.csv", std::ios::binary);
        for (int i = 0; i < panels; ++i) csv << address_of(i) << "\r\n";
    }

    int rc = 0;
    try {
        Nginx nginx(root, root / "kits", free_port());
        std::cout << "bench_cli: " << panels << " panels, " << kit_mib << " MiB kit, waves of " << wave << "\n"
                  << std::flush;
        const auto started = Clock::now();
        Panels sims(panels, "fleet-pass");
        std::cout << "  panels up in " << seconds_since(started) << " s\n" << std::flush;

        const double nginx_before = fetch_all(nginx.url(kit_name), panels, workers, kit_size, kit_sha256);
        const double dialogue_s = one_panel_dialogue(address_of(0), nginx.url("one_block.kit"), root / "floor_keys");
        if (nginx_before < 0 || dialogue_s < 0) throw std::runtime_error("the floor's downloads or dialogue failed");

        // The password as a scheduled run gets it: from the environment.
        ::setenv("QUORVEL_PANEL_PASSWORD", "fleet-pass", 1);
        const double sims_cpu_before = sims.cpu_seconds();
        const CliRun cli = run_cli({"update", "--kit", kit.string(), "--units", (root / "units.csv").string(),
                                    "--first-wave", std::to_string(wave), "--wave-size", std::to_string(wave),
                                    "--settings-folder", (root / "settings").string(), "--format", "json",
                                    "--report", (root / "report.json").string()},
                                   root / "cli.out", root / "cli.err");
        const double sims_cpu = sims.cpu_seconds() - sims_cpu_before;
        const double nginx_after = fetch_all(nginx.url(kit_name), panels, workers, kit_size, kit_sha256);
        const double nginx_s = nginx_after > 0 ? std::min(nginx_before, nginx_after) : nginx_before;
        const int rounds = (panels + workers - 1) / workers;
        const double floor_s = nginx_s + dialogue_s * rounds;

        // Nothing lost or left running.
        std::size_t succeeded = 0;
        std::string run_state;
        try {
            std::ifstream in(root / "report.json");
            const auto doc = nlohmann::json::parse(in);
            succeeded = doc["run"]["succeeded"].get<std::size_t>();
            run_state = doc["run"]["state"].get<std::string>();
        } catch (const std::exception& e) {
            std::cerr << "  the report cannot be read: " << e.what() << "\n";
        }
        const auto downloads = sims.downloads();
        const std::string whole = " " + std::to_string(kit_size) + " bytes complete sha256 " + hex(kit_sha256);
        std::map<std::string, int> complete;
        for (const auto& l : downloads)
            if (l.find(whole) != std::string::npos) ++complete[l.substr(9, l.find(' ', 9) - 9)];
        int panels_whole = 0, repeated = 0;
        for (const auto& [address, n] : complete) {
            ++panels_whole;
            if (n > 1) ++repeated;
        }
        bool lock_free = true;
        try {
            qv::InstanceLock again(root / "settings");
        } catch (const std::exception&) {
            lock_free = false;
        }
        const bool saved_nothing = !fs::exists(root / "settings" / "Quorvel_Updater.pkl");

        const double ratio = floor_s > 0 ? cli.wall_s / floor_s : 0;
        const double mib = static_cast<double>(cli.max_rss_kib) / 1024.0;
        std::printf("  floor: nginx %.1f s (before %.1f, after %.1f) + one dialogue %.3f s x %d rounds = %.1f s\n",
                    nginx_s, nginx_before, nginx_after, dialogue_s, rounds, floor_s);
        std::printf("  quorvel-cli: %.1f s, exit status %d; wall / floor %.2f (goal <= 1.3)\n", cli.wall_s, cli.status,
                    ratio);
        std::printf("  peak memory %.1f MiB (goal <= 200 MB); CPU %.1f s, %.2f ms per panel; panels' CPU %.1f s\n", mib,
                    cli.cpu_s, cli.cpu_s * 1000.0 / panels, sims_cpu);
        std::printf("  report: %zu of %d succeeded, run %s; kit whole at %d panels (%d fetched it twice)\n", succeeded,
                    panels, run_state.c_str(), panels_whole, repeated);
        std::printf("  after the end: settings lock %s, saved list %s\n", lock_free ? "free" : "STILL HELD",
                    saved_nothing ? "not written" : "WRITTEN");
        const bool whole_run = cli.status == 0 && succeeded == static_cast<std::size_t>(panels) &&
                               panels_whole == panels && lock_free && saved_nothing;
        std::printf("  nothing lost or left running: %s\n", whole_run ? "yes" : "NO");
        std::fflush(stdout);
        if (!whole_run) {
            std::ifstream err(root / "cli.err");
            std::string line, last;
            int shown = 0;
            while (std::getline(err, line))
                if (line.find("Success") == std::string::npos && line.find('%') == std::string::npos && shown++ < 20)
                    std::cerr << "  cli: " << line << "\n";
            rc = 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_cli: " << e.what() << "\n";
        rc = 1;
    }
    std::error_code ec;
    if (rc == 0)
        fs::remove_all(root, ec);
    else
        std::cerr << "bench_cli: the run's files are kept in " << root.string() << "\n";
    return rc;
}
