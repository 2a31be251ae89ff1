// The SSH job workers against simulated panels on loopback: status sequences,
// failure rows, the store of known panel keys, the pool's sharing of the queue and
// its resources after many faulty jobs.
#include "support/eventually.h"
#include "support/http_test_support.h"
#include "support/kit_bytes.h"
#include "support/locked_buffer.h"
#include "core/ssh/panel_console.h"
#include "support/temp_dir.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_jobs.h"

#include "panel_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <streambuf>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ends the status of a job that reached the panel but could not log in: refused password, silent
// authentication, changed host key, no shared algorithm. A connection that was refused or timed
// out is expected without it, so the two groups can be told apart by this text.
const std::string login_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";

// For /proc/self/fd the count includes the descriptor that the iterator itself holds open. That is
// the same in each call, so a count from before and one from after can be compared directly.
[[maybe_unused]] std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Splits a job's statuses into steps on the way and last ones: whatever is not listed here and is
// not a short progress text counts as the end of a job. A new step that the workers report must be
// added to the set, or wait_final returns too early. " 42%" is a step, while "Success" and error
// texts are last statuses.
bool is_intermediate(const std::string& s) {
    static const std::set<std::string> steps = {"Getting Details", "Requesting Panel Details", "Updating Firmware",
                                                "Sending webu command", "Rebooting Unit",
                                                "Requesting Quorvel Details"};
    if (steps.count(s)) return true;
    return !s.empty() && s.back() == '%' && s.size() <= 8;  // a progress text
}

class SSHJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        known_hosts_ = dir_ / qv::known_panel_keys_file;
        prefs_.set_qrvl_password("secret");
        bus_.connect(qv::sig::status_update, owner_, {"data"}, [this](const qv::Payload& p) {
            const auto unit = p.get<qv::UnitPtr>("data");
            std::lock_guard lock(mutex_);
            statuses_[unit].push_back(unit->status());
            changed_.notify_all();
        });
        bus_.connect(qv::sig::server_status, owner_, {"data"}, [this](const qv::Payload& p) {
            const auto& data = p.get<qv::TextMap>("data");
            if (!data.count("log")) return;
            std::lock_guard lock(mutex_);
            logs_.push_back(data.at("log"));
            if (data.at("log").rfind("Sending command", 0) == 0) webu_typed_at_log_.push_back(webu_commands_so_far());
        });
        saved_cout_ = std::cout.rdbuf(&console_);
    }

    void TearDown() override {
        queue_.close();
        workers_.clear();
        sim_.stop();
        served_.reset();
        qv::MyHTTPServer::wait_for_transfers();
        std::cout.rdbuf(saved_cout_);
    }

    // Panels on 127.0.4.x share one port that the system chose for the first.
    panel_sim::Panel& add_panel(int last_octet, std::function<void(panel_sim::PanelConfig&)> tweak = {}) {
        panel_sim::PanelConfig c;
        c.address = "127.0.4." + std::to_string(last_octet);
        // Still 0 for the first panel, which lets the system choose. Later panels get the same
        // number on their own loopback address, which is no conflict.
        c.port = port_;
        c.password = "secret";
        // Runs after the defaults, so a test can override each of them. The check is needed
        // because calling an empty std::function throws.
        if (tweak) tweak(c);
        auto& p = sim_.add(c);
        port_ = p.port();
        // The workers know one port for all panels, which is why the panels have to share it.
        limits_.port = port_;
        return p;
    }

    void start_workers(int n = 1) {
        for (int i = 0; i < n; ++i) {
            // Each worker sits behind a pointer, so growth of the vector does not move one that is
            // already running.
            workers_.push_back(std::make_unique<qv::SSHJobs>(queue_, prefs_, bus_, known_hosts_, limits_));
            workers_.back()->start();
        }
    }

    static qv::UnitPtr unit(const std::string& ip) { return std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)); }

    // Gives a copy made under the lock, so the caller can look at it while workers go on
    // reporting. For a unit that has reported nothing, the list is empty.
    std::vector<std::string> statuses(const qv::UnitPtr& u) {
        std::lock_guard lock(mutex_);
        return statuses_[u];
    }

    // Waits until the unit's last status is a job's last status (given count of jobs).
    std::vector<std::string> wait_final(const qv::UnitPtr& u, int jobs = 1, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so a status that arrived earlier is not
        // missed. It counts last statuses instead of looking at the newest one: with two jobs on a
        // unit, the first "Success" must not end the wait.
        const bool done = changed_.wait_for(lock, limit, [&] {
            int finals = 0;
            for (const auto& s : statuses_[u]) finals += is_intermediate(s) ? 0 : 1;
            return finals >= jobs;
        });
        // A timeout fails the test but does not end it; the caller gets the statuses that did
        // arrive.
        EXPECT_TRUE(done) << "no last status for " << u->ip_address();
        return statuses_[u];
    }

    // Polls every 10 ms, for conditions that changed_ does not announce, such as a panel's open
    // sessions or its count of reboots. The result is false when the time runs out.
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
        return eventually(pred, limit, 10ms);
    }

    // Runs one job and gives the unit's statuses once that job has set its last.
    std::vector<std::string> run(qv::Job job) {
        // A job is a list of std::any: the name, the unit, and for an update the URL. The unit has
        // to be taken out before the job is moved into the queue below.
        const auto u = std::any_cast<qv::UnitPtr>(job.at(1));
        // Last statuses from earlier runs on this unit are counted first, so the wait is for one
        // more than those. On a third run, 2 are there and wait_final waits for the third. The
        // result holds the statuses of the earlier runs too, so tests of a repeated run look at
        // its end.
        int finals = 0;
        for (const auto& s : statuses(u)) finals += is_intermediate(s) ? 0 : 1;
        queue_.put(std::move(job));
        return wait_final(u, finals + 1);
    }

    // The console line of a failed job, once it has been written whole.
    void wait_console_line() {
        // The last status can be seen before the line is printed, so a test that read the console
        // at once could find it empty or cut short. The line break marks the end. A timeout is
        // left to the comparison that follows, which then shows what was there.
        wait_until([&] {
            const auto text = console_.text();
            return !text.empty() && text.back() == '\n';
        });
    }

    // The program's own file server, serving a folder of this test; gives the
    // firmware URL of a kit file put there.
    std::string serve_kit(const std::string& name, const std::string& content) {
        // The file is in place before the URL is given out, so a panel can fetch it at once.
        qv::test::write_file(kits_.path() / name, content);
        // The server starts with the first kit and then serves the same folder for later ones. In
        // tests without a kit it never starts.
        if (!served_) served_ = std::make_unique<qv::test::ServedFolder>(bus_, http_, kits_.path());
        return qv::firmware_url("127.0.0.1", std::to_string(served_->port()), name);
    }

    // The log lines the workers wrote (the server's own request lines left out).
    std::vector<std::string> command_logs() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : logs_)
            if (l.rfind("Sending command", 0) == 0) out.push_back(l);
        return out;
    }

    // Takes no lock on mutex_, because the receiver in SetUp calls it with that mutex held, and
    // locking a std::mutex twice on one thread is undefined.
    int webu_commands_so_far() {
        int n = 0;
        for (const auto& p : sim_.panels())
            for (const auto& c : p->commands()) n += c.rfind("webu ", 0) == 0 ? 1 : 0;
        return n;
    }

    qv::test::TempDir temp_{"qv-ssh-jobs"};
    const fs::path dir_ = temp_.path();
    fs::path known_hosts_;
    qv::SignalBus bus_;
    qv::JobQueue queue_;
    qv::Preferences prefs_;
    qv::SSHJobLimits limits_;
    std::uint16_t port_ = 0;
    panel_sim::Simulator sim_;
    std::vector<std::unique_ptr<qv::SSHJobs>> workers_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<qv::UnitPtr, std::vector<std::string>> statuses_;
    std::vector<std::string> logs_;
    std::vector<int> webu_typed_at_log_;
    LockedBuffer console_;
    std::streambuf* saved_cout_ = nullptr;
    qv::test::TempDir kits_;
    qv::test::Recorder http_{bus_};
    std::unique_ptr<qv::test::ServedFolder> served_;
};

using Statuses = std::vector<std::string>;

TEST_F(SSHJobsTest, QueryFillsTheRecordAndEndsWithSuccess) {
    auto& panel = add_panel(2);
    start_workers();
    auto u = unit("127.0.4.2");
    // Taken before the job, so that the later comparison shows that a successful query moves the
    // time of the last update forward.
    const auto before = u->last_update();
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
    EXPECT_EQ(u->firmware(), "v2.4.15");
    EXPECT_EQ(u->hostname(), "PANEL-12");
    EXPECT_EQ(u->mac_address(), "00:60:9f:a1:b2:c3");
    EXPECT_GT(u->last_update(), before);
    // The query types its commands into a shell and ends it with "exit". The exact list also shows
    // that nothing else was typed.
    EXPECT_EQ(panel.commands(), (Statuses{"version", "\\ip", "exit"}));
    EXPECT_FALSE(panel.pty_requested());
    // One login only, and the check has to stop the test here, because the next lines index the
    // list.
    ASSERT_EQ(panel.auth_attempts().size(), 1u);
    EXPECT_EQ(panel.auth_attempts()[0].user, "dud");
    EXPECT_EQ(panel.auth_attempts()[0].password, "secret");
    EXPECT_EQ(console_.text(), "");
    // The first sight of the panel recorded its key in the store.
    std::ifstream kh(known_hosts_);
    // The entry has the form "[address]:port key", the usual one for a port other than 22. Reading
    // only the first line is enough, as this test's store starts out absent.
    std::string line;
    std::getline(kh, line);
    EXPECT_EQ(line, "[127.0.4.2]:" + std::to_string(port_) + " " + panel.host_key_line());
}

// One way for a query to fail and the traces it must leave. The texts contain the time limits that
// the test sets, so limits and rows have to be changed together.
struct FaultCase {
    const char* name;
    panel_sim::Fault fault;
    std::string status_prefix;  // of the last status
    std::string console_prefix; // "" for none
    // When false, the test checks that the unit still has the values it had before the query.
    bool fields_written;
};

// GoogleTest finds this by the argument's type and prints the case's name in place of its raw
// bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class QueryFaults : public SSHJobsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(QueryFaults, EndOnTheirFailureRow) {
    const auto& c = GetParam();
    add_panel(3, [&](auto& cfg) { cfg.faults = {c.fault}; });
    // These values return in the expected texts: 1000 ms as "1.0 seconds", the channel's 300 ms as
    // "0.3 seconds" and the query's 1500 ms as "1.5 seconds".
    limits_.connect = 1000ms;
    limits_.channel_confirm = 300ms;
    limits_.wait_pass = 200ms;
    limits_.query_limit = 1500ms;
    start_workers();
    auto u = unit("127.0.4.3");
    // Gives the record recognisable values, so that a failed query which wrote to it, even in
    // part, would show below.
    u->set_unit_info("old fw", "old host", "old mac");
    const auto before = u->last_update();
    const auto seq = run({std::string("get_unit_info"), u});
    ASSERT_FALSE(seq.empty());
    // Only the start is compared, since some messages go on with details that the row does not
    // give.
    EXPECT_EQ(seq.back().rfind(c.status_prefix, 0), 0u) << seq.back();
    EXPECT_EQ(seq.front(), "Getting Details");
    if (!c.console_prefix.empty()) wait_console_line();
    const std::string console = console_.text();
    if (c.console_prefix.empty()) {
        EXPECT_EQ(console, "");
    } else {
        // The console line carries the same error as the status.
        const std::string error = seq.back().substr(std::string("Unable to get status: ").size());
        // The status is "Unable to get status: " plus the error, the console line is the row's
        // prefix plus the same error. Cutting off the first part lets one text check the other.
        EXPECT_EQ(console, c.console_prefix + error + "\n");
    }
    if (!c.fields_written) {
        EXPECT_EQ(u->firmware(), "old fw");
        EXPECT_EQ(u->hostname(), "old host");
        EXPECT_EQ(u->mac_address(), "old mac");
        EXPECT_EQ(u->last_update(), before);
    }
}

// The rows fall into two groups. A failure during login ends with the login hint and prints
// nothing; a failure after login begins with "Unable to get status: " and also prints a console
// line. In the first group, console_prefix is therefore empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueryFaults,
    ::testing::Values(
        FaultCase{"refused_password", panel_sim::Fault::refuse_password, "Authentication failed." + login_hint, "",
                  false},
        FaultCase{"silent_after_handshake", panel_sim::Fault::silent_after_handshake,
                  "Authentication: timed out after 1.0 seconds" + login_hint, "", false},
        FaultCase{"channel_not_confirmed", panel_sim::Fault::no_channel_confirm,
                  "Unable to get status: the panel did not confirm the session channel: timed out after 0.3 seconds",
                  "Error getting status ", false},
        FaultCase{"invalid_utf8", panel_sim::Fault::invalid_utf8,
                  "Unable to get status: 'utf-8' codec can't decode byte 0xff", "Error getting status ", false},
        FaultCase{"shell_kept_open", panel_sim::Fault::hang,
                  "Unable to get status: the panel did not finish answering within 1.5 seconds",
                  "Error getting status ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything the panel printed is parsed: output still waiting when the exit status
// comes, and a character that two blocks split.
TEST_F(SSHJobsTest, QueryReadsAllThePanelPrinted) {
    // Two panels with different faults answer the same query, and both must give the complete
    // record. A reader that stopped at the exit status, or decoded each block by itself, would
    // fail one of them.
    add_panel(4, [](auto& cfg) { cfg.faults = {panel_sim::Fault::burst_exit}; });
    add_panel(32, [](auto& cfg) { cfg.faults = {panel_sim::Fault::split_multibyte}; });
    start_workers();
    for (const char* ip : {"127.0.4.4", "127.0.4.32"}) {
        SCOPED_TRACE(ip);
        auto u = unit(ip);
        EXPECT_EQ(run({std::string("get_unit_info"), u}),
                  (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
        EXPECT_EQ(u->firmware(), "v2.4.15");
        // With the burst, the host name and MAC lines stand beyond the first 1024 bytes.
        EXPECT_EQ(u->hostname(), "PANEL-12");
        EXPECT_EQ(u->mac_address(), "00:60:9f:a1:b2:c3");
    }
    EXPECT_EQ(console_.text(), "");
}

TEST_F(SSHJobsTest, UpdateFollowsTheProgressAndEndsWithSuccess) {
    const std::string kit = qv::test::random_kit_bytes(512 * 1024);
    const std::string url = serve_kit("panel_v2.kit", kit);
    auto& panel = add_panel(5, [](auto& cfg) { cfg.keep_download_bodies = true; });
    start_workers();
    auto u = unit("127.0.4.5");
    const auto before = u->last_update();
    const auto seq = run({std::string("update_firmware"), u, url});
    ASSERT_GE(seq.size(), 4u);
    EXPECT_EQ(seq[0], "Updating Firmware");
    EXPECT_EQ(seq[1], "Sending webu command");
    for (std::size_t i = 2; i + 2 < seq.size(); ++i) EXPECT_TRUE(seq[i].size() == 4 && seq[i][3] == '%') << seq[i];
    EXPECT_EQ(seq[seq.size() - 2], "100%");
    EXPECT_EQ(seq.back(), "Success");
    EXPECT_GT(u->last_update(), before);
    // The log line went out before the command was typed.
    ASSERT_EQ(command_logs(), Statuses{"Sending command to 127.0.4.5: webu " + url});
    EXPECT_EQ(webu_typed_at_log_, std::vector<int>{0});
    EXPECT_EQ(panel.commands(), Statuses{"webu " + url});
    ASSERT_EQ(panel.downloads().size(), 1u);
    EXPECT_TRUE(panel.downloads()[0].complete);
    EXPECT_TRUE(panel.downloads()[0].body == kit);
    // The file server saw the panel's own address as the client, and the whole kit.
    EXPECT_TRUE(http_.wait_progress([](const auto& p) {
        return std::count(p.begin(), p.end(), std::make_pair(std::string("127.0.4.5"), std::string("Transfer Complete"))) == 1;
    }));
    EXPECT_EQ(console_.text(), "");
}

// Kit names that a URL would otherwise cut short or turn into another file each
// reach the panel byte for byte; the files their unencoded URLs would name are there
// too, with other bytes.
TEST_F(SSHJobsTest, EveryKitNameReachesThePanelByteForByte) {
    serve_kit("fwA.kit", "the file that fw%41.kit would name unencoded");
    serve_kit("fw", "the file that fw#2.kit and fw?1.kit would name unencoded");
    auto& panel = add_panel(33, [](auto& cfg) { cfg.keep_download_bodies = true; });
    start_workers();
    const std::vector<std::string> names = {"my kit.kit", "fw#2.kit", "fw?1.kit", "100%.kit", "fw%41.kit",
                                            "caf\xc3\xa9 + r\xc3\xa9sum\xc3\xa9;v=2&x.kit"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string kit = qv::test::random_kit_bytes(100000 + i, static_cast<unsigned>(i));
        const std::string url = serve_kit(names[i], kit);
        EXPECT_EQ(url.find(' '), std::string::npos) << url;
        auto u = unit("127.0.4.33");
        EXPECT_EQ(run({std::string("update_firmware"), u, url}).back(), "Success");
        const auto downloads = panel.downloads();
        ASSERT_EQ(downloads.size(), i + 1);
        EXPECT_EQ(downloads.back().error, "");
        EXPECT_TRUE(downloads.back().body == kit) << "other bytes than the kit (" << downloads.back().bytes << ")";
    }
}

// Every percentage of a block counts and the row shows the latest; "100%" ends the
// update wherever it stands, also split across two blocks.
TEST_F(SSHJobsTest, ProgressTextsFollowEveryPercentage) {
    // script holds the blocks that the panel prints, one by one. shown holds the progress statuses
    // that must come from them, between the opening steps and "Success".
    struct Case {
        std::vector<std::string> script;
        Statuses shown;
    };
    // A progress text is the percent sign with up to three characters before it, whatever they
    // are: "x:  5%" gives "  5%", and "\r\n 5%" gives "\n 5%". The same value twice is shown
    // twice. Of two values in one block, such as "50% done, 60%", the last is shown. In the third
    // row "10" and "0%" come in separate blocks and must be joined to "100%".
    const std::vector<Case> table = {
        {{"Downloading:  42%", "Downloading:  42%", "x:  5%", "42%", "50% done, 60%", "\r\n 5%", "100%"},
         {" 42%", " 42%", "  5%", "42%", " 60%", "\n 5%", "100%"}},
        {{"Downloading:  98%\r\n", "Downloading:  99%\r\nDownloading: 100%\r\n"}, {" 98%", "100%"}},
        {{"Downloading:  99%\r\nDownloading: 10", "0%\r\n"}, {" 99%", "100%"}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        add_panel(static_cast<int>(40 + i), [&](auto& cfg) { cfg.webu_script = table[i].script; });
    }
    limits_.wait_pass = 300ms;
    limits_.update_silence = 2000ms;
    start_workers();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        auto u = unit("127.0.4." + std::to_string(40 + i));
        Statuses expected{"Updating Firmware", "Sending webu command"};
        expected.insert(expected.end(), table[i].shown.begin(), table[i].shown.end());
        expected.push_back("Success");
        // The whole sequence is compared, so a missing, extra or reordered progress text fails.
        // The URL only has to be well formed, as these panels print their script instead of
        // fetching a kit.
        EXPECT_EQ(run({std::string("update_firmware"), u, std::string("http://127.0.0.1:1/a.kit")}), expected);
    }
    EXPECT_EQ(console_.text(), "");
}

// One update and how it must end. The same fault appears with both values of own_server, because
// the program can learn from its own file server whether the kit arrived, but not from another
// one.
struct UpdateCase {
    const char* name;
    std::set<panel_sim::Fault> faults;
    // Empty means that the panel acts as its faults say, without fixed output.
    std::vector<std::string> script;
    bool own_server;          // the kit comes from the program's file server, not another one
    std::string last_status;  // a regular expression
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateOutcomes : public SSHJobsTest, public ::testing::WithParamInterface<UpdateCase> {};

// "Success" only on proof that the kit arrived: the console's "100%" or the file
// server's word that this panel took it whole. Otherwise what was last seen.
TEST_P(UpdateOutcomes, SuccessOnlyWhenTheKitArrived) {
    const auto& c = GetParam();
    const std::string kit = qv::test::random_kit_bytes(4 * 1024 * 1024);
    std::unique_ptr<panel_sim::KitServer> other;
    std::string url;
    if (c.own_server) {
        url = serve_kit("a.kit", kit);
    } else {
        other = std::make_unique<panel_sim::KitServer>(kit);
        url = other->url("a.kit");
    }
    auto& panel = add_panel(8, [&](auto& cfg) {
        cfg.faults = c.faults;
        cfg.webu_script = c.script;
    });
    limits_.wait_pass = 200ms;
    limits_.update_silence = 1000ms;
    start_workers();
    auto u = unit("127.0.4.8");
    const auto before = u->last_update();
    const auto seq = run({std::string("update_firmware"), u, url});
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq[1], "Sending webu command");
    EXPECT_TRUE(std::regex_match(seq.back(), std::regex(c.last_status))) << seq.back();
    if (seq.back() == "Success") {
        EXPECT_GT(u->last_update(), before);
        EXPECT_EQ(console_.text(), "");
        ASSERT_FALSE(panel.downloads().empty());
        EXPECT_TRUE(panel.downloads().back().complete);
    } else {
        EXPECT_EQ(u->last_update(), before);
        wait_console_line();
        EXPECT_EQ(console_.text(), "Error updating firmware " + seq.back().substr(27) + "\n");
    }
}

// The common start of the patterns for a lost connection. It ends in a space, and each row adds
// the bracket with what the panel showed and what the file server saw.
const std::string not_whole = "Unable to update firmware: the connection to the panel dropped before the kit arrived whole ";

// Rows that differ in own_server show the rule best. After close_after_download the update
// succeeds if the program's own server sent the kit, and fails if another one did. The silent
// panel is judged the same way once its second without output is over. A console that ends at 17%
// or 50% is no success, and the last thing the panel said is added to the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateOutcomes,
    ::testing::Values(
        // The progress lines still in flight when the panel resets the connection
        // may be lost with it; the file server's word is no "whole kit" either way.
        UpdateCase{"panel_drops_mid_download", {panel_sim::Fault::close_mid_download}, {}, true,
                   not_whole + R"(\(panel showed (\d+%|no progress); file server sent \d+%\))"},
        UpdateCase{"panel_takes_the_kit_and_drops", {panel_sim::Fault::close_after_download}, {}, true, "Success"},
        UpdateCase{"same_from_another_server", {panel_sim::Fault::close_after_download}, {}, false,
                   not_whole + R"(\(panel showed (\d+%|no progress); file server saw no download\))"},
        UpdateCase{"console_ends_after_an_error", {}, {"Downloading:  17%", "Error: kit rejected"}, true,
                   R"(Unable to update firmware: the panel's console ended before the kit arrived whole )"
                   R"(\(panel showed 17%; file server saw no download; panel said: Error: kit rejected\))"},
        UpdateCase{"exit_status_after_a_burst", {panel_sim::Fault::burst_exit}, {}, true,
                   R"(Unable to update firmware: the panel's console ended before the kit arrived whole )"
                   R"(\(panel showed 50%; file server saw no download\))"},
        UpdateCase{"silent_after_taking_the_kit", {panel_sim::Fault::hang}, {}, true, "Success"},
        UpdateCase{"silent_without_the_kit", {panel_sim::Fault::hang}, {}, false,
                   R"(Unable to update firmware: no output from the panel for 1 seconds )"
                   R"(\(panel showed \d+%; file server saw no download\))"},
        UpdateCase{"invalid_utf8", {panel_sim::Fault::invalid_utf8}, {}, true,
                   "Unable to update firmware: 'utf-8' codec can't decode byte 0xff in position 13: .*"},
        UpdateCase{"split_character_is_joined", {panel_sim::Fault::split_multibyte}, {}, true,
                   "Unable to update firmware: no output from the panel for 1 seconds "
                   "\\(panel showed 42%; file server saw no download; panel said: \xc3\xa9\\)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A console that echoes the typed line shows the kit's URL, percent-escapes and all:
// the echo is no progress. Each update ends "Success" only once the panel has the
// whole kit, whatever "100" or "2.5" the escaped name holds, with the echo in one
// block or in several.
TEST_F(SSHJobsTest, EchoedCommandLineIsNoProgress) {
    const std::vector<std::string> names = {"TP-100 kit #2.kit", "kit_v100 (final).kit", "100%41 done.kit",
                                            "Lobby kit #7 (v2.5).kit"};
    struct Console {
        int echo_blocks;
        std::string prompt;
    };
    const std::vector<Console> consoles = {{1, ""}, {3, ""}, {1, "PANEL-12> "}, {4, "PANEL-12> "}};
    std::vector<panel_sim::Panel*> panels;
    for (std::size_t k = 0; k < consoles.size(); ++k)
        panels.push_back(&add_panel(static_cast<int>(50 + k), [&](auto& cfg) {
            cfg.echo_blocks = consoles[k].echo_blocks;
            cfg.prompt = consoles[k].prompt;
            cfg.block_gap = 20ms;
            cfg.keep_download_bodies = true;
        }));
    // Whether the panel had the kit whole when its row said "Success".
    std::mutex m;
    std::map<qv::UnitPtr, bool> whole_at_success;
    std::map<qv::UnitPtr, std::string> seen_at_success;  // what the panel had then
    std::map<qv::UnitPtr, std::pair<panel_sim::Panel*, std::string>> expected;
    bus_.connect(qv::sig::status_update, owner_, {"data"}, [&](const qv::Payload& p) {
        const auto u = p.get<qv::UnitPtr>("data");
        if (u->status() != "Success") return;
        std::lock_guard lock(m);
        const auto it = expected.find(u);
        if (it == expected.end()) return;
        const auto downloads = it->second.first->downloads();
        whole_at_success[u] = !downloads.empty() && downloads.back().complete && downloads.back().body == it->second.second;
        seen_at_success[u] = std::to_string(downloads.size()) + " downloads" +
                             (downloads.empty() ? std::string()
                                                : ", the last " + std::to_string(downloads.back().bytes) + " bytes of " +
                                                      std::to_string(it->second.second.size()) +
                                                      (downloads.back().complete ? ", complete" : ""));
    });
    start_workers();
    for (std::size_t k = 0; k < consoles.size(); ++k) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE("echo in " + std::to_string(consoles[k].echo_blocks) + " blocks, prompt \"" +
                         consoles[k].prompt + "\", kit " + names[i]);
            const std::string kit = qv::test::random_kit_bytes(600000 + i, static_cast<unsigned>(k * 10 + i));
            const std::string url = serve_kit(names[i], kit);
            auto u = unit("127.0.4." + std::to_string(50 + k));
            {
                std::lock_guard lock(m);
                expected[u] = {panels[k], kit};
            }
            const auto seq = run({std::string("update_firmware"), u, url});
            ASSERT_GE(seq.size(), 4u);
            EXPECT_EQ(seq.back(), "Success");
            EXPECT_EQ(seq[seq.size() - 2], "100%");
            // Every progress shown is the panel's own "Downloading: %3d%%".
            for (std::size_t j = 2; j + 1 < seq.size(); ++j)
                EXPECT_TRUE(std::regex_match(seq[j], std::regex(R"([ \d]{3}%)"))) << "status " << j << ": " << seq[j];
            // The fixture's receiver, which run() waits on, comes before this one.
            EXPECT_TRUE(wait_until([&] {
                std::lock_guard lock(m);
                return seen_at_success.count(u) != 0;
            }));
            std::lock_guard lock(m);
            EXPECT_TRUE(whole_at_success[u]) << "\"Success\" before the kit arrived whole (" << seen_at_success[u]
                                             << "): " << ::testing::PrintToString(seq);
        }
        EXPECT_EQ(panels[k]->commands().size(), names.size());
    }
    EXPECT_EQ(console_.text(), "");
}

// A console back at its prompt after "webu" without "100%" ends the update within
// seconds, quoting what the panel printed before the prompt, not the prompt.
TEST_F(SSHJobsTest, PromptAgainWithoutTheKitEndsTheUpdateAtOnce) {
    const std::vector<int> echoes = {0, 2};
    for (std::size_t k = 0; k < echoes.size(); ++k)
        add_panel(static_cast<int>(60 + k), [&](auto& cfg) {
            cfg.prompt = "PANEL-10> ";
            cfg.echo_blocks = echoes[k];
            cfg.block_gap = 50ms;
            cfg.webu_script = {"Downloading:  17%\r\n", "webu: kit rejected\r\nbad signature\r\n"};
        });
    limits_.update_silence = 20s;
    start_workers();
    for (std::size_t k = 0; k < echoes.size(); ++k) {
        SCOPED_TRACE("echo in " + std::to_string(echoes[k]) + " blocks");
        auto u = unit("127.0.4." + std::to_string(60 + k));
        const auto started = std::chrono::steady_clock::now();
        const auto seq = run({std::string("update_firmware"), u, std::string("http://127.0.0.1:1/TP-100%20kit.kit")});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(seq.back(),
                  "Unable to update firmware: the panel's console showed its prompt again before the kit arrived whole "
                  "(panel showed 17%; file server saw no download; panel said: webu: kit rejected / bad signature)");
        wait_console_line();
        EXPECT_EQ(console_.text(), "Error updating firmware " + seq.back().substr(27) + "\n");
        console_.clear();
    }
}

// The program's own file server answers the panel's request for the kit with an
// error (the kit was deleted): the update ends on that answer at once, whether the
// panel then shows its prompt or stays silent.
TEST_F(SSHJobsTest, FileServerErrorForTheKitEndsTheUpdateAtOnce) {
    const std::string url = serve_kit("TP-100 kit.kit", "soon gone");
    fs::remove(kits_.path() / "TP-100 kit.kit");
    const std::vector<std::string> prompts = {"", "PANEL-10> "};
    for (std::size_t k = 0; k < prompts.size(); ++k)
        add_panel(static_cast<int>(62 + k), [&](auto& cfg) {
            cfg.prompt = prompts[k];
            cfg.echo_blocks = 1;
        });
    limits_.update_silence = 20s;
    start_workers();
    for (std::size_t k = 0; k < prompts.size(); ++k) {
        SCOPED_TRACE("prompt \"" + prompts[k] + "\"");
        auto u = unit("127.0.4." + std::to_string(62 + k));
        const auto started = std::chrono::steady_clock::now();
        const auto seq = run({std::string("update_firmware"), u, url});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(seq.back(),
                  "Unable to update firmware: the file server answered 404 (File not found) for /TP-100%20kit.kit");
        wait_console_line();
        console_.clear();
    }
}

// After "100%" the panel goes on printing (that it installs); the channel stays open
// for it until the console is quiet or back at its prompt, and "Success" stays.
TEST_F(SSHJobsTest, WhatThePanelPrintsAfterTheWholeKitFindsTheChannelOpen) {
    const std::vector<std::string> prompts = {"", "PANEL-12> "};
    std::vector<panel_sim::Panel*> panels;
    for (std::size_t k = 0; k < prompts.size(); ++k)
        panels.push_back(&add_panel(static_cast<int>(64 + k), [&](auto& cfg) {
            cfg.prompt = prompts[k];
            cfg.block_gap = 100ms;
            cfg.after_download = {"Checking kit...\r\n", "Installing 3 of 3 parts\r\n", "Kit installed\r\n"};
        }));
    const std::string url = serve_kit("installing.kit", qv::test::random_kit_bytes(300000));
    start_workers();
    for (std::size_t k = 0; k < prompts.size(); ++k) {
        SCOPED_TRACE("prompt \"" + prompts[k] + "\"");
        auto u = unit("127.0.4." + std::to_string(64 + k));
        const auto seq = run({std::string("update_firmware"), u, url});
        ASSERT_GE(seq.size(), 2u);
        EXPECT_EQ(seq[seq.size() - 2], "100%");
        EXPECT_EQ(seq.back(), "Success");
        auto& panel = *panels[k];
        EXPECT_TRUE(wait_until([&] { return panel.after_download_written() + panel.after_download_refused() == 3; }));
        EXPECT_EQ(panel.after_download_written(), 3);
        EXPECT_EQ(panel.after_download_refused(), 0);
    }
    EXPECT_EQ(console_.text(), "");
}

// A URL that cannot take the panel to the kit is never typed on its console.
TEST_F(SSHJobsTest, UnusableUrlIsRefusedWithoutContactingThePanel) {
    auto& panel = add_panel(9);
    start_workers();
    // The line break in the first URL would end the typed command, and "reboot" would reach the
    // console as a command of its own. The other three URLs lack the address, the port and the
    // file name in turn.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"http://127.0.0.1:8000/a.kit\nreboot", "the firmware URL contains a control character; no command was sent"},
        {"http://:8000/a.kit", "the firmware URL \"http://:8000/a.kit\" names no PC address; no command was sent"},
        {"http://127.0.0.1:/a.kit", "the firmware URL \"http://127.0.0.1:/a.kit\" names no port; no command was sent"},
        {"http://127.0.0.1:8000/", "the firmware URL \"http://127.0.0.1:8000/\" names no kit file; no command was sent"},
    };
    for (const auto& [url, error] : table) {
        SCOPED_TRACE(url);
        auto u = unit("127.0.4.9");
        // Two statuses only: "Sending webu command" is missing because the check comes before any
        // contact.
        EXPECT_EQ(run({std::string("update_firmware"), u, url}),
                  (Statuses{"Updating Firmware", "Unable to update firmware: " + error}));
        wait_console_line();
        EXPECT_EQ(console_.text(), "Error updating firmware " + error + "\n");
        // The next round compares the entire console text, so this round's line has to go.
        console_.clear();
    }
    // No row may have opened a connection, not even one that was closed again, and none may have
    // logged a command.
    EXPECT_EQ(panel.sessions_accepted(), 0);
    EXPECT_TRUE(logs_.empty());
}

// Each job is reported when a worker takes it and when it ends, as succeeded only
// when it ended on its success path; the end carries the outcome, whose text then
// becomes the unit's last status.
TEST_F(SSHJobsTest, EveryJobReportsItsStartAndHowItEnded) {
    std::mutex m;
    std::map<qv::UnitPtr, std::vector<std::string>> events;  // "job:<state>" and the statuses, in order
    std::map<qv::UnitPtr, std::vector<qv::Job>> reported;
    std::map<qv::UnitPtr, qv::JobOutcome> outcomes;
    bus_.connect(qv::sig::status_update, owner_, {"data"}, [&](const qv::Payload& p) {
        const auto u = p.get<qv::UnitPtr>("data");
        std::lock_guard lock(m);
        events[u].push_back(u->status());
    });
    bus_.connect(qv::sig::job_update, owner_, {"job", "state", "outcome"}, [&](const qv::Payload& p) {
        const auto& job = p.get<qv::Job>("job");
        const auto u = std::any_cast<qv::UnitPtr>(job.at(1));
        std::lock_guard lock(m);
        events[u].push_back("job:" + p.get<std::string>("state"));
        reported[u].push_back(job);
        if (p.has("outcome")) outcomes[u] = p.get<qv::JobOutcome>("outcome");
    });
    add_panel(40);
    add_panel(41, [](auto& cfg) { cfg.faults = {panel_sim::Fault::refuse_password}; });
    add_panel(42, [](auto& cfg) { cfg.faults = {panel_sim::Fault::invalid_utf8}; });
    add_panel(43, [](auto& cfg) { cfg.webu_script = {"Downloading:  50%", "Downloading: 100%"}; });
    add_panel(44);
    limits_.query_limit = 3000ms;
    start_workers(3);

    struct Case {
        const char* name;
        qv::Job job;
        const char* outcome;
        std::string last_status_prefix;
    };
    const std::string url = "http://127.0.0.1:1/fw.kit";
    const std::vector<Case> cases{
        {"query", {std::string("get_unit_info"), unit("127.0.4.40")}, "succeeded", "Success"},
        {"wrong password", {std::string("get_unit_info"), unit("127.0.4.41")}, "failed", "Authentication failed"},
        {"bad bytes from the panel", {std::string("get_unit_info"), unit("127.0.4.42")}, "failed",
         "Unable to get status: "},
        {"update", {std::string("update_firmware"), unit("127.0.4.43"), url}, "succeeded", "Success"},
        {"update refused before contact", {std::string("update_firmware"), unit("127.0.4.44"), url + "\nreboot"},
         "failed", "Unable to update firmware: "},
        {"reboot", {std::string("reboot"), unit("127.0.4.44")}, "succeeded", "Success"},
        {"nothing listens", {std::string("get_unit_info"), unit("127.0.4.46")}, "failed", "Connection refused"},
    };
    for (const auto& c : cases) queue_.put(c.job);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto u = std::any_cast<qv::UnitPtr>(c.job.at(1));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(m);
            const auto& e = events[u];
            return e.size() >= 2 && e[e.size() - 2].rfind("job:", 0) == 0 && e[e.size() - 2] != "job:started";
        })) << "no end reported";
        std::lock_guard lock(m);
        const auto& e = events[u];
        ASSERT_GE(e.size(), 3u);
        EXPECT_EQ(e.front(), "job:started");
        // The end, then its outcome's text as the last status, and nothing after it.
        EXPECT_EQ(e[e.size() - 2], std::string("job:") + c.outcome);
        EXPECT_EQ(e.back().rfind(c.last_status_prefix, 0), 0u) << e.back();
        EXPECT_EQ(outcomes[u].text, e.back());
        EXPECT_EQ(std::string(qv::job_end_state(outcomes[u].end)), c.outcome);
        EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const auto& x) { return x.rfind("job:", 0) == 0; }), 2);
        // Both reports carry the job itself.
        for (const auto& job : reported[u]) {
            EXPECT_EQ(qv::job_name(job), qv::job_name(c.job));
            EXPECT_EQ(job.size(), c.job.size());
        }
    }
}

// An error that escapes a job (here a receiver of its first status) ends the
// worker; the job is still reported as failed.
TEST_F(SSHJobsTest, AJobWhoseErrorEndsTheWorkerIsReportedAsFailed) {
    add_panel(47);
    std::mutex m;
    std::vector<std::string> states;
    // The receiver runs on the worker's thread inside the send, so its exception passes through
    // the job's own code there.
    bus_.connect(qv::sig::status_update, owner_, {"data"}, [](const qv::Payload& p) {
        if (p.get<qv::UnitPtr>("data")->status() == "Getting Details") throw std::runtime_error("receiver broke");
    });
    bus_.connect(qv::sig::job_update, owner_, {"job", "state"}, [&](const qv::Payload& p) {
        std::lock_guard lock(m);
        states.push_back(p.get<std::string>("state"));
    });
    // Has to begin before the worker starts, or its message could go out uncaptured.
    testing::internal::CaptureStderr();
    start_workers();
    queue_.put({std::string("get_unit_info"), unit("127.0.4.47")});
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return states.size() == 2;
    }));
    // The worker is joined before the captured text is read, so the message is complete. It also
    // ends the use of the local list and mutex by the receivers. TearDown repeats both steps on an
    // empty list of workers.
    queue_.close();
    workers_.clear();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("receiver broke"), std::string::npos) << err;
    std::lock_guard lock(m);
    EXPECT_EQ(states, (std::vector<std::string>{"started", "failed"}));
}

TEST_F(SSHJobsTest, RebootSucceedsAtOnceAndTheConnectionIsReleasedLater) {
    auto& rebooting = add_panel(10);
    auto& stays_up = add_panel(11, [](auto& cfg) { cfg.faults = {panel_sim::Fault::reboot_stays_up}; });
    auto& other = add_panel(12);
    // Long enough for another job to run while the panel's connection is still held, short enough
    // to see its release in the test.
    limits_.reboot_release = 1500ms;
    start_workers();
    auto a = unit("127.0.4.10");
    const auto before = a->last_update();
    EXPECT_EQ(run({std::string("reboot"), a}), (Statuses{"Rebooting Unit", "Requesting Quorvel Details", "Success"}));
    // Unlike a query or an update, a reboot leaves the time of the last update as it was.
    EXPECT_EQ(a->last_update(), before);
    // "Success" is set without waiting for the panel to go down, so the reboot and the closed
    // connection have to be waited for.
    EXPECT_TRUE(wait_until([&] { return rebooting.reboots() == 1 && rebooting.sessions_open() == 0; }));
    EXPECT_EQ(rebooting.commands(), (Statuses{"reboot", "y"}));

    // A panel that does not restart keeps its connection until the release limit,
    // while the worker goes on with the next job.
    auto b = unit("127.0.4.11");
    EXPECT_EQ(run({std::string("reboot"), b}).back(), "Success");
    EXPECT_TRUE(wait_until([&] { return stays_up.reboots() == 1; }));
    auto c = unit("127.0.4.12");
    // There is one worker, so this query can only succeed if the reboot before it no longer
    // occupies that worker.
    EXPECT_EQ(run({std::string("get_unit_info"), c}).back(), "Success");
    // Must be reached within the 1.5 seconds of reboot_release, counted from the reboot of this
    // panel. It shows that the connection outlived its job.
    EXPECT_EQ(stays_up.sessions_open(), 1);
    // The panel never closes it, so the release limit has to; 5 seconds leave room above the 1.5.
    EXPECT_TRUE(wait_until([&] { return stays_up.sessions_open() == 0; }, 5s));
    EXPECT_EQ(other.sessions_accepted(), 1);
    EXPECT_TRUE(logs_.empty());  // a reboot writes no log line
    EXPECT_EQ(console_.text(), "");
}

TEST_F(SSHJobsTest, RebootThatCannotOpenItsChannelEndsOnItsOwnRow) {
    auto& panel = add_panel(29, [](auto& cfg) { cfg.faults = {panel_sim::Fault::no_channel_confirm}; });
    limits_.channel_confirm = 300ms;
    start_workers();
    auto u = unit("127.0.4.29");
    const std::string error = "the panel did not confirm the session channel: timed out after 0.3 seconds";
    // The second step, "Requesting Quorvel Details", is missing, because the job fails while it
    // opens the channel.
    EXPECT_EQ(run({std::string("reboot"), u}), (Statuses{"Rebooting Unit", "Unable to reboot: " + error}));
    wait_console_line();
    EXPECT_EQ(console_.text(), "Error rebooting " + error + "\n");
    EXPECT_TRUE(wait_until([&] { return panel.sessions_open() == 0; }));  // the socket was closed
    // Without a channel no command could be typed, so the panel must not have restarted.
    EXPECT_EQ(panel.reboots(), 0);
}

TEST_F(SSHJobsTest, StopEndsTheRunningJobAndReleasesWhatRebootsLeftOpen) {
    auto& stays_up = add_panel(30, [](auto& cfg) { cfg.faults = {panel_sim::Fault::reboot_stays_up}; });
    auto& hanging = add_panel(31, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });
    start_workers();  // default limits: a minute for the query, a minute for the reboot's connection
    EXPECT_EQ(run({std::string("reboot"), unit("127.0.4.30")}).back(), "Success");
    auto u = unit("127.0.4.31");
    auto skipped = unit("127.0.4.31");
    queue_.put({std::string("get_unit_info"), u});
    queue_.put({std::string("get_unit_info"), skipped});
    // The second status shows that the query is past its login and now waits for output that will
    // not come. The only worker is thus busy, and the next job is still in the queue.
    ASSERT_TRUE(wait_until([&] { return statuses(u).size() >= 2; }));
    EXPECT_EQ(stays_up.sessions_open(), 1);

    // The queue is closed before the workers stop, so that none of them takes the waiting job.
    queue_.close();
    workers_.clear();  // stops and joins
    // The stop ends the query at once with its own message, long before the limit of a minute.
    EXPECT_EQ(statuses(u).back(), "Unable to get status: the job was stopped because the program is closing");
    // A job that no worker took is dropped without a status.
    EXPECT_TRUE(statuses(skipped).empty());
    // Both kinds of connection must be closed by the stop: the one of the query that was cut off
    // and the one that the finished reboot still held.
    EXPECT_TRUE(wait_until([&] { return stays_up.sessions_open() == 0 && hanging.sessions_open() == 0; }, 5s));
}

// Binds a socket to port 0, so that the system picks a free number, reads that number back and
// closes the socket. Nothing listens there afterwards, and a connection attempt is refused.
int free_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation also sets the port to 0, the request for a free one.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

TEST_F(SSHJobsTest, RefusedPortGivesTheSystemsWords) {
    // No panel is added in this test, so the port has to be set by hand.
    limits_.port = static_cast<unsigned short>(free_port("127.0.4.13"));
    start_workers();
    for (const char* job : {"get_unit_info", "update_firmware", "reboot"}) {
        auto u = unit("127.0.4.13");
        // All three jobs get the URL as a third part, though only the update has a use for it.
        const auto seq = run({std::string(job), u, std::string("http://127.0.0.1:1/a.kit")});
        // The opening step and the error are all there is. The error stands alone, without the
        // login hint and without the prefix of the job.
        ASSERT_EQ(seq.size(), 2u);
        EXPECT_EQ(seq[1], "Connection refused");
    }
    EXPECT_EQ(console_.text(), "");
}

TEST_F(SSHJobsTest, PanelThatNeverAnswersTheHandshakeTimesOut) {
    // A listener whose backlog is full: further connection attempts get no answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.4.14", &sa.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<int> fillers;
    // Non-blocking sockets let connect return at once. The first attempts fill the short queue of
    // the listener, which never accepts, and the rest are left pending.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    limits_.port = ntohs(sa.sin_port);
    limits_.connect = 700ms;
    start_workers();
    auto u = unit("127.0.4.14");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run({std::string("get_unit_info"), u}), (Statuses{"Getting Details", "Connection timed out"}));
    // The lower bound shows that the job really waited for its limit and did not fail early for
    // another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    EXPECT_EQ(console_.text(), "");
    // Kept open until the job is done; closing them sooner could free a place in the queue.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(SSHJobsTest, WrongPasswordEndsOnTheLoginRow) {
    auto& panel = add_panel(15);
    prefs_.set_qrvl_password("wrong");
    start_workers();
    auto u = unit("127.0.4.15");
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "Authentication failed." + login_hint}));
    // A refused password is not tried again within the same job.
    ASSERT_EQ(panel.auth_attempts().size(), 1u);
    EXPECT_EQ(panel.auth_attempts()[0].password, "wrong");
    EXPECT_TRUE(wait_until([&] { return panel.sessions_open() == 0; }));  // the connection was closed
    EXPECT_EQ(console_.text(), "");
}

// A panel that asks for the password by a keyboard-interactive prompt gets the
// same password there; a wrong one is refused on the login row as before.
TEST_F(SSHJobsTest, KeyboardInteractivePromptIsAnsweredWithThePassword) {
    auto& panel = add_panel(34, [](auto& cfg) { cfg.faults = {panel_sim::Fault::keyboard_interactive}; });
    start_workers();
    auto u = unit("127.0.4.34");
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
    EXPECT_EQ(u->hostname(), "PANEL-12");
    // A copy of the list, so it has to be fetched again after the second job.
    auto attempts = panel.auth_attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].method, "password");  // refused: not offered
    EXPECT_EQ(attempts[1].method, "keyboard-interactive");
    EXPECT_EQ(attempts[1].password, "secret");

    // The worker is already running, and its next login must use the new password.
    prefs_.set_qrvl_password("wrong");
    EXPECT_EQ(run({std::string("get_unit_info"), u}).back(), "Authentication failed." + login_hint);
    attempts = panel.auth_attempts();
    // Two attempts for each login, first "password" and then "keyboard-interactive". Index 3 is
    // the prompt of the second login.
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts[3].password, "wrong");
    EXPECT_EQ(console_.text(), "");
}

// No key exchange in common: one short sentence in the row, the panel's offer in the
// console line only; nothing else is sent.
TEST_F(SSHJobsTest, NoSharedKeyExchangeIsSaidInOneSentence) {
    auto& panel = add_panel(35, [](auto& cfg) { cfg.faults = {panel_sim::Fault::old_key_exchange}; });
    start_workers();
    auto u = unit("127.0.4.35");
    // The algorithm names of the panel stay out of the status. They are expected on the console
    // line below, along with the address.
    EXPECT_EQ(run({std::string("get_unit_info"), u}),
              (Statuses{"Getting Details", "The panel and this program share no key-exchange algorithm." + login_hint}));
    wait_console_line();
    EXPECT_EQ(console_.text(),
              "Error logging in to 127.0.4.35: the panel offers key-exchange algorithms "
              "diffie-hellman-group14-sha1,kex-strict-s-v00@openssh.com\n");
    // The login ended before any password was offered.
    EXPECT_TRUE(panel.auth_attempts().empty());
}

TEST(AlgorithmMismatch, ShortSentenceAndThePanelsOffer) {
    // The method's name in the library's message decides the wording: "server host key algo"
    // becomes "host key type". The list in the first brackets is the panel's, and only that one
    // goes into the offer.
    const auto m = qv::algorithm_mismatch(
        "kex error : no match for method server host key algo: server [ssh-rsa], client "
        "[ssh-ed25519,ecdsa-sha2-nistp521]");
    // Stops the test when there is no result, as the next lines dereference it.
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->what(), "The panel and this program share no host key type.");
    EXPECT_EQ(m->panel_offer(), "the panel offers host key types ssh-rsa");
    const auto cipher = qv::algorithm_mismatch(
        "kex error : no match for method encryption client->server: server [3des-cbc], client [aes256-ctr]");
    ASSERT_TRUE(cipher);
    EXPECT_STREQ(cipher->what(), "The panel and this program share no cipher.");
    // An error that is not about algorithms gives an empty result.
    EXPECT_FALSE(qv::algorithm_mismatch("Connection refused"));
    // The list of the panel has no closing bracket here. A message cut short gives an empty
    // result, not half an offer.
    EXPECT_FALSE(qv::algorithm_mismatch("kex error : no match for method kex algos: server [x"));
}

TEST_F(SSHJobsTest, ChangedHostKeyIsRefusedBeforeThePasswordUntilForgotten) {
    auto& panel = add_panel(16);
    start_workers();
    auto u = unit("127.0.4.16");
    EXPECT_EQ(run({std::string("get_unit_info"), u}).back(), "Success");
    ASSERT_EQ(panel.auth_attempts().size(), 1u);

    panel.change_host_key();
    const auto seq = run({std::string("get_unit_info"), u});
    const std::string last = seq.back();
    EXPECT_NE(last.find(panel.host_key_fingerprint()), std::string::npos) << last;
    EXPECT_NE(last.find("has changed"), std::string::npos) << last;
    // No password was sent: the text points at "Forget Panel Key", not at a reboot.
    EXPECT_TRUE(last.ends_with("If the panel was replaced, use Forget Panel Key (right-click the unit in the list), "
                               "then try again."))
        << last;
    EXPECT_EQ(last.find("Reboot panel"), std::string::npos) << last;
    EXPECT_EQ(panel.auth_attempts().size(), 1u);  // the password was not sent

    EXPECT_EQ(qv::forget_panel_key(known_hosts_, "127.0.4.16"), 1);
    EXPECT_EQ(qv::forget_panel_key(known_hosts_, "127.0.4.16"), 0);
    EXPECT_EQ(run({std::string("get_unit_info"), u}).back(), "Success");
    EXPECT_EQ(panel.auth_attempts().size(), 2u);
}

TEST_F(SSHJobsTest, KnownKeysPersistAcrossRuns) {
    // The panels below load their key from this file, so a new panel object can have the same key
    // as the one before.
    const auto key_file = dir_ / "panel.key";
    auto config = [&](auto& cfg) { cfg.host_key_file = key_file; };
    {
        auto& first = add_panel(17, config);
        start_workers();
        EXPECT_EQ(run({std::string("get_unit_info"), unit("127.0.4.17")}).back(), "Success");
        // The first panel has to give up its address and port, as the next one listens on the
        // same.
        first.stop();
        queue_.close();
        workers_.clear();
    }
    // A second run of the program: new workers, the same store, the same panel.
    qv::JobQueue second_queue;
    // Declared after its queue, so it is destroyed first. It uses the bus of the fixture, and for
    // that reason wait_final sees its statuses too.
    qv::SSHJobs worker(second_queue, prefs_, bus_, known_hosts_, limits_);
    worker.start();
    panel_sim::PanelConfig same;
    same.address = "127.0.4.17";
    same.port = port_;
    same.password = "secret";
    same.host_key_file = key_file;
    {
        // Lives in its own block, so the port is free again when the replaced panel starts below.
        panel_sim::Panel again(same);
        auto u = unit("127.0.4.17");
        second_queue.put({std::string("get_unit_info"), u});
        EXPECT_EQ(wait_final(u).back(), "Success");
    }
    {
        same.faults = {panel_sim::Fault::changed_host_key};
        panel_sim::Panel replaced(same);
        auto u = unit("127.0.4.17");
        second_queue.put({std::string("get_unit_info"), u});
        const auto last = wait_final(u).back();
        EXPECT_NE(last.find(replaced.host_key_fingerprint()), std::string::npos) << last;
        // The changed key is refused before the password goes out, also by a worker that did not
        // store the key itself.
        EXPECT_TRUE(replaced.auth_attempts().empty());
    }
    second_queue.close();
    std::ifstream kh(known_hosts_);
    std::string line;
    int lines = 0;
    while (std::getline(kh, line)) ++lines;
    // The first run wrote one entry. Neither the repeated login nor the refused key added another.
    EXPECT_EQ(lines, 1);
}

TEST_F(SSHJobsTest, UnresolvableNameGivesTheResolversWords) {
    // The lookup runs in a network namespace of this test's own, so no query can
    // leave the machine; the workers are born in it.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY);
    ASSERT_GE(home, 0);
    // Needs rights that not each machine grants, so the test is skipped without them. It moves
    // only the calling thread; threads started from it afterwards begin in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(home);
        GTEST_SKIP() << "cannot create a network namespace here";
    }
    start_workers();
    // The test thread goes back, while the worker started in between remains in the empty network.
    ASSERT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(home);
    // Names under ".invalid" are reserved and never exist.
    auto u = unit("no-such-panel.invalid");
    const auto seq = run({std::string("get_unit_info"), u});
    ASSERT_EQ(seq.size(), 2u);
    // The resolver's own words: no such name, or no name server to ask in here.
    EXPECT_THAT(seq[1], ::testing::AnyOf("Host not found (authoritative)",
                                         "Host not found (non-authoritative), try again later"));
    EXPECT_EQ(console_.text(), "");
}

// One unit queued twice runs twice. One worker takes the jobs in turn, and each
// shows its own statuses.
TEST_F(SSHJobsTest, SameUnitQueuedTwiceRunsTwiceInTurn) {
    auto& panel = add_panel(18);
    start_workers(1);
    auto u = unit("127.0.4.18");
    queue_.put({std::string("get_unit_info"), u});
    queue_.put({std::string("get_unit_info"), u});
    // With one worker the order is fixed, so the full list can be compared: three statuses of the
    // first job, then three of the second.
    EXPECT_EQ(wait_final(u, 2), (Statuses{"Getting Details", "Requesting Panel Details", "Success", "Getting Details",
                                          "Requesting Panel Details", "Success"}));
    // Each job opens its own session; none is kept for the next job.
    EXPECT_EQ(panel.sessions_accepted(), 2);
}

// Two workers take both jobs at once, and both write the one record. A "Status
// Update" carries the unit, so its receiver reads whatever status the record holds
// by then, perhaps the other job's: what is certain is the number of updates, the
// sessions, and the last status once both have ended.
TEST_F(SSHJobsTest, SameUnitQueuedTwiceRunsTwiceAtOnce) {
    auto& panel = add_panel(32);
    start_workers(2);
    auto u = unit("127.0.4.32");
    queue_.put({std::string("get_unit_info"), u});
    queue_.put({std::string("get_unit_info"), u});
    // Counts updates and does not use wait_final, because a receiver may read the other job's
    // "Success" twice or miss a step. Three updates for each of two jobs make 6.
    ASSERT_TRUE(wait_until([&] { return statuses(u).size() >= 6; })) << statuses(u).size() << " updates";
    const auto seq = statuses(u);
    // The list is read again after the wait for at least 6, so a surplus update seen by then fails
    // here.
    EXPECT_EQ(seq.size(), 6u) << "three updates per job";
    EXPECT_EQ(seq.back(), "Success");
    EXPECT_EQ(u->status(), "Success");
    EXPECT_EQ(u->firmware(), "v2.4.15");
    EXPECT_EQ(panel.sessions_accepted(), 2);
}

// Twenty workers take twenty hanging queries; the twenty-first job waits in the
// queue, its unit untouched, until a worker is free. The queries hang until their
// panel goes away (their time limit is far off), so however slowly the twenty log
// in, none of them ends before the check.
TEST_F(SSHJobsTest, TwentyOneJobsTwentyRunTheLastWaits) {
    auto& hanging = add_panel(19, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });
    auto& answering = add_panel(36);
    start_workers(qv::SSHJobs::pool_size);
    std::vector<qv::UnitPtr> units;
    for (int i = 0; i < qv::SSHJobs::pool_size; ++i) {
        units.push_back(unit("127.0.4.19"));
        queue_.put({std::string("get_unit_info"), units.back()});
    }
    const auto last = unit("127.0.4.36");
    queue_.put({std::string("get_unit_info"), last});
    // A second status for each unit means that its worker has logged in and hangs. From then on no
    // worker is free.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& u : units)
            if (statuses(u).size() < 2) return false;
        return true;
    }));
    EXPECT_EQ(hanging.sessions_open(), qv::SSHJobs::pool_size);
    EXPECT_TRUE(statuses(last).empty());  // waiting in the queue, its unit untouched
    EXPECT_EQ(last->status(), "");
    EXPECT_EQ(answering.sessions_accepted(), 0);

    hanging.stop();  // the twenty connections drop, and their workers are free again
    EXPECT_EQ(wait_final(last), (Statuses{"Getting Details", "Requesting Panel Details", "Success"}));
    EXPECT_EQ(answering.sessions_accepted(), 1);
    // The dropped queries must also reach a last status, whatever its text.
    for (const auto& u : units) wait_final(u);
    // Still one session per job, so no worker connected again after the drop.
    EXPECT_EQ(hanging.sessions_accepted(), qv::SSHJobs::pool_size);
}

TEST_F(SSHJobsTest, PasswordChangedWhileJobsWaitIsUsedByThem) {
    add_panel(20, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });
    auto& panel = add_panel(21);
    limits_.wait_pass = 200ms;
    // The hanging query holds the only worker for up to a second. In that time the password
    // changes, and afterwards the waiting jobs run.
    limits_.query_limit = 1000ms;
    start_workers();
    auto busy = unit("127.0.4.20"), second = unit("127.0.4.21"), third = unit("127.0.4.21");
    queue_.put({std::string("get_unit_info"), busy});
    queue_.put({std::string("get_unit_info"), second});
    queue_.put({std::string("get_unit_info"), third});
    // The first job must have logged in with the old password before it changes, or it would fail
    // and free the worker too soon.
    ASSERT_TRUE(wait_until([&] { return statuses(busy).size() >= 2; }));
    prefs_.set_qrvl_password("fresh");
    // The panel changes along with the preferences. A job that kept the password from when it was
    // queued would be refused here.
    panel.set_password("fresh");
    EXPECT_EQ(wait_final(second).back(), "Success");
    EXPECT_EQ(wait_final(third).back(), "Success");
    // One login per job, with no failed try of the old password in between.
    ASSERT_EQ(panel.auth_attempts().size(), 2u);
    for (const auto& a : panel.auth_attempts()) EXPECT_EQ(a.password, "fresh");
}

TEST_F(SSHJobsTest, AThousandQueuedQueriesKeepTwentyWorkersBusyAndLeakNothing) {
    for (int p = 40; p < 80; ++p) add_panel(p);
    start_workers(qv::SSHJobs::pool_size);
    // How many jobs run at the moment each one starts, and on which worker. The
    // receiver owns what it counts: a worker may still be inside its last send when
    // the test body ends (a unit's status is set before it is sent).
    struct Counts {
        std::mutex m;
        int running = 0;
        std::vector<int> running_at_start;
        std::map<std::thread::id, int> jobs_of_worker;
    };
    auto counts = std::make_shared<Counts>();
    bus_.connect(qv::sig::status_update, counts, {"data"}, [counts = counts.get()](const qv::Payload& p) {
        const std::string s = p.get<qv::UnitPtr>("data")->status();
        std::lock_guard lock(counts->m);
        // Each unit has one job, so the status read here belongs to the job that sent it. A job
        // counts as running from its first step to its last status, so each increment has one
        // matching decrement.
        if (s == "Getting Details") {
            counts->running_at_start.push_back(++counts->running);
            ++counts->jobs_of_worker[std::this_thread::get_id()];
        } else if (!is_intermediate(s)) {
            --counts->running;
        }
    });
    auto& running_at_start = counts->running_at_start;
    auto& jobs_of_worker = counts->jobs_of_worker;
    // Taken after the workers have started, so their threads and descriptors belong to the base
    // count.
    const auto fds_before = count_entries("/proc/self/fd");
    const auto threads_before = count_entries("/proc/self/task");

    std::vector<qv::UnitPtr> units;
    for (int i = 0; i < 1000; ++i) {
        units.push_back(unit("127.0.4." + std::to_string(40 + i % 40)));
        queue_.put({std::string("get_unit_info"), units.back()});
    }
    for (const auto& u : units) EXPECT_EQ(wait_final(u, 1, 300s).back(), "Success") << u->ip_address();

    std::lock_guard lock(counts->m);
    // Stops the test if a start is missing, because the range below cuts 40 values from each end
    // and needs enough of them.
    ASSERT_EQ(running_at_start.size(), 1000u);
    EXPECT_EQ(jobs_of_worker.size(), static_cast<std::size_t>(qv::SSHJobs::pool_size)) << "every worker took jobs";
    // The highest count equals the pool's size: the whole pool was busy at some time, and never
    // more jobs than workers.
    EXPECT_EQ(*std::max_element(running_at_start.begin(), running_at_start.end()), qv::SSHJobs::pool_size);
    // While the queue held more than twenty jobs, a job that started found (nearly)
    // every other worker busy: a worker takes its next job as soon as it is done.
    std::vector<int> middle(running_at_start.begin() + 40, running_at_start.end() - 40);
    std::sort(middle.begin(), middle.end());
    // Of the 1000 values 920 remain, and the one at index 460 must be at least 18. The allowance
    // of two covers workers that are just between two jobs.
    EXPECT_GE(middle[middle.size() / 2], qv::SSHJobs::pool_size - 2)
        << "median number of jobs running when one started";
    // Sessions close a little after the last status, so the counts are polled until they are back
    // at their starting values.
    EXPECT_TRUE(wait_until([&] {
        for (auto& p : sim_.panels())
            if (p->sessions_open() != 0) return false;
        return count_entries("/proc/self/fd") == fds_before && count_entries("/proc/self/task") == threads_before;
    }, 10s)) << "descriptors " << count_entries("/proc/self/fd") << " (were " << fds_before << "), threads "
              << count_entries("/proc/self/task") << " (were " << threads_before << ")";
}

TEST_F(SSHJobsTest, AThousandFaultyJobsLeakNothingAndEveryWorkerStillServes) {
    add_panel(22, [](auto& cfg) { cfg.faults = {panel_sim::Fault::refuse_password}; });
    add_panel(23, [](auto& cfg) { cfg.faults = {panel_sim::Fault::invalid_utf8}; });
    add_panel(24, [](auto& cfg) { cfg.faults = {panel_sim::Fault::no_channel_confirm}; });
    auto& changed = add_panel(25);
    auto& hanging = add_panel(26, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });
    auto& other = add_panel(27);
    {
        // Panel .25 is known under another key: every login there is refused.
        std::ofstream kh(known_hosts_);
        // The address is that of .25 but the key is that of .27, so the key shown by .25 does not
        // match. It is written before the workers start.
        kh << "[127.0.4.25]:" << port_ << " " << other.host_key_line() << "\n";
    }
    limits_.channel_confirm = 100ms;
    limits_.wait_pass = 200ms;
    limits_.query_limit = 3000ms;
    start_workers(qv::SSHJobs::pool_size);
    const auto fds_before = count_entries("/proc/self/fd");
    const auto threads_before = count_entries("/proc/self/task");

    // There is no panel for the last address, so connections to it are refused.
    const char* addresses[] = {"127.0.4.22", "127.0.4.23", "127.0.4.24", "127.0.4.25", "127.0.4.28"};
    std::vector<qv::UnitPtr> units;
    for (int i = 0; i < 1000; ++i) {
        units.push_back(unit(addresses[i % 5]));
        // True for 9, 19, 29 and so on, 100 jobs in all. These indexes also give 4 modulo 5, so
        // they go to the address without a panel, with a URL that is refused for its line break.
        // Of the others, indexes divisible by 3 are updates and the rest are queries.
        if (i % 10 == 9)
            queue_.put({std::string("update_firmware"), units.back(), std::string("http://x/a.kit\r\nreboot")});
        else
            queue_.put({std::string(i % 3 ? "get_unit_info" : "update_firmware"), units.back(),
                        std::string("http://127.0.0.1:1/a.kit")});
    }
    for (const auto& u : units) {
        const auto seq = wait_final(u, 1, 120s);
        ASSERT_FALSE(seq.empty());
        // Each address fails both queries and updates, so a single "Success" would mean that a
        // fault went unnoticed.
        EXPECT_NE(seq.back(), "Success") << u->ip_address();
    }
    // None of the jobs for this panel, about 200, got as far as sending the password.
    EXPECT_TRUE(changed.auth_attempts().empty());
    EXPECT_TRUE(wait_until([&] {
        for (auto& p : sim_.panels())
            if (p->sessions_open() != 0) return false;
        // Failed jobs must give back their sockets and threads like successful ones, and the pool
        // must still have all of its threads.
        return count_entries("/proc/self/fd") == fds_before && count_entries("/proc/self/task") == threads_before;
    }, 10s)) << "descriptors " << count_entries("/proc/self/fd") << " (were " << fds_before << "), threads "
              << count_entries("/proc/self/task") << " (were " << threads_before << ")";

    // All twenty workers take a job at once.
    std::vector<qv::UnitPtr> last_round;
    for (int i = 0; i < qv::SSHJobs::pool_size; ++i) {
        last_round.push_back(unit("127.0.4.26"));
        queue_.put({std::string("get_unit_info"), last_round.back()});
    }
    // As many open sessions at once as there are workers can only come about if none of them was
    // lost to the faulty jobs. They have to be open together within the query limit of 3 seconds.
    EXPECT_TRUE(wait_until([&] { return hanging.sessions_open() == qv::SSHJobs::pool_size; }));
    // Lets the hanging queries run into their limit, so that each ends with a last status before
    // the teardown.
    for (const auto& u : last_round) wait_final(u);
}

}  // namespace
