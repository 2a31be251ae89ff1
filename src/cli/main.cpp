// Entry of quorvel-cli, the command line of Quorvel Updater: one rollout over the
// engine of the window, for a schedule or a script. See cli_run.h and --help.
#include "cli/cli_run.h"
#include "cli/console.h"

#include <cstdio>
#include <iostream>
#include <streambuf>

namespace {

// Standard output through C's stdout, for the report alone.
class StdoutBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(c, stdout) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), stdout));
    }
    int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

}  // namespace

int main(int argc, char** argv) {
    qv::cli::prepare_console();
    // The core writes its internal errors to std::cout as one line each; here
    // standard output carries the report, so those lines go to standard error.
    StdoutBuffer report_buffer;
    std::ostream report(&report_buffer);
    std::cout.rdbuf(std::cerr.rdbuf());
    const int status = qv::cli::cli_main(qv::cli::utf8_arguments(argc, argv), report, std::cerr);
    report.flush();
    return status;
}
