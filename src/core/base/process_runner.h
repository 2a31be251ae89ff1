// Running a helper program (the firewall query) and capturing what it prints.
//
// Threading: run() is called by one thread at a time (the monitor's own); cancel()
// may be called from any other thread while run() waits, to end the program early
// when its owner stops. Once cancelled, a runner starts no program any more.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

struct ProcessResult {
    std::string standard_output;  // raw bytes, not decoded
    std::string standard_error;
    int exit_code = 0;
    bool cancelled = false;  // ended by cancel(); the output is whatever came before
};

// The program could not be started (missing, not executable, ...).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProcessRunner {
public:
    ProcessRunner();
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // Starts `program` (a path) with `arguments`, without a console window on
    // Windows, with standard input empty; reads standard output and standard error
    // at the same time until both end, so a program that prints a lot never stalls
    // on a full pipe; waits for it to end. No time-out. Throws ProcessStartError
    // when the program cannot be started.
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments);

    // Ends the program that run() is waiting for, if any, and keeps later runs from
    // starting one: run() then returns at once with `cancelled` set.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The command line that Windows programs split back into `arguments` (the Microsoft
// C runtime rules): an argument is put in double quotes only when it contains a
// blank or a tab or is empty; a double quote inside it is written as \" and the
// backslashes just before a double quote (or before the closing quote) are doubled.
std::string windows_command_line(const std::vector<std::string>& arguments);

// Where a system program lives: in the Windows system directory on Windows
// ("netsh" -> "C:\Windows\System32\netsh.exe"), looked up on the PATH elsewhere.
// When it is not found, the bare name is returned, so that starting it fails with
// a clear error.
std::string system_program_path(const std::string& name);

}  // namespace qv
