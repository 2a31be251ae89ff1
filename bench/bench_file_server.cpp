// The file server against nginx (sendfile on) and python3 -m http.server, side by side
// in one run: a 256 MiB kit fetched by 20 curl clients at once on 127.0.0.1, the
// aggregate throughput of each and our ratio to each. Also the "HTTP Progress"
// signals that one download of the kit sends.
//
// The machine is shared, so each server's rounds are interleaved with the others'
// and both the best and the median round are shown; the CPU that each server and
// its clients used per GiB is shown too, as it depends little on the load.
//
// Environment: QV_BENCH_ROUNDS (default 5),
// QV_BENCH_CLIENTS (default 20), QV_BENCH_MIB (default 256).
#include "core/fileserver/http_server.h"
#include "core/base/signal_bus.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/process.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

int free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool wait_until_serving(const std::string& url) {
    for (int i = 0; i < 100; ++i) {
        if (run_output("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' '" + url + "'") == "200") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// CPU seconds (user and system) used so far by process `pid` and its children
// still running (nginx's workers), read from /proc.
double cpu_seconds(long pid) {
    auto one = [](long p) {
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0.0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    double total = one(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child;
    while (children >> child) total += one(child);
    return total;
}

// CPU seconds of the clients this process has waited for (the shells of popen and
// the curl programs they waited for).
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds for `clients` concurrent curl downloads of `url`; negative when one of
// them did not get the whole file.
double timed_downloads(const std::string& url, int clients, std::uint64_t size) {
    const std::string cmd = "for i in $(seq " + std::to_string(clients) +
                            "); do curl -s --noproxy '*' -o /dev/null -w '%{size_download}\\n' '" + url +
                            "' & done; wait";
    const auto t0 = Clock::now();
    const std::string out = run_output(cmd);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    int complete = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto nl = out.find('\n', pos);
        if (std::stoull(out.substr(pos, nl - pos)) == size) ++complete;
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return complete == clients ? seconds : -seconds;
}

}  // namespace

int main() {
    const int rounds = env_int("QV_BENCH_ROUNDS", 5);
    const int clients = env_int("QV_BENCH_CLIENTS", 20);
    const std::uint64_t size = static_cast<std::uint64_t>(env_int("QV_BENCH_MIB", 256)) << 20;

    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("qv_bench_http_" + std::to_string(rd()));
    const fs::path kit_dir = work / "kit";
    fs::create_directories(kit_dir);
    // nginx's workers run as another user: they must be able to read the kit.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(kit_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    {
        std::ofstream f(kit_dir / "firmware.kit", std::ios::binary);
        std::string block(1 << 20, '\0');
        std::mt19937_64 gen(42);
        for (std::uint64_t written = 0; written < size; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const auto v = gen();
                std::memcpy(block.data() + i, &v, 8);
            }
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Every server reads the kit from the page cache.
    run_output("cat '" + (kit_dir / "firmware.kit").string() + "' > /dev/null");

    // Our server, with the progress signals counted.
    qv::SignalBus bus;
    qv::ReceiverLife life;
    std::atomic<long> progress_signals{0};
    std::atomic<int> our_port{0};
    bus.connect(qv::sig::http_progress, life.weak(), {"status"}, [&](const qv::Payload&) { ++progress_signals; });
    bus.connect(qv::sig::server_status, life.weak(), {"data"}, [&](const qv::Payload& p) {
        const auto& m = p.get<qv::TextMap>("data");
        if (m.count("port")) our_port = std::stoi(m.at("port"));
    });
    qv::MyHTTPThread ours(bus, 0, kit_dir);
    ours.start();
    while (our_port == 0 && ours.state() != qv::MyHTTPThread::State::Failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // nginx on a loopback port with a configuration of its own.
    const int nginx_port = free_loopback_port();
    {
        std::ofstream conf(work / "nginx.conf");
        conf << "worker_processes auto;\n"
                "pid " << (work / "nginx.pid").string() << ";\n"
                "error_log " << (work / "nginx_error.log").string() << ";\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  access_log off;\n"
                "  sendfile on;\n"
                "  tcp_nopush on;\n"
                "  default_type application/octet-stream;\n"
                "  client_body_temp_path " << (work / "nginx_body").string() << ";\n"
                "  proxy_temp_path " << (work / "nginx_proxy").string() << ";\n"
                "  fastcgi_temp_path " << (work / "nginx_fastcgi").string() << ";\n"
                "  uwsgi_temp_path " << (work / "nginx_uwsgi").string() << ";\n"
                "  scgi_temp_path " << (work / "nginx_scgi").string() << ";\n"
                "  server { listen 127.0.0.1:" << nginx_port << "; root " << kit_dir.string() << "; }\n"
                "}\n";
    }
    bp::child nginx(bp::search_path("nginx"), "-p", work.string(), "-c", (work / "nginx.conf").string(), "-g",
                    "daemon off;", bp::std_out > bp::null, bp::std_err > bp::null);

    const int python_port = free_loopback_port();
    bp::child python(bp::search_path("python3"), "-m", "http.server", std::to_string(python_port), "--bind",
                     "127.0.0.1", "--directory", kit_dir.string(), bp::std_out > bp::null, bp::std_err > bp::null);

    struct Peer {
        std::string name;
        std::string url;
        long pid;
        std::vector<double> times{};  // seconds of each round
        double cpu = 0;   // server CPU seconds over all rounds
        double client_cpu = 0;  // the curl clients' CPU seconds over all rounds
        bool ok = true;
    };
    std::vector<Peer> peers = {
        {"quorvel", "http://127.0.0.1:" + std::to_string(our_port.load()) + "/firmware.kit", ::getpid()},
        {"nginx", "http://127.0.0.1:" + std::to_string(nginx_port) + "/firmware.kit", nginx.id()},
        {"python3 http.server", "http://127.0.0.1:" + std::to_string(python_port) + "/firmware.kit", python.id()},
    };
    for (auto& p : peers) {
        if (!wait_until_serving(p.url)) {
            std::cerr << p.name << " does not serve " << p.url << std::endl;
            return 1;
        }
    }

    // One download alone first: its progress signals.
    progress_signals = 0;
    timed_downloads(peers[0].url, 1, size);
    qv::MyHTTPServer::wait_for_transfers();
    const long per_download = progress_signals.load();

    for (int r = 0; r < rounds; ++r) {
        for (auto& p : peers) {
            const double cpu0 = cpu_seconds(p.pid);
            const double clients0 = children_cpu_seconds();
            const double s = timed_downloads(p.url, clients, size);
            p.cpu += cpu_seconds(p.pid) - cpu0;
            p.client_cpu += children_cpu_seconds() - clients0;
            if (s < 0) p.ok = false;
            const double t = s < 0 ? -s : s;
            p.times.push_back(t);
            std::printf("round %d  %-20s %7.3f s  %8.1f MiB/s%s\n", r + 1, p.name.c_str(), t,
                        clients * double(size >> 20) / t, s < 0 ? "  (incomplete download)" : "");
            std::fflush(stdout);
        }
    }
    qv::MyHTTPServer::wait_for_transfers();

    std::printf("\n%d clients x %llu MiB on 127.0.0.1, %d rounds\n", clients,
                static_cast<unsigned long long>(size >> 20), rounds);
    const double gib_per_round = clients * double(size) / (1 << 30);
    std::vector<double> best, median, cpu;
    for (auto& p : peers) {
        std::sort(p.times.begin(), p.times.end());
        best.push_back(p.times.front());
        median.push_back(p.times[p.times.size() / 2]);
        cpu.push_back((p.cpu + p.client_cpu) / (rounds * gib_per_round));
        std::printf("%-20s best %7.1f MiB/s  median %7.1f MiB/s  CPU per GiB: server %.2f s + clients %.2f s%s\n",
                    p.name.c_str(), gib_per_round * 1024 / best.back(), gib_per_round * 1024 / median.back(),
                    p.cpu / (rounds * gib_per_round), p.client_cpu / (rounds * gib_per_round),
                    p.ok ? "" : "  (incomplete downloads)");
    }
    for (std::size_t i = 1; i < peers.size(); ++i)
        std::printf("ratio quorvel/%-20s throughput best %.2f, median %.2f; CPU per GiB (theirs/ours) %.2f\n", peers[i].name.c_str(),
                    best[i] / best[0], median[i] / median[0], cpu[i] / cpu[0]);
    std::printf("HTTP Progress signals per download: %ld\n", per_download);

    // SIGTERM, not a kill: nginx's master then ends its workers too.
    ::kill(nginx.id(), SIGTERM);
    ::kill(python.id(), SIGTERM);
    nginx.wait();
    python.wait();
    ours.shutdown_signal();
    life.end();
    std::error_code ec;
    fs::remove_all(work, ec);
    return peers[0].ok ? 0 : 1;
}
