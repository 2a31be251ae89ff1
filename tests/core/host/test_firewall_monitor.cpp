#include "support/bus_recorder.h"
#include "core/host/firewall_monitor.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

FlagMap flags(bool domain, bool private_profile, bool public_profile) {
    return {{"domain", domain}, {"private", private_profile}, {"public", public_profile}};
}

// One rule as netsh lists it, with the deciding words given.
std::string rule(const std::string& name, const std::string& profiles, const std::string& protocol,
                 const std::string& action) {
    return "Rule Name:                            " + name +
           "\r\n----------------------------------------------------------------------\r\n"
           "Enabled:                              Yes\r\nDirection:                            In\r\n"
           "Profiles:                             " + profiles +
           "\r\nGrouping:                             \r\nLocalIP:                              Any\r\n"
           "RemoteIP:                             Any\r\nProtocol:                             " + protocol +
           "\r\nLocalPort:                            Any\r\nRemotePort:                           Any\r\n"
           "Edge traversal:                       No\r\nAction:                               " + action +
           "\r\n\r\n";
}

const std::string header = "\r\n";
const std::string ok_footer = "Ok.\r\n\r\n";
const std::string no_rule = "No rules match the specified criteria.\r\n";

// The worked example: piece 0 decides nothing; piece 1 allows TCP on Domain and
// Private; piece 2 allows Public but not for TCP; piece 3 blocks TCP on Public;
// piece 4 allows it.
const std::string worked_example = header + rule("quorvel_updater_v0.0.5.exe", "Domain,Private", "TCP", "Allow") +
                                   rule("quorvel_updater_v0.0.5.exe", "Public", "UDP", "Allow") +
                                   rule("quorvel_updater_v0.0.5.exe", "Public", "TCP", "Block") +
                                   rule("quorvel_updater_v0.0.5.exe", "Public", "TCP", "Allow") + ok_footer;

struct ParseCase {
    const char* name;
    std::string output;
    FlagMap flags;
};

}  // namespace

// Each reading decides all three flags afresh; nothing carries over from the one
// before (so a deleted rule no longer shows as allowed).
TEST(ParseFirewallRules, Cases) {
    static const char raw_output[] = "\xff\xfe\0Rule Name:\0Domain\0TCP\0Allow\0";
    const std::vector<ParseCase> cases = {
        {"worked example", worked_example, flags(true, true, false)},
        {"worked example, pieces 3 and 4 swapped",
         header + rule("x", "Domain,Private", "TCP", "Allow") + rule("x", "Public", "UDP", "Allow") +
             rule("x", "Public", "TCP", "Allow") + rule("x", "Public", "TCP", "Block"),
         flags(true, true, false)},
        {"no rule: not allowed", no_rule, flags(false, false, false)},
        {"empty output", "", flags(false, false, false)},
        {"all three allowed", header + rule("x", "Domain,Private,Public", "TCP", "Allow"), flags(true, true, true)},
        {"other protocol only", header + rule("x", "Domain,Private,Public", "UDP", "Allow"),
         flags(false, false, false)},
        {"block next to allow is false in either order",
         header + rule("x", "Private", "TCP", "Block") + rule("x", "Private", "TCP", "Allow") +
             rule("x", "Domain", "TCP", "Allow") + rule("x", "Domain", "TCP", "Block") +
             rule("x", "Public", "TCP", "Allow"),
         flags(false, false, true)},
        {"both Allow and Block in one piece count as allowing",
         header + rule("Block list helper", "Public", "TCP", "Allow"), flags(false, false, true)},
        {"a profile word anywhere in the piece counts",
         header + rule("Public access", "Domain", "TCP", "Allow"), flags(true, false, true)},
        {"matching is case-sensitive", header + rule("x", "domain,private,public", "tcp", "allow"),
         flags(false, false, false)},
        {"other language (German): nothing allows",
         "\r\nRegelname:                            quorvel_updater_v0.0.5.exe\r\n"
         "Profile:                              Dom\xc3\xa4ne,Privat,\xc3\x96" "ffentlich\r\n"
         "Protokoll:                            TCP\r\nAktion:                               Zulassen\r\n",
         flags(false, false, false)},
        {"text before the first Rule Name: is a piece too", "Domain TCP Allow", flags(true, false, false)},
        {"a Block piece without TCP is skipped",
         header + rule("x", "Domain", "TCP", "Allow") + rule("x", "Domain", "Any", "Block"),
         flags(true, false, false)},
        {"raw bytes: no decoding, NULs and invalid UTF-8 are just bytes",
         std::string(raw_output, sizeof raw_output - 1), flags(true, false, false)},
        {"a piece deciding nothing (no Allow, no Block) is passed over",
         header + rule("x", "Domain", "TCP", "Bypass") + rule("x", "Domain", "TCP", "Allow"),
         flags(true, false, false)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_firewall_rules(c.output), c.flags) << c.name;
}

namespace {

// A stand-in for netsh: records its arguments (argv.N, NUL-separated), prints
// out.N (or out) on standard output and err on standard error, waits while the
// file hold exists, and ends with status 1 as netsh does when no rule matches. On
// Windows, which starts no shell script, it is the stand-in program copied in as
// netsh.exe (tests/windows/stand_in.cpp), which also keeps its command line (cmdline.N).
class StandIn {
public:
    StandIn() {
#ifdef _WIN32
        fs::copy_file(QV_STAND_IN, program());
#else
        std::ofstream(program()) << R"(#!/bin/sh
dir=$(dirname "$0")
n=$(( $(cat "$dir/calls" 2>/dev/null || echo 0) + 1 ))
for a in "$@"; do printf '%s\0' "$a"; done > "$dir/argv.$n"
echo $n > "$dir/calls"
while [ -e "$dir/hold" ]; do sleep 0.02; done
if [ -e "$dir/out.$n" ]; then cat "$dir/out.$n"; elif [ -e "$dir/out" ]; then cat "$dir/out"; fi
if [ -e "$dir/err" ]; then cat "$dir/err" >&2; fi
exit 1
)";
        chmod(program().c_str(), 0755);
#endif
    }

#ifdef _WIN32
    std::string program() const { return (dir_ / "netsh.exe").string(); }
    std::string command_line(int call) const {
        std::ifstream in(dir_ / ("cmdline." + std::to_string(call)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
#else
    std::string program() const { return (dir_ / "netsh").string(); }
#endif
    void output(const std::string& text) { write("out", text); }
    void output(int call, const std::string& text) { write("out." + std::to_string(call), text); }
    void error_output(const std::string& text) { write("err", text); }
    void hold() { write("hold", ""); }
    void release() { fs::remove(dir_ / "hold"); }

    int calls() const {
        std::ifstream in(dir_ / "calls");
        int n = 0;
        in >> n;
        return n;
    }
    std::vector<std::string> argv(int call) const {
        std::ifstream in(dir_ / ("argv." + std::to_string(call)), std::ios::binary);
        std::vector<std::string> out;
        for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
        return out;
    }
    // Waits (boundedly) until the stand-in has been called n times.
    bool wait_for_calls(int n) const {
        return eventually([&] { return calls() >= n; }, 10s, 10ms);
    }

private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    test::TempDir temp_{"qv-netsh"};
    const fs::path dir_ = temp_.path();
};

struct Received {
    FlagMap data;
    const void* sender;
};

class Recorder : public BusRecorder<Received> {
public:
    explicit Recorder(SignalBus& bus)
        : BusRecorder(bus, sig::firewall_update, {"data", "sender"}, [](const Payload& p) {
              return Received{p.get<FlagMap>("data"), p.get<const void*>("sender")};
          }) {}
};

const std::string app = "quorvel_updater_v0.0.5.exe";
Job check_job() { return Job{std::string("check_firewall")}; }

struct Rig {
    explicit Rig(const std::string& program) : recorder(bus), monitor(queue, bus, app, program) {}
    JobQueue queue;
    SignalBus bus;
    Recorder recorder;
    FirewallMonitor monitor;
};

}  // namespace

// A rule that allowed, then deleted, then made again to block: each check shows what
// netsh lists now.
TEST(FirewallMonitor, FirstCheckAtStartThenOneSignalPerJobEachFromItsOwnReading) {
    StandIn netsh;
    netsh.output(1, worked_example);
    netsh.output(2, no_rule);
    netsh.output(3, header + rule(app, "Domain,Private,Public", "TCP", "Allow"));
    netsh.output(4, header + rule(app, "Domain,Private,Public", "TCP", "Block"));
    Rig rig(netsh.program());
    rig.monitor.start();
    auto got = rig.recorder.wait_for(1);  // no job needed for the first check
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, flags(true, true, false));
    EXPECT_EQ(got[0].sender, &rig.monitor);

    for (int i = 0; i < 3; ++i) rig.queue.put(check_job());
    got = rig.recorder.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].data, flags(false, false, false)) << "the deleted rule no longer allows";
    EXPECT_EQ(got[2].data, flags(true, true, true));
    EXPECT_EQ(got[3].data, flags(false, false, false));
    rig.monitor.stop();
    EXPECT_EQ(netsh.calls(), 4);
}

TEST(FirewallMonitor, NoRuleAtStartUpGivesFalseForAllThree) {
    StandIn netsh;
    netsh.output(no_rule);
    netsh.error_output("");
    Rig rig(netsh.program());
    rig.monitor.start();
    auto got = rig.recorder.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, flags(false, false, false));
}

TEST(FirewallMonitor, PassesTheExactArguments) {
    StandIn netsh;
    netsh.output(no_rule);
    Rig rig(netsh.program());
    rig.monitor.start();
    rig.queue.put(check_job());
    rig.recorder.wait_for(2);
    rig.monitor.stop();
    const std::vector<std::string> expected = {"advfirewall", "firewall", "show", "rule",
                                               "name=\"quorvel_updater_v0.0.5.exe\""};
    EXPECT_EQ(netsh.argv(1), expected);
    EXPECT_EQ(netsh.argv(2), expected);
#ifdef _WIN32
    // The command line itself, as netsh reads it: the inner quotes escaped, no outer ones.
    const std::string tail = R"( advfirewall firewall show rule name=\"quorvel_updater_v0.0.5.exe\")";
    const std::string line = netsh.command_line(1);
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
#endif
}

// Megabytes on both streams, the deciding rule at the very end of standard output.
TEST(FirewallMonitor, HugeOutputIsReadWhole) {
    StandIn netsh;
    std::string out = header;
    while (out.size() < 6'000'000) out += rule("some_other_program.exe", "Domain,Private,Public", "UDP", "Allow");
    out += rule(app, "Private", "TCP", "Allow") + ok_footer;
    netsh.output(out);
    netsh.error_output(std::string(5'000'000, 'e'));
    Rig rig(netsh.program());
    rig.monitor.start();
    auto got = rig.recorder.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, flags(false, true, false));
}

// netsh missing or not runnable: the thread ends at its first check with one line
// on standard error, nothing is sent and the queued job stays untaken.
TEST(FirewallMonitor, AProgramThatCannotStartEndsTheThread) {
    StandIn netsh;
    const std::string not_executable = netsh.program() + "_plain";
#ifdef _WIN32
    std::ofstream(not_executable) << "not a program\r\n";
#else
    std::ofstream(not_executable) << "#!/bin/sh\n";
    chmod(not_executable.c_str(), 0644);
#endif
    for (const std::string& program : {netsh.program() + "_missing", not_executable}) {
        Rig rig(program);
        testing::internal::CaptureStderr();
        rig.monitor.start();
        rig.queue.put(check_job());
        ASSERT_TRUE(eventually([&] { return rig.monitor.finished(); }, 10s, 10ms));
        rig.monitor.stop();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Exception in thread FirewallMonitor: cannot start " + program + ": ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_TRUE(rig.recorder.all().empty());
        EXPECT_EQ(rig.queue.size(), 1u);
    }
    EXPECT_EQ(netsh.calls(), 0);
}

// A netsh that does not end: the timer's jobs pile up in the queue; once it ends,
// every one of them runs, none lost.
TEST(FirewallMonitor, JobsPileUpBehindAProgramThatDoesNotEndAndAllRun) {
    StandIn netsh;
    netsh.output(header + rule(app, "Domain", "TCP", "Allow"));
    netsh.hold();
    Rig rig(netsh.program());
    rig.monitor.start();
    ASSERT_TRUE(netsh.wait_for_calls(1));
    for (int i = 0; i < 5; ++i) rig.queue.put(check_job());
    EXPECT_EQ(rig.queue.size(), 5u);
    EXPECT_TRUE(rig.recorder.all().empty());
    EXPECT_EQ(netsh.calls(), 1);

    netsh.release();
    auto got = rig.recorder.wait_for(6);
    EXPECT_EQ(got.size(), 6u);
    for (const auto& r : got) EXPECT_EQ(r.data, flags(true, false, false));
    EXPECT_EQ(rig.queue.size(), 0u);
    rig.monitor.stop();
    EXPECT_EQ(netsh.calls(), 6);
}

// The owner's stop ends a netsh that does not end, so the thread can be joined;
// the cut-off run is not reported as an answer.
TEST(FirewallMonitor, StopEndsAProgramThatDoesNotEnd) {
    StandIn netsh;
    netsh.output(header + rule(app, "Domain", "TCP", "Allow"));
    netsh.hold();
    Rig rig(netsh.program());
    testing::internal::CaptureStderr();
    rig.monitor.start();
    ASSERT_TRUE(netsh.wait_for_calls(1));
    rig.queue.put(check_job());
    rig.monitor.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(rig.recorder.all().empty());
    EXPECT_EQ(netsh.calls(), 1);
}

TEST(FirewallMonitor, DefaultProgramIsNetshFromThePathOrTheBareName) {
    const std::string program = default_firewall_program();
    EXPECT_EQ(fs::path(program).stem(), "netsh");
}
