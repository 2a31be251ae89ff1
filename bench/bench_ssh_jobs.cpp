// Queries and firmware updates of 100 simulated panels through the twenty real
// SSH workers, against the ideal for twenty parallel workers: the time of one
// panel alone times the number of waves. The panels (the panel_sim program) and
// the kit's file server (nginx, or python3 -m http.server) run as processes of their own, so
// this process's CPU time is the workers' own.
//
// Usage: bench_ssh_jobs [panels=100] [kit MiB=16]
#include "core/model/datastore.h"
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_jobs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Binds with port 0, so the system picks an unused port, and reads the choice back with
// getsockname. The socket is closed before the return so that a child process can bind the port
// itself.
int free_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// One blocking connection attempt, closed again at once; main repeats it to learn when the file
// server is listening.
bool accepts(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A child process whose stdout we read; ended with SIGTERM and waited for.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    // Forks and runs argv[0], looked up on the PATH, with its stdout on a pipe. The parent closes
    // its copy of the write end; otherwise line() would never see the end of the stream after the
    // child exits.
    explicit Child(std::vector<std::string> argv) {
        int pipefd[2];
        if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
        // main starts both children before Bench starts its workers, so the vector built between
        // fork and exec cannot meet an allocator lock held by another thread.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipefd[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);  // python logs every request there
            ::dup2(null, 2);
            ::close(pipefd[0]);
            ::close(pipefd[1]);
            // The pointers refer into the strings of argv, which stay alive until execvp replaces
            // the process; execvp needs the closing null pointer.
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            // Reached only when execvp fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the parent, which exit would run and flush a second time.
            _exit(127);
        }
        ::close(pipefd[1]);
        out = ::fdopen(pipefd[0], "r");
    }
    // Returns the line with its newline, so a blank line is "\n" and an empty string means the
    // stream has ended or failed.
    std::string line() {
        char buf[512];
        return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
    }
    ~Child() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        if (out) ::fclose(out);
    }
};

// User plus system time of all threads in this process. The panels and the file server are
// children and are not counted.
double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string address_of(int i) { return "127.0.5." + std::to_string(i + 1); }

// Keeps one set of workers for all measurements. run() queues jobs and sleeps; the status listener
// set up in the constructor counts finished jobs and wakes it. The mutex guards the two counters
// that they share.
class Bench {
public:
    Bench(int panels, int port, std::string url) : url_(std::move(url)) {
        prefs_.set_qrvl_password("dud");
        bus_.connect(qv::sig::status_update, owner_, {"data"}, [this](const qv::Payload& p) {
            const auto u = p.get<qv::UnitPtr>("data");
            const std::string s = u->status();
            // Just these statuses end a job; others are taken as progress and ignored. run() waits
            // for this count, so a job that ends with a status not matched here leaves it waiting.
            // A new final status has to be added to this test.
            if (s == "Success" || s.rfind("Unable", 0) == 0 || s.find(" -- ") != std::string::npos ||
                s.find("refused") != std::string::npos || s.find("timed out") != std::string::npos) {
                std::lock_guard lock(mutex_);
                (s == "Success" ? successes_ : failures_) += 1;
                done_.notify_all();
            }
        });
        qv::SSHJobLimits limits;
        limits.port = static_cast<unsigned short>(port);
        known_hosts_ = fs::temp_directory_path() / ("qv_bench_known_" + std::to_string(::getpid()));
        // The workers start here, outside run(), so their start-up is in no measured time.
        for (int i = 0; i < qv::SSHJobs::pool_size; ++i) {
            workers_.push_back(std::make_unique<qv::SSHJobs>(queue_, prefs_, bus_, known_hosts_, limits));
            workers_.back()->start();
        }
        for (int i = 0; i < panels; ++i)
            units_.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(address_of(i))));
    }
    ~Bench() {
        // The queue is closed before the workers are destroyed, and the known hosts file goes
        // after them. The workers are cleared by hand because the mutex, the condition variable
        // and the counters are declared after them and would otherwise be destroyed first, while
        // the listener could still be using them.
        queue_.close();
        workers_.clear();
        fs::remove(known_hosts_);
    }

    struct Result {
        double wall, cpu;
        int successes, failures;
    };

    // Runs the job once on each of the first count panels, so count must not exceed the number of
    // panels given to the constructor. The time goes from before the first put to the last final
    // status.
    Result run(const std::string& job, int count) {
        {
            std::lock_guard lock(mutex_);
            // The previous run returned only after its count was reached, so the counters can
            // start again from zero for this one.
            successes_ = failures_ = 0;
        }
        const double cpu0 = cpu_seconds();
        const auto t0 = steady_clock::now();
        for (int i = 0; i < count; ++i) {
            if (job == "update_firmware")
                queue_.put({job, units_[i], url_});
            else
                queue_.put({job, units_[i]});
        }
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so jobs that finish while others are still
        // being queued are not missed.
        done_.wait(lock, [&] { return successes_ + failures_ >= count; });
        // The lock is still held here, so the two counters are read together.
        return {duration<double>(steady_clock::now() - t0).count(), cpu_seconds() - cpu0, successes_, failures_};
    }

private:
    std::string url_;
    qv::SignalBus bus_;
    qv::JobQueue queue_;
    qv::Preferences prefs_;
    fs::path known_hosts_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::vector<std::unique_ptr<qv::SSHJobs>> workers_;
    qv::UnitList units_;
    std::mutex mutex_;
    std::condition_variable done_;
    int successes_ = 0, failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int panels = argc > 1 ? std::stoi(argv[1]) : 100;
    const int kit_mib = argc > 2 ? std::stoi(argv[2]) : 16;
    const fs::path dir = fs::temp_directory_path() / ("qv_bench_kit_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream kit(dir / "panel.kit", std::ios::binary);
        // The fixed seed gives the same kit bytes in every run, and each MiB is drawn afresh
        // instead of repeating one block.
        std::mt19937 gen(1);
        std::string block(1 << 20, '\0');
        for (int m = 0; m < kit_mib; ++m) {
            for (auto& c : block) c = static_cast<char>(gen());
            kit.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const int http_port = free_port("127.0.0.1");
    // nginx with a deep listen queue; python's http.server (a queue of 5) drops the
    // connections of a wave of twenty panels, which then retry after a second.
    std::unique_ptr<Child> http;
    if (::access("/usr/sbin/nginx", X_OK) == 0) {
        const auto tmp = (dir / "tmp").string();
        // With daemon and master process off, nginx stays the very process that Child forked, so
        // the SIGTERM reaches the server. The temporary stream closes at the end of this
        // statement, so the configuration is complete before nginx reads it.
        std::ofstream(dir / "nginx.conf")
            << "daemon off; master_process off; worker_processes 1; pid " << (dir / "nginx.pid").string() << ";\n"
            << "error_log " << (dir / "error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http { access_log off; sendfile on; client_body_temp_path " << tmp << "; proxy_temp_path " << tmp
            << "; fastcgi_temp_path " << tmp << "; uwsgi_temp_path " << tmp << "; scgi_temp_path " << tmp << ";\n"
            << "  server { listen 127.0.0.1:" << http_port << " backlog=1024; root " << dir.string() << "; } }\n";
        http = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c",
                                                                (dir / "nginx.conf").string()});
    } else {
        http = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server",
                                                                std::to_string(http_port), "--bind", "127.0.0.1",
                                                                "--directory", dir.string()});
    }
    // Waits up to about five seconds, 100 tries 50 ms apart, as the server needs a moment after
    // the fork before it listens.
    for (int i = 0; i < 100 && !accepts("127.0.0.1", http_port); ++i) std::this_thread::sleep_for(milliseconds(50));

    // One port number does for all panels because each listens on its own address; it is looked up
    // on the first one.
    const int ssh_port = free_port("127.0.5.1");
    Child sim({PANEL_SIM_PROGRAM, "--first", address_of(0), "--count", std::to_string(panels), "--port",
               std::to_string(ssh_port), "--password", "dud"});
    // Other output before "ready" is passed over. An empty string means the simulator closed its
    // output without becoming ready.
    for (std::string l = sim.line(); l != "ready\n"; l = sim.line())
        if (l.empty()) {
            std::cerr << "the panel simulator did not start\n";
            return 1;
        }

    const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/panel.kit";
    // Declared after the file server and the simulator and so destroyed before them: the workers
    // are gone before their peers are stopped.
    Bench bench(panels, ssh_port, url);
    // Rounded up, as a partly filled wave takes as long as a full one: with 20 workers, 100 panels
    // make 5 waves and 101 make 6.
    const int waves = (panels + qv::SSHJobs::pool_size - 1) / qv::SSHJobs::pool_size;

    std::printf("%d panels, kit %d MiB, %d workers (%d waves), %u hardware threads\n", panels, kit_mib,
                qv::SSHJobs::pool_size, waves, std::thread::hardware_concurrency());
    std::printf("%-16s %10s %10s %10s %8s %12s %8s\n", "job", "one panel", "ideal", "wall", "ratio", "CPU/job ms",
                "ok/fail");
    for (const std::string job : {"get_unit_info", "update_firmware"}) {
        bench.run(job, 1);  // first sight of panel 1's key; warms the path
        // The single-panel time that the ideal is built on: at 0.5 s and 5 waves the ideal is 2.5
        // s, and a wall time of 3 s gives a ratio of 1.2.
        const auto one = bench.run(job, 1);
        const auto all = bench.run(job, panels);
        const double ideal = one.wall * waves;
        std::printf("%-16s %9.3fs %9.3fs %9.3fs %8.2f %12.2f %4d/%d\n", job.c_str(), one.wall, ideal, all.wall,
                    all.wall / ideal, all.cpu * 1000.0 / panels, all.successes, all.failures);
    }
    fs::remove_all(dir);
    return 0;
}
