#include "core/base/process_runner.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "core/base/utf8_path.h"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

// One row of the table: an argument list and the exact line it must become.
struct CommandLineCase {
    std::vector<std::string> arguments;
    std::string line;
};

TEST(WindowsCommandLine, QuotesOnlyWhereWindowsNeedsIt) {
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

#ifdef _WIN32
// Windows cannot start a shell script: the stand-in program (tests/windows/stand_in.cpp)
// prints, records its arguments, waits and exits as its arguments say.
namespace {
const std::string stand_in = QV_STAND_IN;

// Reads the arguments back, each ended by a NUL. Two NULs in a row give an empty string, so an
// empty argument is kept in its place.
std::vector<std::string> recorded_arguments(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
}
}  // namespace

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    ProcessRunner runner;
    auto r = runner.run(stand_in, {"out", "out\\0bytes", "err", "err", "exit", "3"});
    // The length must be given, because a string made from the bare literal would stop at the NUL;
    // 3 + 1 + 5 makes 9 bytes.
    EXPECT_EQ(r.standard_output, std::string("out\0bytes", 9));
    EXPECT_EQ(r.standard_error, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.cancelled);
}

TEST(ProcessRunner, HugeOutputOnBothStreamsDoesNotStall) {
    ProcessRunner runner;
    // Millions of bytes overflow both pipes' buffers, so run() has to drain the two streams while
    // the program is still writing.
    auto r = runner.run(stand_in, {"err-repeat", "6000000", "e", "out-repeat", "7000000", "o"});
    EXPECT_EQ(r.standard_output, std::string(7000000, 'o'));
    EXPECT_EQ(r.standard_error, std::string(6000000, 'e'));
}

// The command line is split back by the Windows C runtime's rules (CommandLineToArgvW
// in the stand-in), and text crosses as UTF-16: what arrives is what was given.
TEST(ProcessRunner, ArgumentsArriveAsGivenWhateverTheyHold) {
    const qv::test::TempDir temp("qv-runner");
    // The literal is split because a hex escape takes in every hex digit that follows: the f of
    // "fung" would otherwise join the escape before it.
    const auto dir = temp.path() / qv::path_from_utf8("Pr\xc3\xbc" "fung \xce\xa9");
    std::filesystem::create_directories(dir);
    // The program itself lies in a folder whose name the ANSI code page cannot spell.
    const auto program = dir / "stand in.exe";
    std::filesystem::copy_file(qv::path_from_utf8(stand_in), program,
                               std::filesystem::copy_options::overwrite_existing);
    const auto record = dir / "args.bin";
    const std::vector<std::string> tricky = {
        "name=\"quorvel_updater_v0.0.5.exe\"", "two words", "", "tab\there", R"(C:\dir x\)", R"(a\"b)",
        R"(a\\b)", "Pr\xc3\xbc" "fung \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac"};
    std::vector<std::string> arguments = {"args", qv::utf8_of(record)};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());

    ProcessRunner runner;
    auto r = runner.run(qv::utf8_of(program), arguments);
    EXPECT_EQ(r.exit_code, 125) << "the stand-in reads the tricky words as unknown arguments after recording them";
    EXPECT_EQ(recorded_arguments(record), arguments);
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
    const qv::test::TempDir temp("qv-runner");
    const auto& dir = temp.path();
    const auto plain = dir / "plain_file.exe";
    // This file exists and has the right extension but is no program image, so starting it fails
    // for another reason than a missing file does.
    std::ofstream(plain) << "not a program\r\n";

    ProcessRunner runner;
    for (const std::string& program : {qv::utf8_of(dir / "missing.exe"), qv::utf8_of(plain)}) {
        try {
            runner.run(program, {});
            ADD_FAILURE() << program << " started";
        } catch (const ProcessStartError& e) {
            // The message has to carry the program's name just as it was passed in.
            EXPECT_NE(std::string(e.what()).find("cannot start " + program), std::string::npos) << e.what();
        }
    }
}

TEST(ProcessRunner, CancelEndsARunningProgramAndLaterRuns) {
    const qv::test::TempDir dir("qv-runner");
    const auto started = dir.path() / "started";
    ProcessRunner runner;
    std::thread canceller([&] {
        // The file proves that the program runs. A cancel sent before that would meet a runner
        // with no child yet, which is not the case under test here.
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 30s)) << "the stand-in never ran";
        runner.cancel();
    });
    // Without the cancel the stand-in would sleep ten minutes, past the suite's time limit.
    auto r = runner.run(stand_in, {"args", qv::utf8_of(started), "sleep", "600000"});
    canceller.join();
    EXPECT_TRUE(r.cancelled);

    // No new cancel is given: the earlier one still holds, and the empty output shows that nothing
    // came from the program.
    auto again = runner.run(stand_in, {"out", "never"});
    EXPECT_TRUE(again.cancelled);
    EXPECT_TRUE(again.standard_output.empty());
}

TEST(SystemProgramPath, NamesTheProgramInTheSystemDirectory) {
    wchar_t dir[MAX_PATH];
    // The returned count leaves out the terminating null, so it serves below as the exact length;
    // zero means the call failed.
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    ASSERT_GT(n, 0u);
    const auto netsh = qv::path_from_utf8(system_program_path("netsh"));
    EXPECT_EQ(netsh, std::filesystem::path(std::wstring(dir, n)) / "netsh.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(netsh));
}
#else
TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    ProcessRunner runner;
    // The shell's printf receives a backslash and a zero and turns them into the NUL byte.
    auto r = runner.run("/bin/sh", {"-c", "printf 'out\\0bytes'; printf 'err' >&2; exit 3"});
    EXPECT_EQ(r.standard_output, std::string("out\0bytes", 9));
    EXPECT_EQ(r.standard_error, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.cancelled);
}

// Both pipes fill far beyond their buffers at once: read one after the other, the
// child would stall on the second.
TEST(ProcessRunner, HugeOutputOnBothStreamsDoesNotStall) {
    ProcessRunner runner;
    // The shell writes all of stderr before it starts on stdout. A reader that waited for the end
    // of stdout first would leave it stuck on a full stderr pipe.
    auto r = runner.run("/bin/sh", {"-c", "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 7000000 /dev/zero"});
    EXPECT_EQ(r.standard_output.size(), 7000000u);
    EXPECT_EQ(r.standard_error, std::string(6000000, 'e'));
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
    const qv::test::TempDir temp("qv-runner");
    const auto& dir = temp.path();
    const auto plain = dir / "plain_file";
    // The script itself is valid; mode 0644 takes away the right to execute it, so this start
    // fails on permission and the other on a missing file.
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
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
    const qv::test::TempDir dir("qv-runner");
    // The shell gets this path as the word after its -c script, which it knows as $0, so the name
    // needs no quoting inside the script. Through exec the sleep takes over the shell's own
    // process, and the cancel meets the sleeper directly and not a parent waiting for it.
    const auto started = dir.path() / "started";
    ProcessRunner runner;
    std::thread canceller([&] {
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 30s)) << "the shell never ran";
        runner.cancel();
    });
    // The shell marks that it runs, then waits far past the suite's time limit.
    auto r = runner.run("/bin/sh", {"-c", ": > \"$0\"; exec sleep 1000", started.string()});
    canceller.join();
    EXPECT_TRUE(r.cancelled);

    auto again = runner.run("/bin/echo", {"never"});
    EXPECT_TRUE(again.cancelled);
    EXPECT_TRUE(again.standard_output.empty());
}

TEST(SystemProgramPath, FindsProgramsOnThePathOrKeepsTheName) {
    // A program found on the path comes back as an absolute path, while an unknown name comes back
    // unchanged and without an error.
    EXPECT_EQ(std::filesystem::path(system_program_path("sh")).filename(), "sh");
    EXPECT_TRUE(std::filesystem::path(system_program_path("sh")).is_absolute());
    EXPECT_EQ(system_program_path("no_such_program_qv"), "no_such_program_qv");
}
#endif
