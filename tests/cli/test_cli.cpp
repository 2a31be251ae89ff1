// quorvel-cli end to end: the program itself, started as a scheduler starts it (its
// own process, stdout and stderr read whole, its exit status), against simulated
// panels on port 22 of 127.0.0.x inside the network namespace run_in_netns.sh makes.
// Each case checks what the user gets (report, progress lines, status) and what the
// settings folder holds afterwards.
#include "core/engine/engine.h"
#include "core/model/datastore.h"
#include "core/storage/instance_lock.h"
#include "core/storage/preferences_file.h"
#include "panel_sim.h"
#include "support/eventually.h"
#include "support/kit_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

// Starts the command-line program as a child process and judges it by its exit status, its two
// output streams and the traces it leaves in simulated panels and in a temporary settings folder.
// A test first sets up panels, a preferences file or a kit through the fixture, then calls cli(),
// which adds the settings folder and a working password and hands over to run_cli(). That function
// spawns the program, drains both pipes and returns an Outcome. Tests that prove something was
// left alone take the bytes of a file or folder before the run and compare them afterwards.
// RunPassword is the exception: it drives the engine inside the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;

// Shared by add_panels(), which gives it to the panels, and cli(), which puts it in the
// environment, so logins work unless a test changes one side.
constexpr const char* panel_password = "cli-pass";

struct Outcome {
    // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
    // cannot be mistaken for an exit status, which is 0 to 255.
    int status = -1;
    std::string out, err;
};

// Runs the program with these arguments and extra environment, reading both of its
// streams to their end.
Outcome run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::function<void(pid_t)>& started = {}) {
    // The strings are all in place before any data() pointer is taken: a later insertion could
    // move them and leave argv pointing at freed memory. The list ends in a null pointer, as
    // posix_spawn requires.
    std::vector<std::string> argv_text{QV_CLI};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        // Variables given in env replace the inherited ones instead of appearing twice. The panel
        // password is dropped even when env does not name it, so one set in the tester's own shell
        // never reaches the program and a test without it really runs without it.
        if (!env.count(name) && name != "QUORVEL_PANEL_PASSWORD") env_text.push_back(v);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr become the write ends of two separate pipes, so a test can
    // tell the report from the progress lines. Stdin is not redirected.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, QV_CLI, &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + std::string(QV_CLI));
    posix_spawn_file_actions_destroy(&actions);
    // The callback runs before anything is read, so it must return quickly: until then the child's
    // output sits in the pipes, and a full pipe would block it. Longer work belongs in a thread,
    // as in the interrupt test.
    if (started) started(pid);
    // The parent must give up its copies of the write ends. While one is open, read() never
    // reports end of file and the loop below would wait for its timeout.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    // Both streams are read in turn as data comes. Reading one to its end first could deadlock,
    // with the child blocked on the other pipe once that is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, 120000) <= 0) break;  // two minutes without a byte: the status tells
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable because a closed pipe may report it without POLLIN, and
            // only the read() that returns 0 then marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so a finished stream stays in the array
                // without waking the loop again. The loop ends when both are at -1.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) {
            // A descriptor still open here means the loop gave up before end of file. The child is
            // killed so that waitpid() below cannot hang, and a death by signal then shows as
            // status -1.
            kill(pid, SIGKILL);
            close(f.fd);
        }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return o;
}

std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, not as an error, so a missing file
    // and an empty one compare equal here.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    // Replaces what the file held. The stream closes when the function returns, so the bytes are
    // written out before a program started afterwards reads the file.
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminating null. The padding in %02x matters: byte 10 must give "0a",
    // not "a", so that a SHA-256 always comes out as 64 characters.
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline splits at LF only, so the CR of a CR LF ending is removed here. A final line
        // break adds no empty line: "a\r\nb\r\n" gives "a" and "b", and empty text gives no lines,
        // which lets tests count messages with size().
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    // Compares whole lines, so "3 of 3 succeeded, 0 failed" is not found inside a longer line.
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// Every file of a folder with its bytes: what "left untouched" compares.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A folder that does not exist gives an empty map, the same as an empty one. Only regular
    // files are recorded, keyed by their path relative to the folder, so an added empty subfolder
    // would not show in a comparison.
    if (!fs::exists(folder, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = read_file(e.path());
    return files;
}

std::string loopback(int last) { return "127.0.0." + std::to_string(last); }

// GoogleTest builds a new fixture for each test, so panels, settings and work files are never
// shared between tests. The folders are held by pointer because they are made only once SetUp()
// has passed its check; settings() and work() must not be called before that.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp() at once and the test body does not run. TearDown() still
        // does, with both folder pointers null, which is why it touches nothing but the simulator.
        if (!std::getenv("QV_CLI_NETNS")) GTEST_SKIP() << "run through run_in_netns.sh (needs port 22 of 127.0.0.x)";
        settings_ = std::make_unique<TempDir>("qv-cli");
        work_ = std::make_unique<TempDir>("qv-cli-work");
    }
    // Stops the panels while the temporary folders still exist, and also after an ASSERT has left
    // the test body early.
    void TearDown() override { sim_.stop(); }

    fs::path settings() const { return settings_->path(); }
    fs::path work() const { return work_->path(); }
    fs::path prefs_file() const { return settings() / "Quorvel_Updater.pkl"; }

    // Panels on 127.0.0.{first}...; `tune` changes the configuration of each.
    void add_panels(int first, int count, const std::function<void(panel_sim::PanelConfig&)>& tune = {}) {
        for (int i = 0; i < count; ++i) {
            panel_sim::PanelConfig c;
            c.address = loopback(first + i);
            c.password = panel_password;
            c.hostname = "ROOM-" + std::to_string(first + i);
            c.reboot_delay = std::chrono::milliseconds(50);
            if (tune) tune(c);
            sim_.add(c);
        }
    }
    panel_sim::Panel& panel(int last) {
        // The argument is the last number of the address, not an index: panel(2) is the panel at
        // 127.0.0.2. An unknown number throws, so a typing error fails the test rather than
        // checking the wrong panel.
        for (auto& p : sim_.panels())
            if (p->address() == loopback(last)) return *p;
        throw std::runtime_error("no panel " + loopback(last));
    }
    // A preferences file as the window leaves it: a saved list, a kit of its own, the
    // password enciphered.
    qv::Preferences save_prefs(const std::vector<std::string>& addresses, const std::string& password = panel_password) {
        qv::Preferences p;
        qv::UnitList units;
        for (const auto& a : addresses) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(a)));
        p.set_main_list(units);
        p.set_firmware_path(utf8_of_path(work()));
        // A name that no test passes with --kit, so a run that overwrote the saved choice with its
        // own kit would be noticed. The returned object is what was written, for comparison after
        // the run.
        p.set_firmware_filename("window choice.kit");
        p.set_qrvl_password(password);
        qv::write_preferences_file(prefs_file(), p);
        return p;
    }
    static std::string utf8_of_path(const fs::path& p) { return p.string(); }
    std::vector<std::string> common() const { return {"--settings-folder", settings().string()}; }
    Outcome cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::function<void(pid_t)>& started = {}) {
        // The settings folder goes after the test's own arguments. An empty list therefore still
        // sends an option but no command, and an option left last without its value is followed by
        // another option, which the program must not take as that value.
        auto c = common();
        args.insert(args.end(), c.begin(), c.end());
        // Only a default: a test that passes its own password in env keeps it.
        if (!env.count("QUORVEL_PANEL_PASSWORD")) env["QUORVEL_PANEL_PASSWORD"] = panel_password;
        return run_cli(args, env, started);
    }
    // parse() throws on anything before or after the document, so this also checks that stdout
    // holds the JSON report and nothing else.
    static nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

    panel_sim::Simulator sim_;
    std::unique_ptr<TempDir> settings_, work_;
};

TEST_F(CliTest, QueryOverARangeReportsEveryPanelAsJsonAndLeavesTheSavedListAlone) {
    add_panels(2, 3);
    // This address lies outside the range queried below, so working from the saved list instead
    // would show in the report.
    save_prefs({"10.1.1.1"});
    const std::string saved = read_file(prefs_file());
    const auto o = cli({"query", "--range", "127.0.0.2-127.0.0.4", "--format", "json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto doc = json_of(o.out);
    EXPECT_EQ(doc["command"], "query");
    EXPECT_EQ(doc["exit_status"], 0);
    EXPECT_EQ(doc["run"]["state"], "finished");
    EXPECT_EQ(doc["run"]["succeeded"], 3);
    ASSERT_EQ(doc["units"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& u = doc["units"][i];
        EXPECT_EQ(u["ip_address"], loopback(2 + i));
        EXPECT_EQ(u["hostname"], "ROOM-" + std::to_string(2 + i));
        // add_panels() sets neither firmware nor MAC address, so this and the next line expect the
        // simulator's own defaults and must follow them if they change.
        EXPECT_EQ(u["firmware"], "v2.4.15");
        EXPECT_EQ(u["mac_address"], "00:60:9f:a1:b2:c3");
        EXPECT_EQ(u["result"], "succeeded");
    }
    // Progress on stderr, one line per change (no terminal here), and the summary.
    EXPECT_TRUE(has_line(o.err, "127.0.0.3: Success")) << o.err;
    EXPECT_TRUE(has_line(o.err, "3 of 3 succeeded, 0 failed")) << o.err;
    EXPECT_EQ(read_file(prefs_file()), saved) << "a run over a range leaves the saved list as it is";
    // The panels' keys are known from now on, as after the window's first contact.
    const std::string keys = read_file(settings() / "known_panel_keys");
    for (int i = 2; i <= 4; ++i) EXPECT_NE(keys.find(loopback(i)), std::string::npos) << keys;
}

TEST_F(CliTest, UpdateSendsTheKitByteForByteVerifiesAndWritesTheWindowsCsv) {
    const std::string kit_bytes = qv::test::random_kit_bytes(1 << 20, 7);
    // The space in the name is deliberate: the address sent to the panel must carry it as %20,
    // which is checked below.
    const fs::path kit = work() / "lobby v2.5.0.kit";
    write_file(kit, kit_bytes);
    add_panels(2, 4, [](panel_sim::PanelConfig& c) {
        c.hash_downloads = true;
        c.firmware_after_update = "v2.5.0";
        c.restart_after_update = std::chrono::milliseconds(300);
    });
    // Covers a plain address, a quoted one and a second column that has to be ignored, with CR LF
    // line ends.
    write_file(work() / "units.csv", "127.0.0.2\r\n127.0.0.3\r\n\"127.0.0.4\",Lobby\r\n127.0.0.5\r\n");
    const fs::path report = work() / "report.csv";
    const auto o = cli({"update", "--kit", kit.string(), "--units", (work() / "units.csv").string(), "--first-wave",
                        "1", "--wave-size", "3", "--max-failed", "0", "--verify", "--report", report.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.empty()) << "the report went to its file";
    for (int i = 2; i <= 5; ++i) {
        const auto downloads = panel(i).downloads();
        // One download exactly: none would mean the panel was passed over, two that the kit was
        // sent again.
        ASSERT_EQ(downloads.size(), 1u) << loopback(i);
        EXPECT_TRUE(downloads[0].complete);
        EXPECT_EQ(downloads[0].sha256, sha256_hex(kit_bytes)) << loopback(i);
        EXPECT_NE(downloads[0].url.find("lobby%20v2.5.0.kit"), std::string::npos) << downloads[0].url;
    }
    // Four units with a first wave of 1 and waves of 3 after it give two waves, 1 + 3.
    EXPECT_TRUE(has_line(o.err, "Wave 2 of 2: 3 units")) << o.err;
    // The same file as "Export Results...": byte-order mark, CR LF, no header.
    const std::string csv = read_file(report);
    // rfind() with position 0 asks whether the text starts with this. The mark is three bytes
    // long, hence substr(3) before the rows are split.
    ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
    const auto rows = lines_of(csv.substr(3));
    ASSERT_EQ(rows.size(), 4u) << csv;
    for (int i = 0; i < 4; ++i) {
        // Only the start of the row is compared, up to the comma after the status; what follows is
        // left open.
        EXPECT_EQ(rows[i].rfind(loopback(2 + i) + ",ROOM-" + std::to_string(2 + i) + ",00:60:9f:a1:b2:c3,v2.5.0,"
                                                                                   "Verified: v2.4.15 \u2192 v2.5.0,",
                                0),
                  0u)
            << rows[i];
    }
    // lines_of() has removed the CRs from the rows above, so the line ends are checked on the raw
    // text.
    EXPECT_NE(csv.find("\r\n"), std::string::npos);
}

TEST_F(CliTest, RebootOverTheSavedListKeepsItsResultsAndTheWindowsChoices) {
    add_panels(2, 2);
    // The saved password is wrong; the environment's is used and not saved.
    const auto before = save_prefs({loopback(2), loopback(3)}, "stale");
    // Neither --range nor --units is given, so the run takes the saved list and writes its results
    // back to it.
    const auto o = cli({"reboot"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(panel(2).reboots(), 1);
    EXPECT_EQ(panel(3).reboots(), 1);
    const auto after = qv::read_preferences_file(prefs_file());
    const auto list = after.main_list();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& u : list) EXPECT_EQ(u->status(), "Success") << u->ip_address();
    EXPECT_EQ(after.firmware_filename(), "window choice.kit");
    // Compares the password as it is stored, while the next line compares it deciphered.
    EXPECT_EQ(after.qrvl_password(), before.qrvl_password()) << "the environment's password is not saved";
    EXPECT_EQ(after.get_qrvl_password(), "stale");
}

TEST_F(CliTest, AWaveOverItsLimitStopsTheRunWithStatusOne) {
    add_panels(2, 6, [](panel_sim::PanelConfig& c) {
        if (c.address == "127.0.0.3") c.faults.insert(panel_sim::Fault::refuse_password);
    });
    const auto o = cli({"query", "--range", "127.0.0.2-127.0.0.7", "--first-wave", "2", "--wave-size", "2",
                        "--max-failed", "10", "--retries", "0", "--format", "json"});
    EXPECT_EQ(o.status, 1) << o.err;
    const std::string stop = "Stopped after wave 1: 1 of 2 failed, limit 10 %";
    EXPECT_TRUE(has_line(o.err, stop)) << o.err;
    const auto doc = json_of(o.out);
    EXPECT_EQ(doc["run"]["state"], "stopped");
    EXPECT_EQ(doc["run"]["text"], stop);
    EXPECT_EQ(doc["run"]["not_started"], 4);
    EXPECT_EQ(doc["units"][0]["result"], "succeeded");
    EXPECT_EQ(doc["units"][1]["result"], "failed");
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(doc["units"][i]["result"], "cancelled");
        EXPECT_EQ(doc["units"][i]["status"], stop);
        EXPECT_EQ(panel(2 + i).sessions_accepted(), 0) << "a wave not started reaches no panel";
    }
    EXPECT_EQ(panel(3).auth_attempts().size(), 1u) << "a refused password is not tried again";
}

TEST_F(CliTest, UnreachablePanelsAreTriedAgainAndGiveStatusOne) {
    // No panel at 127.0.0.8 or .9: refused every time, each tried once more.
    const auto failed = cli({"query", "--range", "127.0.0.8-127.0.0.9", "--retries", "1", "--format", "json"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    const auto doc = json_of(failed.out);
    EXPECT_EQ(doc["run"]["failed"], 2);
    // The figure is a total for the run: two units with one further try each make 2.
    EXPECT_EQ(doc["run"]["retries"], 2) << "each unreachable panel was tried once more";
    EXPECT_EQ(doc["units"][0]["result"], "failed");
}

TEST_F(CliTest, ASecondProgramOnTheSameFolderIsRefusedWithStatusTwo) {
    add_panels(2, 1);
    save_prefs({loopback(2)});
    const auto saved = folder_state(settings());
    {
        // The test process itself plays the other program and holds the lock until the end of this
        // block, longer than the run it is meant to block.
        qv::InstanceLock held(settings());
        const auto o = cli({"query"});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find("already"), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
    EXPECT_EQ(panel(2).sessions_accepted(), 0);
    auto now = folder_state(settings());
    // The first snapshot was taken before the lock existed, so a lock file left by the test itself
    // must not count as a change. erase() does nothing if there is none.
    now.erase(qv::InstanceLock::file_name);
    EXPECT_EQ(now, saved);
}

// Every bad argument or set-up: one line on stderr, status 2, nothing on stdout, no
// panel reached, and the settings folder exactly as it was (no lock file either).
TEST_F(CliTest, EveryBadArgumentGetsOneLineAndStatusTwoAndTouchesNothing) {
    add_panels(2, 1);
    save_prefs({loopback(2)});
    const fs::path kit = work() / "good v2.5.0.kit";
    write_file(kit, "kit");
    // This file exists, so its refusal can only come from its name; missing.kit in the table
    // covers the absent file.
    write_file(work() / "notakit.bin", "x");
    write_file(work() / "bad.csv", "127.0.0.2\r\n127.0.0.300\r\n");
    const std::string k = kit.string();
    const std::string s = settings().string();
    struct Case {
        std::vector<std::string> args;
        // Empty where the table does not fix the wording; the loop then only asks that the message
        // names an option.
        std::string line;
    };
    const std::vector<Case> cases{
        {{}, "quorvel-cli: no command given: query, update or reboot"},
        {{"upgrade"}, "quorvel-cli: unknown command \"upgrade\": query, update or reboot"},
        {{"query", "reboot"}, "quorvel-cli: unexpected argument \"reboot\" after the command"},
        {{"query", "--frobnicate"}, "quorvel-cli: unknown option --frobnicate"},
        {{"query", "--password", "x"},
         "quorvel-cli: the panel password is never taken from the command line: set QUORVEL_PANEL_PASSWORD or save it "
         "in the window's Preferences"},
        {{"query", "--password=x"},
         "quorvel-cli: the panel password is never taken from the command line: set QUORVEL_PANEL_PASSWORD or save it "
         "in the window's Preferences"},
        {{"update"}, "quorvel-cli: update needs --kit FILE"},
        {{"query", "--kit", k}, "quorvel-cli: --kit belongs to the update command"},
        {{"query", "--retries"}, "quorvel-cli: --retries needs a value"},
        {{"query", "--retries", "99"}, "quorvel-cli: --retries 99 is out of range: a whole number from 0 to 20"},
        {{"query", "--retries", "-1"}, "quorvel-cli: --retries takes a whole number from 0 to 20, not \"-1\""},
        {{"query", "--retries", "2", "--retries", "3"}, "quorvel-cli: --retries is given twice"},
        {{"query", "--first-wave", "0"},
         "quorvel-cli: --first-wave 0 is out of range: a whole number from 1 to 1000000"},
        {{"query", "--wave-size", "ten"}, "quorvel-cli: --wave-size takes a whole number from 1 to 1000000, not \"ten\""},
        {{"query", "--max-failed", "10"}, "quorvel-cli: --max-failed needs waves: give --first-wave or --wave-size"},
        {{"query", "--wave-size", "5", "--max-failed", "101"},
         "quorvel-cli: --max-failed 101 is out of range: a whole number from 0 to 100"},
        {{"query", "--verify"}, "quorvel-cli: --verify belongs to the update command"},
        {{"update", "--kit", k, "--verify-minutes", "5"}, "quorvel-cli: --verify-minutes needs --verify"},
        {{"query", "--format", "xml"}, "quorvel-cli: --format is csv or json, not \"xml\""},
        {{"query", "--units", "a.csv", "--range", "127.0.0.2-127.0.0.3"},
         "quorvel-cli: --units and --range cannot be given together"},
        {{"update", "--kit", k, "--port", "70000"},
         "quorvel-cli: --port 70000 is out of range: a whole number from 0 to 65535"},
        {{"query", "--port", "8080"}, "quorvel-cli: --port belongs to the update command"},
        {{"query", "--verify=yes"}, "quorvel-cli: --verify takes no value"},
        {{"query", "--range", "127.0.0.2"},
         "quorvel-cli: --range takes FIRST-LAST, such as 192.168.1.10-192.168.1.60, not \"127.0.0.2\""},
        {{"query", "--range", "127.0.0.9-127.0.0.2"},
         "quorvel-cli: --range 127.0.0.9-127.0.0.2: the starting IP 127.0.0.9 comes after the finishing IP 127.0.0.2"},
        {{"query", "--range", "10.0.0.0-10.2.0.0"}, "quorvel-cli: --range 10.0.0.0-10.2.0.0 holds more than 65536 addresses"},
        {{"query", "--units", (work() / "none.csv").string()}, ""},
        {{"query", "--units", (work() / "bad.csv").string()}, ""},
        {{"update", "--kit", (work() / "missing.kit").string()},
         "quorvel-cli: --kit " + (work() / "missing.kit").string() + ": no such file"},
        {{"update", "--kit", (work() / "notakit.bin").string()},
         "quorvel-cli: --kit " + (work() / "notakit.bin").string() + ": a kit's file name ends in \"kit\""},
        {{"update", "--kit", k, "--pc-address", "192.0.2.77"}, ""},
        {{"update", "--kit", k, "--pc-address", "127.0.0.256"}, ""},
        {{"query", "--report", (work() / "no folder" / "r.csv").string()},
         "quorvel-cli: --report " + (work() / "no folder" / "r.csv").string() + ": its folder does not exist"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Taken anew for every row, so a change is reported under the arguments that caused it,
        // which SCOPED_TRACE prints.
        const auto before = folder_state(settings());
        const auto o = cli(c.args);
        EXPECT_EQ(o.status, 2);
        const auto lines = lines_of(o.err);
        // ASSERT rather than EXPECT, because lines[0] is read next and would not exist if the
        // program had printed nothing.
        ASSERT_EQ(lines.size(), 1u) << o.err;
        if (!c.line.empty())
            EXPECT_EQ(lines[0], c.line);
        else
            EXPECT_EQ(lines[0].rfind("quorvel-cli: --", 0), 0u) << lines[0];
        EXPECT_TRUE(o.out.empty()) << o.out;
        EXPECT_EQ(folder_state(settings()), before);
        // Asked separately because a lock file left by an earlier row would be in both snapshots
        // and so pass the comparison above.
        EXPECT_FALSE(fs::exists(settings() / qv::InstanceLock::file_name));
    }
    EXPECT_EQ(panel(2).sessions_accepted(), 0);
    // Texts of the rows that the table leaves to their reader.
    EXPECT_EQ(lines_of(cli({"query", "--units", (work() / "bad.csv").string()}).err)[0],
              "quorvel-cli: --units " + (work() / "bad.csv").string() +
                  ", row 2: \"127.0.0.300\" is not an IPv4 address of the form 192.168.1.10 (four numbers of 0 to 255 "
                  "without leading zeros)");
    (void)s;
}

TEST_F(CliTest, SeveralPcAddressesAndNoneSavedOrGivenAreNamedNotGuessed) {
    save_prefs({loopback(2)});
    const fs::path kit = work() / "good.kit";
    write_file(kit, "kit");
    // Gives the loopback device two further addresses to choose between. The preferences saved
    // above name no PC address, and the command gives none.
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/24 dev lo && ip addr add 10.78.0.1/24 dev lo"), 0);
    const auto before = folder_state(settings());
    const auto o = cli({"update", "--kit", kit.string()});
    // Removed before the checks, so a failed one cannot leave the addresses behind for later tests
    // in the same namespace.
    std::system("ip addr del 10.77.0.1/24 dev lo; ip addr del 10.78.0.1/24 dev lo");
    EXPECT_EQ(o.status, 2);
    // The whole of stderr is compared, with its line break, so a second message would fail here.
    // The loopback address is not among those offered.
    EXPECT_EQ(o.err,
              "quorvel-cli: this PC has several addresses (10.77.0.1, 10.78.0.1) and none is saved: choose the one "
              "the panels reach with --pc-address\n");
    EXPECT_EQ(folder_state(settings()), before);
}

TEST_F(CliTest, PanelsOutsideTheSubnetAreHeldBackUnlessAskedFor) {
    add_panels(2, 2, [](panel_sim::PanelConfig& c) { c.hash_downloads = true; });
    const std::string kit_bytes = qv::test::random_kit_bytes(200000, 3);
    const fs::path kit = work() / "site.kit";
    write_file(kit, kit_bytes);
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/24 dev lo"), 0);
    const auto held = cli({"update", "--kit", kit.string(), "--range", "127.0.0.2-127.0.0.3", "--pc-address",
                           "10.77.0.1", "--format", "json"});
    const auto anyway = cli({"update", "--kit", kit.string(), "--range", "127.0.0.2-127.0.0.3", "--pc-address",
                             "10.77.0.1", "--other-subnets", "--format", "json"});
    std::system("ip addr del 10.77.0.1/24 dev lo");
    EXPECT_EQ(held.status, 1) << held.err;
    const auto doc = json_of(held.out);
    for (const auto& u : doc["units"]) EXPECT_EQ(u["result"], "held") << u;
    EXPECT_EQ(anyway.status, 0) << anyway.err;
    for (int i = 2; i <= 3; ++i) {
        const auto d = panel(i).downloads();
        ASSERT_EQ(d.size(), 1u) << "held back the first time, updated the second";
        // The panels are sent to the address given with --pc-address; the port after the colon is
        // left open.
        EXPECT_EQ(d[0].url.rfind("http://10.77.0.1:", 0), 0u) << d[0].url;
        EXPECT_EQ(d[0].sha256, sha256_hex(kit_bytes));
    }
}

// Ctrl-C in the first wave: its job ends, no later wave starts, the report is
// written and says the run stopped, status 1.
TEST_F(CliTest, AnInterruptStopsTheRunAfterTheJobsUnderWay) {
    const fs::path kit = work() / "slow.kit";
    write_file(kit, qv::test::random_kit_bytes(4096, 1));
    add_panels(2, 3, [](panel_sim::PanelConfig& c) {
        // Progress in four steps with a gap between them keeps the first job running long enough
        // for the signal to arrive while it is under way.
        c.webu_script = {"10%\r\n", "40%\r\n", "70%\r\n", "100%\r\n"};
        c.block_gap = std::chrono::milliseconds(400);
    });
    // Declared out here because cli() returns only when the program has ended, while the thread
    // must work during the run. The callback just starts it and returns, so that reading the
    // output can begin.
    std::thread interrupter;
    const auto o = cli({"update", "--kit", kit.string(), "--range", "127.0.0.2-127.0.0.4", "--wave-size", "1",
                        "--format", "json"},
                       {}, [&](pid_t pid) {
                           interrupter = std::thread([this, pid] {
                               // Once the first panel has the "webu" command, the job is under way.
                               const bool underway = eventually(
                                   [&] {
                                       for (const auto& c : panel(2).commands())
                                           if (c.rfind("webu ", 0) == 0) return true;
                                       return false;
                                   },
                                   std::chrono::seconds(30));
                               // EXPECT lets the thread carry on after a failure, so the signal is
                               // sent either way and the run is still brought to an end.
                               EXPECT_TRUE(underway);
                               ::kill(pid, SIGINT);
                           });
                       });
    // Needed before the test can return: the thread uses the fixture, and destroying a std::thread
    // that was not joined ends the whole test program.
    interrupter.join();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(has_line(o.err, "Stopping: no further job starts; the jobs under way end first")) << o.err;
    const auto doc = json_of(o.out);
    EXPECT_EQ(doc["run"]["state"], "stopped");
    EXPECT_EQ(doc["units"][1]["result"], "cancelled");
    EXPECT_EQ(doc["units"][2]["result"], "cancelled");
    EXPECT_EQ(panel(3).sessions_accepted(), 0);
    EXPECT_EQ(panel(4).sessions_accepted(), 0);
}

// A kit server that cannot start is a set-up failure after the engine has started:
// status 2, no panel reached, and the saved list's file not written, not even by the
// last save of a run over the saved list.
TEST_F(CliTest, AKitServerThatCannotStartEndsWithStatusTwoAndSavesNothing) {
    add_panels(2, 1);
    // Last night's status: a start clears it, so any write of the list would show.
    auto p = save_prefs({loopback(2)});
    auto unit = std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(loopback(2)));
    unit->set_status("Success");
    p.set_main_list({unit});
    qv::write_preferences_file(prefs_file(), p);
    // Checks the premise: the status must be readable in the file, or the comparison at the end
    // would prove nothing about it.
    ASSERT_NE(read_file(prefs_file()).find("Success"), std::string::npos);
    const fs::path kit = work() / "good.kit";
    write_file(kit, "kit");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0, from the zeroed structure, lets the system pick a free port, which getsockname()
    // then reports. Listening on every address keeps that port taken whichever one the kit server
    // tries, and the socket is closed only after the run.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string taken = std::to_string(ntohs(sa.sin_port));
    const std::string saved = read_file(prefs_file());
    const auto o = cli({"update", "--kit", kit.string(), "--port", taken});
    ::close(fd);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("quorvel-cli: the kit server cannot start: port unavailable"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(read_file(prefs_file()), saved);
    EXPECT_EQ(panel(2).sessions_accepted(), 0);
}

// The environment's password of a run logs in, and no save of that run holds it:
// the file keeps the token it had, also for the saves made while the run goes on.
TEST(RunPassword, LogsInButIsNeverSaved) {
    TempDir folder("qv-cli-password");
    qv::Preferences p;
    p.set_qrvl_password("stored");
    qv::write_preferences_file(folder.path() / "Quorvel_Updater.pkl", p);
    // The stored form of the password, kept so that the end of the test can show that the save
    // left it unchanged and not merely decipherable to the same word.
    const std::string token = p.qrvl_password();
    qv::EngineOptions o;
    o.storage_folder = folder.path();
    o.update_check = false;
    o.ssh_workers = 0;
    o.refresh_interval = std::chrono::milliseconds(0);
    o.run_password = "from the environment";
    qv::Engine engine(o);
    // The engine's own preferences give the run's password, so code that logs in sees it; the save
    // that follows is what must leave it out.
    EXPECT_EQ(engine.preferences().get_qrvl_password(), "from the environment");
    engine.save();
    const auto saved = qv::read_preferences_file(folder.path() / "Quorvel_Updater.pkl");
    EXPECT_EQ(saved.qrvl_password(), token);
    EXPECT_EQ(saved.get_qrvl_password(), "stored");
}

TEST_F(CliTest, HelpNamesEveryOptionAndEndsWithStatusZero) {
    // Calls run_cli() directly, so the help must work without a settings folder or a password.
    const auto o = run_cli({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* word : {"query", "update --kit FILE", "reboot", "--units FILE.csv", "--range A-B", "--pc-address",
                             "--port", "--other-subnets", "--first-wave", "--wave-size", "--max-failed", "--retries", "--verify",
                             "--verify-minutes", "--report", "--format", "--settings-folder",
                             "QUORVEL_PANEL_PASSWORD", "Exit status"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
}

}  // namespace
