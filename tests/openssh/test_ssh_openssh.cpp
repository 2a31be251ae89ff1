// The SSH jobs against a stock OpenSSH server posing as a panel: a peer that shares
// no code with the program (the simulator shares its SSH library). Each server is
// started privately by this suite, with its own configuration, host key, pid file
// and log, and panel_console.sh as the forced command of user "dud", on 127.0.0.x:22
// inside the suite's own namespaces (run_in_netns.sh). Kits come from the program's
// own file server, fetched by curl on the console.
#include "core/fileserver/http_server.h"
#include "support/eventually.h"
#include "support/http_test_support.h"
#include "support/locked_buffer.h"
#include "core/ssh/panel_console.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_jobs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Statuses = std::vector<std::string>;

// Closes each login failure text; job_ended() compares it with a status's tail to tell that a job
// is over.
const std::string login_hint = qv::login_failure_hint;

// A file that does not exist reads as "". Callers lean on that: they poll for files the console
// has yet to write, and check that one was never written. Binary mode keeps the bytes of a kit as
// they are.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A completed TCP connect is enough for true; no SSH bytes are exchanged. start() uses it to learn
// that sshd has bound its port and listens.
bool accepts_connections(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(22);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// One stock sshd on {address}:22 with a console of the given mode (see
// panel_console.sh). Only the processes it starts are ever signalled.
class StockPanel {
public:
    // panel() fills this by position, so the order of the fields matters.
    struct Options {
        std::string address;
        std::string mode = "normal";
        bool password_method = true;  // "password" offered beside "keyboard-interactive"
        std::string key_exchange;     // sshd's KexAlgorithms; "" for its own list
    };

    // The folder is named after the address, so two panels of one case need different addresses,
    // or they would share keys, logs and console files.
    StockPanel(const fs::path& root, Options options) : options_(std::move(options)) {
        dir_ = root / options_.address;
        fs::create_directories(dir_ / "console");
        // The console runs as "dud" and writes what it saw here.
        fs::permissions(dir_ / "console", fs::perms::all);
        start();
    }
    ~StockPanel() { stop(); }

    // Can be called again after stop(). The configuration is written anew each time, while the
    // host key and the log carry over from the start before.
    void start() {
        // A key is made only when there is none, so a plain restart offers the same key;
        // replace_host_key() deletes it to get another.
        if (!fs::exists(dir_ / "host_key")) {
            const std::string keygen =
                "ssh-keygen -q -t ed25519 -N '' -C quorvel-panel -f '" + (dir_ / "host_key").string() + "'";
            ASSERT_EQ(std::system(keygen.c_str()), 0) << keygen;
        }
        std::ofstream config(dir_ / "sshd_config");
        config << "ListenAddress " << options_.address << ":22\n"
               << "HostKey " << (dir_ / "host_key").string() << "\n"
               << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
               << "UsePAM yes\n"
               << "PasswordAuthentication " << (options_.password_method ? "yes" : "no") << "\n"
               << "KbdInteractiveAuthentication yes\n"
               << "PubkeyAuthentication no\n"
               << "AuthorizedKeysFile none\n"
               << "PermitRootLogin no\n"
               << "AllowUsers dud\n"
               << "StrictModes no\n"
               << "UseDNS no\n"
               << "PrintMotd no\n"
               << "PrintLastLog no\n"
               << "X11Forwarding no\n"
               << "AllowTcpForwarding no\n"
               << "MaxStartups 50\n"
               << "LogLevel VERBOSE\n"
               << "ForceCommand /bin/sh " << console_script().string() << " " << (dir_ / "console").string() << " "
               << options_.mode << "\n";
        if (!options_.key_exchange.empty()) config << "KexAlgorithms " << options_.key_exchange << "\n";
        // Closing flushes the text to disk before the child reads it.
        config.close();

        // Both strings are built before the fork. The child has only the calling thread, and a
        // lock held by another thread at that moment would stay held there, so between fork and
        // exec it makes nothing but plain system calls.
        const std::string log = (dir_ / "sshd.log").string();
        const std::string conf = (dir_ / "sshd_config").string();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // With -D sshd stays in the foreground, so pid_ is the server itself and not a parent
            // that has already left. With -e it logs to stderr, which ends up in this file. The
            // file is appended to, so the log of an earlier start is kept;
            // ChangedHostKeyIsRefusedBeforeThePassword counts on this. An exec that fails ends the
            // child with 127, which the loop below notices.
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The constructor returns once the port answers, so a case can send a job straight away.
        // It asks every 20 ms for up to 10 seconds.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!accepts_connections(options_.address)) {
            int status = 0;
            // WNOHANG gives 0 while the child lives and its pid once it has ended. By then it is
            // reaped and the number may go to another process, so pid_ is cleared to keep stop()
            // from signalling it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << "sshd ended at once:\n" << read_file(dir_ / "sshd.log");
            }
            // pid_ stays set here, so the destructor still ends a server that runs but does not
            // listen.
            if (std::chrono::steady_clock::now() > until) FAIL() << "sshd does not listen:\n" << log_text();
            std::this_thread::sleep_for(20ms);
        }
    }

    void stop() {
        // Covers a failed fork, a child already reaped and a second stop(). It must come before
        // the kill: kill() with -1 signals every process it may, and with 0 the whole process
        // group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // The wait above has returned only after the server's end, so start() can bind the same
        // address next.
        pid_ = -1;
    }

    // A replaced panel: the next start offers another host key.
    void replace_host_key() {
        // The server is stopped before its key goes, and start() then finds no key file and makes
        // a new one. sshd.log is left alone and grows on.
        stop();
        fs::remove(dir_ / "host_key");
        fs::remove(dir_ / "host_key.pub");
        start();
    }

    std::string console_file(const std::string& name) const { return read_file(dir_ / "console" / name); }
    std::string log_text() const { return read_file(dir_ / "sshd.log"); }
    const std::string& address() const { return options_.address; }

    // QV_PANEL_CONSOLE in the environment takes precedence; without it the script comes from the
    // source tree.
    static fs::path console_script() {
        const char* script = std::getenv("QV_PANEL_CONSOLE");
        return script ? fs::path(script) : fs::path(QV_SOURCE_DIR) / "tests/openssh/panel_console.sh";
    }

private:
    Options options_;
    fs::path dir_;
    pid_t pid_ = -1;
};

// The same size and seed give the same bytes in every run, so a failure can be repeated. The low
// eight bits of each number are kept, so zero bytes and line ends occur in the kit too.
std::string random_kit(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string kit(size, '\0');
    for (auto& c : kit) c = static_cast<char>(gen());
    return kit;
}

// Runs a real SSHJobs worker against StockPanel servers. run() puts a job in queue_, the worker
// reports through bus_, and the receiver connected in SetUp() gathers the statuses in statuses_
// and wakes run().
class StockOpenSSH : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown() after a skip as well, so TearDown() has to cope with members
        // that were never set.
        if (::geteuid() != 0 || !std::getenv("QV_OPENSSH_NETNS"))
            GTEST_SKIP() << "this suite needs root inside its own namespaces: run it through ctest "
                            "(tests/openssh/run_in_netns.sh)";
        // The suite runs in a process namespace of its own, where its process id is the
        // same in every run: a folder named after it would be shared by two runs at once
        // (and their known panel keys with it). Each case takes a fresh one.
        root_ = fresh_folder();
        // The console runs as "dud", who must be able to pass through this folder to reach its
        // own; the mode is set outright so that the umask has no say.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        password_ = std::getenv("QV_PANEL_PASSWORD");
        prefs_.set_qrvl_password(password_);
        // SilentConsoleEndsEachJobWithWhatWasSeen expects two of these limits in words: 5000 ms as
        // "within 5 seconds" and 3000 ms as "for 3 seconds". A change here needs a change there.
        limits_.wait_pass = 500ms;
        limits_.query_limit = 5000ms;
        limits_.update_silence = 3000ms;
        limits_.reboot_release = 5000ms;
        // Each status is copied as it is signalled, since the unit itself holds only its latest
        // one. The lock is needed because the test's thread reads the same map in run().
        bus_.connect(qv::sig::status_update, owner_, {"data"}, [this](const qv::Payload& p) {
            const auto unit = p.get<qv::UnitPtr>("data");
            std::lock_guard lock(mutex_);
            statuses_[unit].push_back(unit->status());
            changed_.notify_all();
        });
        // What the program prints to std::cout lands in console_, so a case can check for one line
        // or for none. It is redirected before the worker starts, so no early output is missed.
        saved_cout_ = std::cout.rdbuf(&console_);
        // The known-keys file lies in the case's fresh folder, so no key from another case or run
        // is known at the start.
        worker_ = std::make_unique<qv::SSHJobs>(queue_, prefs_, bus_, root_ / qv::known_panel_keys_file, limits_);
        worker_->start();
    }

    // The order matters: the queue is closed and the worker destroyed while the panels and the
    // file server still exist, then those go, and the transfers are waited for. std::cout gets its
    // buffer back after that, before console_ is destroyed, and the folder is removed last. After
    // a skipped SetUp() the pointers are null and root_ is empty, which each step accepts.
    void TearDown() override {
        queue_.close();
        worker_.reset();
        panels_.clear();
        served_.reset();
        qv::MyHTTPServer::wait_for_transfers();
        if (saved_cout_) std::cout.rdbuf(saved_cout_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The reference stays valid when more panels are added: the vector may move its pointers, but
    // not the panels they own.
    StockPanel& panel(std::string address, std::string mode = "normal", bool password_method = true,
                      std::string key_exchange = "") {
        panels_.push_back(std::make_unique<StockPanel>(
            root_, StockPanel::Options{std::move(address), std::move(mode), password_method, std::move(key_exchange)}));
        return *panels_.back();
    }

    // The program's own file server for a kit put in its folder; the URL as the
    // window builds it.
    std::string serve_kit(const std::string& name, const std::string& content) {
        qv::test::write_file(kits_.path() / name, content);
        // One server is started at the first kit and reused, so all URLs of a case have the same
        // port.
        if (!served_) served_ = std::make_unique<qv::test::ServedFolder>(bus_, http_, kits_.path());
        return qv::firmware_url("127.0.0.1", std::to_string(served_->port()), name);
    }

    // Tells a last status from one on the way: "Getting Details" and "100%" match nothing here,
    // "Success" and "Unable to get status: ..." do. A job ending in a text of another form would
    // keep run() waiting its full 60 seconds. The length is checked before the subtraction, which
    // would otherwise wrap around for a text shorter than the hint.
    static bool job_ended(const std::string& s) {
        return s == "Success" || s.rfind("Unable", 0) == 0 || s.ends_with("then try again.") ||
               (s.size() >= login_hint.size() && s.compare(s.size() - login_hint.size(), login_hint.size(), login_hint) == 0);
    }

    // Runs one job and gives the unit's statuses once the job has set its last.
    Statuses run(qv::Job job) {
        // any_cast wants the exact type, so the second element of a job must be a qv::UnitPtr and
        // not some other pointer; otherwise it throws.
        const auto unit = std::any_cast<qv::UnitPtr>(job.at(1));
        std::unique_lock lock(mutex_);
        // Cleared before the job is queued. A unit used for a second job would otherwise still
        // show its old "Success" and end the wait at once.
        statuses_[unit].clear();
        lock.unlock();
        queue_.put(std::move(job));
        lock.lock();
        // The condition is checked before the first sleep, so a job that ended between put() and
        // the lock is not missed.
        const bool ended = changed_.wait_for(lock, 60s, [&] {
            const auto& seen = statuses_[unit];
            return !seen.empty() && job_ended(seen.back());
        });
        EXPECT_TRUE(ended) << "no last status for " << unit->ip_address();
        // The copy is made while the lock is still held. After a timeout it holds whatever came so
        // far.
        return statuses_[unit];
    }

    // For output that may arrive later than the job's last status: waits up to 10 seconds for a
    // finished line, then gives whatever is there.
    std::string console_line() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            const auto text = console_.text();
            if (!text.empty() && text.back() == '\n') return text;
            std::this_thread::sleep_for(10ms);
        }
        return console_.text();
    }

    // Each call makes a new unit. statuses_ is keyed by pointer, so two units with the same
    // address have separate lists.
    static qv::UnitPtr unit(const std::string& ip) {
        return std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip));
    }

    static fs::path fresh_folder() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path p =
                fs::temp_directory_path() / ("qv_openssh_" + std::to_string(random()) + std::to_string(random()));
            // create_directory() gives false for a folder that exists, so checking and claiming
            // the name are one step and two runs cannot both take it.
            if (fs::create_directory(p)) return p;
        }
        throw std::runtime_error("no fresh folder for the suite under " + fs::temp_directory_path().string());
    }
    fs::path root_;
    std::string password_;
    qv::SignalBus bus_;
    qv::JobQueue queue_;
    qv::Preferences prefs_;
    qv::SSHJobLimits limits_;
    std::unique_ptr<qv::SSHJobs> worker_;
    std::vector<std::unique_ptr<StockPanel>> panels_;
    qv::test::TempDir kits_;
    // Built from bus_, so it has to be declared after it; served_ in turn uses bus_, http_ and
    // kits_ and comes after all three. Members are destroyed in the reverse order.
    qv::test::Recorder http_{bus_};
    std::unique_ptr<qv::test::ServedFolder> served_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; changed_ is notified at each new entry.
    std::map<qv::UnitPtr, Statuses> statuses_;
    LockedBuffer console_;
    // Null until SetUp() has redirected std::cout, which tells TearDown() whether there is
    // anything to restore.
    std::streambuf* saved_cout_ = nullptr;
};

TEST_F(StockOpenSSH, QueryReadsTheConsole) {
    auto& p = panel("127.0.0.2");
    auto u = unit(p.address());
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
    EXPECT_EQ(u->firmware(), "v9.8.7");
    EXPECT_EQ(u->hostname(), "OPENSSH-PANEL");
    EXPECT_EQ(u->mac_address(), "00:60:9f:0a:0b:0c");
    // The whole dialogue of a query, in order: two questions, then the exit that ends the session.
    EXPECT_EQ(p.console_file("commands"), "version\n\\ip\nexit\n");
    EXPECT_EQ(console_.text(), "");
}

// The console's output reaches the program in blocks of many lines (a pipe, no
// terminal): the percentages and "100%" arrive together. Every kit name arrives byte
// for byte through the program's own server.
TEST_F(StockOpenSSH, UpdateFetchesTheKitByteForByte) {
    auto& p = panel("127.0.0.3");
    // Each name holds a character that means something else in a URL: a space, "#" (starts a
    // fragment), "?" (starts a query) or "%" (starts an escape).
    const std::vector<std::pair<std::string, std::string>> names = {
        {"quorvel fw 2.5.kit", "quorvel%20fw%202.5.kit"},
        {"my kit.kit", "my%20kit.kit"},
        {"fw#2.kit", "fw%232.kit"},
        {"fw?1.kit", "fw%3F1.kit"},
        {"100%.kit", "100%25.kit"},
        {"fw%41.kit", "fw%2541.kit"},
    };
    // Decoys for a URL that was not encoded: "fw%41.kit" would decode to "fwA.kit", and "fw#2.kit"
    // and "fw?1.kit" would be cut to "fw". The server would then deliver a real file with the
    // wrong content, which the byte comparison below catches.
    serve_kit("fwA.kit", "what fw%41.kit names when it is not encoded");
    serve_kit("fw", "what fw#2.kit and fw?1.kit name when they are not encoded");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [name, encoded] = names[i];
        SCOPED_TRACE(name);
        // 4 MiB, with a seed of its own for each name, so the kit left on the console by the round
        // before cannot pass for this one.
        const std::string kit = random_kit(4u << 20, static_cast<unsigned>(i));
        const std::string url = serve_kit(name, kit);
        EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(served_->port()) + "/" + encoded);
        // All rounds use the same panel address, so an old "Transfer Complete" would satisfy the
        // check at the end.
        http_.clear();
        auto u = unit(p.address());
        const auto seq = run({std::string("update_firmware"), u, url});
        // Two opening statuses, "100%" and "Success" are certain; how many percentages lie between
        // depends on how the output is split into blocks.
        ASSERT_GE(seq.size(), 4u);
        EXPECT_EQ(seq[0], "Updating Firmware");
        EXPECT_EQ(seq[1], "Sending webu command");
        EXPECT_EQ(seq[seq.size() - 2], "100%");
        EXPECT_EQ(seq.back(), "Success");
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
        EXPECT_TRUE(p.console_file("kit") == kit) << "the panel has other bytes than the kit";
        const auto progress = http_.progress();
        EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(p.address(), std::string("Transfer Complete"))),
                  progress.end());
    }
    EXPECT_EQ(console_.text(), "");
}

TEST_F(StockOpenSSH, RebootEndsTheSessionAsThePanelRestarts) {
    auto& p = panel("127.0.0.4");
    auto u = unit(p.address());
    EXPECT_EQ(run({std::string("reboot"), u}), (Statuses{"Rebooting Unit", "Requesting Quorvel Details", "Success"}));
    // The job's "Success" does not wait for the console to write its file, so the file is polled
    // for; until it exists it reads as "".
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (p.console_file("reboots").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.console_file("reboots"), "reboot\n");
    EXPECT_EQ(p.console_file("commands"), "reboot\ny\n");
    // The panel ended the connection; the next job finds it answering again.
    EXPECT_EQ(run({std::string("get_unit_info"), unit(p.address())}).back(), "Success");
}

TEST_F(StockOpenSSH, WrongPasswordEndsOnTheLoginRow) {
    auto& p = panel("127.0.0.5");
    // The worker already exists here, so the case also relies on a changed password being used by
    // the next job.
    prefs_.set_qrvl_password(password_ + "-wrong");
    auto u = unit(p.address());
    EXPECT_EQ(run({std::string("get_unit_info"), u}), (Statuses{"Getting Details", "Authentication failed." + login_hint}));
    // The console script is sshd's forced command and starts only after a login, so nothing was
    // recorded.
    EXPECT_EQ(p.console_file("commands"), "");
    EXPECT_EQ(console_.text(), "");
}

// sshd with "password" turned off asks for it by a keyboard-interactive prompt (PAM).
TEST_F(StockOpenSSH, KeyboardInteractiveOnlyPanelIsLoggedInto) {
    // The last argument turns "PasswordAuthentication" off; the keyboard-interactive method is
    // always on in the configuration.
    auto& p = panel("127.0.0.6", "normal", false);
    auto u = unit(p.address());
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
    EXPECT_EQ(u->hostname(), "OPENSSH-PANEL");
    // The statuses are the same for either login method; only the server's log tells which one was
    // used.
    EXPECT_NE(p.log_text().find("Accepted keyboard-interactive/pam for dud"), std::string::npos) << p.log_text();
}

// A key exchange that libssh does not offer (OpenSSH's post-quantum hybrid alone).
TEST_F(StockOpenSSH, NoSharedKeyExchangeIsSaidInOneSentence) {
    auto& p = panel("127.0.0.7", "normal", true, "sntrup761x25519-sha512@openssh.com");
    auto u = unit(p.address());
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "The panel and this program share no key-exchange algorithm." + login_hint}));
    const std::string line = console_line();
    // rfind() with position 0 tests whether the line begins with this text; what follows the
    // algorithm's name is left open.
    EXPECT_EQ(line.rfind("Error logging in to 127.0.0.7: the panel offers key-exchange algorithms "
                         "sntrup761x25519-sha512@openssh.com",
                         0),
              0u)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST_F(StockOpenSSH, ChangedHostKeyIsRefusedBeforeThePassword) {
    auto& p = panel("127.0.0.8");
    auto u = unit(p.address());
    // This first login records the panel's key; without it the new key below would not count as a
    // change.
    ASSERT_EQ(run({std::string("get_unit_info"), u}).back(), "Success");
    p.replace_host_key();
    // Taken after the restart. The log only grows, so cutting off this length later leaves just
    // what the refused job caused.
    const std::string log_before = p.log_text();
    const std::string last = run({std::string("get_unit_info"), u}).back();
    EXPECT_EQ(last.rfind("Host key of panel 127.0.0.8 has changed", 0), 0u) << last;
    // No password was sent: the text points at "Forget Panel Key", not at a reboot.
    EXPECT_TRUE(last.ends_with("use Forget Panel Key (right-click the unit in the list), then try again.")) << last;
    EXPECT_EQ(last.find("Reboot panel"), std::string::npos) << last;
    // No login was tried against the new key.
    const std::string log_after = p.log_text().substr(log_before.size());
    EXPECT_EQ(log_after.find("password"), std::string::npos) << log_after;
    EXPECT_EQ(log_after.find("Accepted"), std::string::npos) << log_after;

    // One entry is removed, and the next job then accepts the new key as that of a panel not seen
    // before.
    EXPECT_EQ(qv::forget_panel_key(root_ / qv::known_panel_keys_file, p.address()), 1);
    EXPECT_EQ(run({std::string("get_unit_info"), u}).back(), "Success");
}

TEST_F(StockOpenSSH, SilentConsoleEndsEachJobWithWhatWasSeen) {
    auto& p = panel("127.0.0.9", "silent");
    const std::string url = serve_kit("quiet.kit", random_kit(1u << 20, 9));
    EXPECT_EQ(run({std::string("get_unit_info"), unit(p.address())}).back(),
              "Unable to get status: the panel did not finish answering within 5 seconds");
    EXPECT_EQ(run({std::string("update_firmware"), unit(p.address()), url}).back(),
              "Unable to update firmware: no output from the panel for 3 seconds (panel showed no progress; file "
              "server saw no download)");
    // Both jobs add to the same file. The query's three commands are all there although no answer
    // came, so they are sent without waiting for one.
    EXPECT_EQ(p.console_file("commands"), "version\n\\ip\nexit\nwebu " + url + "\n");
}

// A console that prints back each line typed (in two blocks) and shows a prompt: the
// echo of the kit's escaped URL is no progress, and each update ends "Success" only
// once the panel has the whole kit.
TEST_F(StockOpenSSH, EchoingConsoleSucceedsOnlyOnTheWholeKit) {
    auto& p = panel("127.0.0.11", "echo");
    std::mutex m;
    std::string expected_kit;
    std::vector<bool> whole_at_success;
    // A second receiver beside the fixture's. It compares the panel's file at the moment "Success"
    // is signalled; a check after run() could find a kit that became whole only later.
    bus_.connect(qv::sig::status_update, owner_, {"data"}, [&](const qv::Payload& payload) {
        if (payload.get<qv::UnitPtr>("data")->status() != "Success") return;
        std::lock_guard lock(m);
        whole_at_success.push_back(p.console_file("kit") == expected_kit);
    });
    // Encoded, these names look like progress: "TP-100 kit" becomes "TP-100%20kit" and "100%41"
    // becomes "100%2541", both containing "100%". A reader that took the echoed line for output
    // would report a finished update too early.
    const std::vector<std::string> names = {"TP-100 kit #2.kit", "kit_v100 (final).kit", "100%41 done.kit",
                                            "Lobby kit #7 (v2.5).kit"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string kit = random_kit(2u << 20, static_cast<unsigned>(20 + i));
        const std::string url = serve_kit(names[i], kit);
        {
            // Set before the job is queued, since the receiver may compare as soon as the job
            // runs. The lock ends with this block; held during run(), it would block the receiver.
            std::lock_guard lock(m);
            expected_kit = kit;
            whole_at_success.clear();
        }
        const auto seq = run({std::string("update_firmware"), unit(p.address()), url});
        ASSERT_GE(seq.size(), 4u);
        EXPECT_EQ(seq.back(), "Success");
        EXPECT_EQ(seq[seq.size() - 2], "100%");
        // Begins after the two opening statuses and stops before "Success". Each one must be three
        // places and a percent sign, such as "100%" or a shorter number padded with spaces.
        for (std::size_t j = 2; j + 1 < seq.size(); ++j)
            EXPECT_TRUE(std::regex_match(seq[j], std::regex(R"([ \d]{3}%)"))) << "status " << j << ": " << seq[j];
        // The fixture's receiver, which run() waits on, comes before this one.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(m);
            return !whole_at_success.empty();
        }, 10s, 10ms));
        std::lock_guard lock(m);
        // Exactly one entry, and true: "Success" was signalled once, with the whole kit in place.
        EXPECT_EQ(whole_at_success, std::vector<bool>{true}) << "\"Success\" before the kit arrived whole";
    }
    EXPECT_EQ(console_.text(), "");
}

// Back at its prompt after "webu" without "100%": the update ends at once with the
// panel's own words; an error answer of the program's file server is named as such.
TEST_F(StockOpenSSH, PromptAgainOrAnErrorAnswerEndsTheUpdateAtOnce) {
    auto& p = panel("127.0.0.12", "echo");
    // Far above the 10 seconds allowed below, so an update that ends in time was not ended by the
    // silence limit.
    limits_.update_silence = 30000ms;
    // The fixture's worker was built with the old limits, so it is retired and a new one made. A
    // closed queue is of no more use, hence the local one, declared before the worker so that it
    // outlives it.
    queue_.close();
    worker_.reset();
    qv::JobQueue queue;
    qv::SSHJobs worker(queue, prefs_, bus_, root_ / qv::known_panel_keys_file, limits_);
    worker.start();
    // Like run(), but on the local queue. The fixture's receiver still gathers the statuses, as
    // both workers share bus_. Each call gets a new unit, so there is no old status to clear.
    auto run_here = [&](qv::Job job) {
        const auto u = std::any_cast<qv::UnitPtr>(job.at(1));
        queue.put(std::move(job));
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] {
            const auto& seen = statuses_[u];
            return !seen.empty() && job_ended(seen.back());
        }));
        return statuses_[u].back();
    };
    // The URL is made while the file exists; removing it afterwards makes the server answer 404.
    const std::string gone = serve_kit("gone kit.kit", "deleted before the panel asks");
    fs::remove(kits_.path() / "gone kit.kit");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_here({std::string("update_firmware"), unit(p.address()), gone}),
              "Unable to update firmware: the file server answered 404 (File not found) for /gone%20kit.kit");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    started = std::chrono::steady_clock::now();
    // Nothing is expected to listen on port 1, so curl fails to connect, its exit code 7. The
    // program's own server is never asked, so the panel's words are the only explanation.
    const std::string last = run_here({std::string("update_firmware"), unit(p.address()),
                                       std::string("http://127.0.0.1:1/nowhere.kit")});
    EXPECT_TRUE(std::regex_match(last, std::regex("Unable to update firmware: the panel's console showed its prompt "
                                                  "again before the kit arrived whole \\(panel showed no progress; "
                                                  "file server saw no download; panel said: webu: download failed: "
                                                  "curl: \\(7\\) .*\\)")))
        << last;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    queue.close();
}

TEST_F(StockOpenSSH, DroppedDownloadIsNoSuccess) {
    auto& p = panel("127.0.0.10", "drop");
    const std::string url = serve_kit("dropped.kit", random_kit(16u << 20, 10));
    const auto seq = run({std::string("update_firmware"), unit(p.address()), url});
    // The two raw strings join in the middle of a group: the panel showed either a percentage or
    // "no progress". The amount sent depends on timing, so any number is accepted.
    EXPECT_TRUE(std::regex_match(seq.back(), std::regex("Unable to update firmware: the connection to the panel dropped "
                                                        R"(before the kit arrived whole \(panel showed (\d+%|no )"
                                                        R"(progress); file server sent \d+%\))")))
        << seq.back();
    EXPECT_LT(p.console_file("kit").size(), 16u << 20);
}

#ifdef QV_CLI
// The command line, as a scheduler starts it, against two stock OpenSSH panels: a
// query over a range, then an update over a CSV list from the program's own server,
// with the password from the environment and a settings folder of its own.
TEST_F(StockOpenSSH, TheCommandLineQueriesAndUpdatesStockPanels) {
    // Both references stay good although the second call adds to the list of panels.
    auto& a = panel("127.0.0.20");
    auto& b = panel("127.0.0.21");
    const fs::path settings = root_ / "settings";
    fs::create_directories(settings);
    const std::string kit = random_kit(3u << 20, 20);
    qv::test::write_file(kits_.path() / "night run.kit", kit);
    qv::test::write_file(kits_.path() / "units.csv", "127.0.0.20\r\n127.0.0.21\r\n");
    // Runs the program through the shell, with its two output streams in files of their own under
    // root_. Gives its exit code, or -1 if it did not exit normally, so a crash is never taken for
    // 0.
    auto cli = [&](const std::string& args, const std::string& name) {
        const std::string command = "QUORVEL_PANEL_PASSWORD='" + password_ + "' '" + std::string(QV_CLI) + "' " + args +
                                    " --settings-folder '" + settings.string() + "' > '" + (root_ / (name + ".out")).string() +
                                    "' 2> '" + (root_ / (name + ".err")).string() + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(cli("query --range 127.0.0.20-127.0.0.21", "query"), 0) << read_file(root_ / "query.err");
    const std::string query = read_file(root_ / "query.out");
    // The start of a CSV row: address, host name, MAC address, firmware and status. Fields after
    // the status are not checked.
    EXPECT_NE(query.find("127.0.0.20,OPENSSH-PANEL,00:60:9f:0a:0b:0c,v9.8.7,Success,"), std::string::npos) << query;
    EXPECT_NE(query.find("127.0.0.21,OPENSSH-PANEL,00:60:9f:0a:0b:0c,v9.8.7,Success,"), std::string::npos) << query;

    // Two units, with one in the first wave and one in each later wave, make two waves; the second
    // is the "Wave 2 of 2: 1 units" looked for below.
    ASSERT_EQ(cli("update --kit '" + (kits_.path() / "night run.kit").string() + "' --units '" +
                      (kits_.path() / "units.csv").string() + "' --first-wave 1 --wave-size 1 --max-failed 0",
                  "update"),
              0)
        << read_file(root_ / "update.err");
    for (auto* p : {&a, &b}) {
        EXPECT_TRUE(p->console_file("kit") == kit) << p->address() << " has other bytes than the kit";
        // The command line starts its own file server, whose port the case does not know, so only
        // the beginning of the URL is compared.
        EXPECT_NE(p->console_file("commands").find("webu http://127.0.0.1:"), std::string::npos);
    }
    const std::string err = read_file(root_ / "update.err");
    EXPECT_NE(err.find("Wave 2 of 2: 1 units"), std::string::npos) << err;
    EXPECT_NE(err.find("2 of 2 succeeded, 0 failed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(settings / "Quorvel_Updater.pkl")) << "a run over its own units saves no list";
}
#endif

}  // namespace
