/*
 * Checks how argument lists become one Windows command line, how a child process is run with both
 * its streams captured, and how a program name is looked up on the path. The runner tests start
 * real shell commands and compare output, exit status and the cancelled flag, so they need a POSIX
 * system with /bin/sh. A cancel comes from a second thread, because run() blocks while the child
 * works.
 */
#include "process_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

struct CommandLineCase {
    std::vector<std::string> arguments;
    std::string line;
};

TEST(WindowsCommandLine, QuotesOnlyWhereWindowsNeedsIt) {
    // Quotes go around an argument only if it is empty or holds a blank or tab; a quote inside it
    // is escaped in either case. An empty argument needs its pair of quotes, or it would vanish
    // from the line.
    const std::vector<CommandLineCase> cases = {
        {{"netsh", "advfirewall", "firewall", "show", "rule", "name=\"quorvel_updater_v0.0.5.exe\""},
         R"(netsh advfirewall firewall show rule name=\"quorvel_updater_v0.0.5.exe\")"},
        {{"netsh", "name=\"My App.exe\""}, R"(netsh "name=\"My App.exe\"")"},
        {{"a b", "", "tab\there"}, "\"a b\" \"\" \"tab\there\""},
        {{R"(C:\Windows\System32\netsh.exe)"}, R"(C:\Windows\System32\netsh.exe)"},
        {{R"(C:\dir x\)"}, R"("C:\dir x\\")"},     // a closing quote must not be escaped
        {{R"(a\"b)"}, R"(a\\\"b)"},                 // backslash before a quote doubled
        {{R"(a\\b)"}, R"(a\\b)"},                   // other backslashes as they stand
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.arguments), c.line);
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    ProcessRunner runner;
    auto r = runner.run("/bin/sh", {"-c", "printf 'out\\0bytes'; printf 'err' >&2; exit 3"});
    // The length is given because the text holds a zero byte: 3 + 1 + 5 = 9.
    EXPECT_EQ(r.standard_output, std::string("out\0bytes", 9));
    EXPECT_EQ(r.standard_error, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.cancelled);
}

// Both pipes fill far beyond their buffers at once: read one after the other, the
// child would stall on the second.
TEST(ProcessRunner, HugeOutputOnBothStreamsDoesNotStall) {
    ProcessRunner runner;
    // The shell finishes standard error before it starts standard output, so a reader waiting for
    // the end of output first would block for ever.
    auto r = runner.run("/bin/sh", {"-c", "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 7000000 /dev/zero"});
    EXPECT_EQ(r.standard_output.size(), 7000000u);
    EXPECT_EQ(r.standard_error, std::string(6000000, 'e'));
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "qv_runner_not_executable";
    std::filesystem::create_directories(dir);
    const auto plain = dir / "plain_file";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    // Without an execute bit even root cannot start the file.
    chmod(plain.c_str(), 0644);

    ProcessRunner runner;
    for (const std::string& program : {(dir / "missing").string(), plain.string()}) {
        try {
            runner.run(program, {});
            ADD_FAILURE() << program << " started";
        } catch (const ProcessStartError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot start " + program), std::string::npos) << e.what();
        }
    }
}

TEST(ProcessRunner, CancelEndsARunningProgramAndLaterRuns) {
    ProcessRunner runner;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        runner.cancel();
    });
    // exec puts sleep in the shell's place, so ending the child leaves no grandchild holding the
    // pipes open.
    auto r = runner.run("/bin/sh", {"-c", "echo started; exec sleep 1000"});
    canceller.join();
    // Whether the child got as far as printing depends on the moment of the cancel.
    EXPECT_TRUE(r.cancelled);

    // A cancel stays in force: the same runner reports the next run as cancelled, with no output.
    auto again = runner.run("/bin/echo", {"never"});
    EXPECT_TRUE(again.cancelled);
    EXPECT_TRUE(again.standard_output.empty());
}

TEST(SystemProgramPath, FindsProgramsOnThePathOrKeepsTheName) {
    EXPECT_EQ(std::filesystem::path(system_program_path("sh")).filename(), "sh");
    EXPECT_TRUE(std::filesystem::path(system_program_path("sh")).is_absolute());
    EXPECT_EQ(system_program_path("no_such_program_qv"), "no_such_program_qv");
}
