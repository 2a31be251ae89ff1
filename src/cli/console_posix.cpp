#include "cli/console.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace qv::cli {

namespace {
volatile std::sig_atomic_t interrupt_flag = 0;
extern "C" void on_interrupt(int) { interrupt_flag = 1; }
}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // The arguments are the bytes the caller passed; UTF-8 on every system we run on.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environment_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_console() {}

void watch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed pipe on stdout or stderr is a failed write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return interrupt_flag != 0; }

}  // namespace qv::cli
