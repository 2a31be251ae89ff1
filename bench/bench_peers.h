// The peers and helpers the fleet benchmarks share: loopback addresses for simulated
// panels, a free port, child processes (the panel simulators, nginx) that end with
// the benchmark, nginx as the well-kept peer server of the floor, the floor's
// clients (libcurl, each body through SHA-256 as a panel takes it), and the time of
// one panel's dialogue through one SSH worker.
//
// Threading: fetch_all() runs its clients on threads of its own and returns when all
// have ended; everything else runs on the caller's thread.
#pragma once

#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"
#include "core/model/datastore.h"
#include "core/ssh/ssh_jobs.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline std::string address_of(int i) {
    const std::uint32_t a = (127u << 24) + 2u + static_cast<std::uint32_t>(i);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
           std::to_string(a & 255);
}

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// CPU seconds (user and system) process `pid` has used so far; 0 once it is gone.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child process whose standard output is read line by line; ended with SIGTERM.
class Child {
public:
    // `on_our_death`: the signal the child gets should the benchmark die first.
    explicit Child(std::vector<std::string> argv, int niceness = 0, int on_our_death = SIGTERM) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A benchmark that dies leaves no panels or nginx behind.
            if (::prctl(PR_SET_PDEATHSIG, on_our_death) != 0) ::_exit(126);
            if (niceness != 0 && ::nice(niceness) == -1) ::_exit(126);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        char line[512];
        while (std::fgets(line, sizeof line, out_)) {
        }
        ::waitpid(pid_, nullptr, 0);
        std::fclose(out_);
    }
    // CPU seconds (user and system) the process has used so far.
    double cpu_seconds() const {
        return process_cpu_seconds(pid_);
    }
    bool wait_line(const std::string& prefix) {
        char line[512];
        while (std::fgets(line, sizeof line, out_))
            if (std::string(line).rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// nginx serving `dir` on 127.0.0.1:port with sendfile, as a well-kept peer server.
class Nginx {
public:
    Nginx(const fs::path& dir, const fs::path& kits, int port) : port_(port) {
        const auto tmp = (dir / "nginx-tmp").string();
        fs::create_directories(tmp);
        std::ofstream(dir / "nginx.conf")
            << "daemon off; master_process on; worker_processes auto; pid " << (dir / "nginx.pid").string() << ";\n"
            << "error_log " << (dir / "nginx-error.log").string() << ";\n"
            << "events { worker_connections 4096; }\n"
            << "http { access_log off; sendfile on; tcp_nopush on; client_body_temp_path " << tmp
            << "; proxy_temp_path " << tmp << "; fastcgi_temp_path " << tmp << "; uwsgi_temp_path " << tmp
            << "; scgi_temp_path " << tmp << ";\n"
            << "  server { listen 127.0.0.1:" << port << " backlog=4096; root " << kits.string() << "; } }\n";
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c",
                                                                  (dir / "nginx.conf").string()});
        for (int i = 0; i < 200; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(25ms);
        }
        throw std::runtime_error("nginx did not start");
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    int port_;
    std::unique_ptr<Child> child_;
};

struct Body {
    std::uint64_t bytes = 0;
    EVP_MD_CTX* digest = nullptr;
};

inline size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    body->bytes += size * count;
    EVP_DigestUpdate(body->digest, data, size * count);
    return size * count;
}

// `downloads` fetches of `url`, `parallel` at a time, with libcurl as the panels
// fetch, each body taken through SHA-256 as a panel takes it (the panels share
// this machine's cores, so the floor's clients do the same work per byte);
// seconds for all, or a negative value when one came back short or altered.
inline double fetch_all(const std::string& url, int downloads, int parallel, std::uint64_t size,
                 const std::vector<unsigned char>& sha256) {
    std::atomic<int> next{0};
    std::atomic<bool> bad_body{false};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < parallel; ++c)
        clients.emplace_back([&] {
            CURL* curl = curl_easy_init();
            EVP_MD_CTX* digest = EVP_MD_CTX_new();
            for (int i; (i = next++) < downloads;) {
                Body body{0, digest};
                EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);  // a panel opens its own connection
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned int md_len = 0;
                const bool fetched = curl_easy_perform(curl) == CURLE_OK;
                EVP_DigestFinal_ex(digest, md, &md_len);
                if (!fetched || body.bytes != size || std::vector<unsigned char>(md, md + md_len) != sha256)
                    bad_body = true;
            }
            EVP_MD_CTX_free(digest);
            curl_easy_cleanup(curl);
        });
    for (auto& t : clients) t.join();
    return bad_body ? -1.0 : seconds_since(start);
}

// Seconds of one panel's update through one SSH worker, kit served by nginx:
// the median of five.
inline double one_panel_dialogue(const std::string& address, const std::string& url, const fs::path& known_keys) {
    qv::SignalBus bus;
    qv::JobQueue queue;
    qv::Preferences prefs;
    prefs.set_qrvl_password("fleet-pass");
    std::mutex m;
    std::condition_variable cv;
    std::string last;
    auto owner = std::make_shared<int>(0);
    bus.connect(qv::sig::status_update, owner, {"data"}, [&](const qv::Payload& p) {
        std::lock_guard lock(m);
        last = p.get<qv::UnitPtr>("data")->status();
        cv.notify_all();
    });
    qv::SSHJobs worker(queue, prefs, bus, known_keys);
    worker.start();
    std::vector<double> times;
    for (int run = 0; run < 6; ++run) {
        auto unit = std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(address));
        const auto start = Clock::now();
        queue.put({std::string("update_firmware"), unit, url});
        std::unique_lock lock(m);
        cv.wait(lock, [&] {
            return last == "Success" || last.rfind("Unable", 0) == 0 || last.find(" -- ") != std::string::npos;
        });
        if (last != "Success") {
            std::cerr << "one panel's update failed: " << last << "\n";
            queue.close();
            return -1;
        }
        last.clear();
        if (run > 0) times.push_back(seconds_since(start));  // the first records the panel's key
    }
    queue.close();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace bench
