// The process layer on POSIX systems: Boost.Process starts the program, both of its
// output pipes are read at once on one Asio loop, and the child is reaped only after
// the owner can no longer signal it, so a cancel never reaches a recycled process id.
#include "core/base/process_runner.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

namespace bp = boost::process;
namespace asio = boost::asio;

namespace qv {

struct ProcessRunner::Impl {
    std::mutex mutex;
    bool cancelled = false;
    pid_t running = -1;  // the child that cancel() may signal; -1 when none
};

ProcessRunner::ProcessRunner() : impl_(std::make_unique<Impl>()) {}
ProcessRunner::~ProcessRunner() = default;

namespace {

// Reads the pipe to its end into `text`, in the loop's thread.
void read_all(bp::async_pipe& pipe, std::string& text) {
    auto buffer = std::make_shared<std::array<char, 65536>>();
    pipe.async_read_some(asio::buffer(*buffer), [&pipe, &text, buffer](const boost::system::error_code& ec,
                                                                        std::size_t n) {
        text.append(buffer->data(), n);
        if (!ec) read_all(pipe, text);
    });
}

}  // namespace

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
    ProcessResult result;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) {
            result.cancelled = true;
            return result;
        }
    }

    asio::io_context io;
    bp::async_pipe out(io), err(io);
    bp::child child;
    try {
        child = bp::child(bp::exe = program, bp::args = arguments, bp::std_in < bp::null, bp::std_out > out,
                          bp::std_err > err);
    } catch (const std::exception& e) {
        throw ProcessStartError("cannot start " + program + ": " + e.what());
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) {
            ::kill(child.id(), SIGKILL);
            result.cancelled = true;
        } else {
            impl_->running = child.id();
        }
    }

    read_all(out, result.standard_output);
    read_all(err, result.standard_error);
    io.run();

    // Wait for the end without reaping, so the id stays ours while cancel() may
    // still use it; then forget it and reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = -1;
        if (impl_->cancelled) result.cancelled = true;
    }
    std::error_code ec;
    child.wait(ec);
    result.exit_code = child.exit_code();
    return result;
}

void ProcessRunner::cancel() {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    if (impl_->running != -1) ::kill(impl_->running, SIGKILL);
}

std::string system_program_path(const std::string& name) {
    auto found = bp::search_path(name);
    return found.empty() ? name : found.string();
}

}  // namespace qv
