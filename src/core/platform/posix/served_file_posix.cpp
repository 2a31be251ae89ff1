// Files are sent with sendfile(2), one block of at most 16384 bytes per call series,
// so the kernel moves the kit from the page cache to the socket without a copy
// through the program, while each block still makes one step of the download's
// progress.
#include "http_request_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

namespace {

// A client that goes away would raise SIGPIPE in sendfile, which has no flag to
// suppress it; blocked on this request thread the write returns EPIPE instead.
void block_sigpipe_on_this_thread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
}

void wait_writable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r > 0) return;
        if (r == 0) throw boost::system::system_error(boost::asio::error::timed_out);
        if (errno != EINTR) throw boost::system::system_error(errno, boost::system::system_category());
    }
}

class PosixServedFile : public ServedFile {
public:
    PosixServedFile(int fd, const struct stat& st) : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)),
                                                      modified_(st.st_mtim.tv_sec) {}
    ~PosixServedFile() override { ::close(fd_); }

    std::uint64_t size() const override { return size_; }
    std::int64_t modified() const override { return modified_; }

    std::size_t send_block(Connection& out, std::size_t max) override {
        block_sigpipe_on_this_thread();
        auto& socket = out.socket();
        if (!socket.native_non_blocking()) socket.native_non_blocking(true);
        const int sock = socket.native_handle();
        std::size_t sent = 0;
        while (sent < max) {
            if (copy_by_hand_) return sent + copy_block(out, max - sent);
            const ssize_t r = ::sendfile(sock, fd_, &offset_, max - sent);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
            } else if (r == 0) {
                break;  // end of the file
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(sock, out.timeout());
            } else if (errno == EINTR) {
                continue;
            } else if ((errno == EINVAL || errno == ENOSYS) && sent == 0) {
                copy_by_hand_ = true;  // a file system that cannot feed sendfile
            } else {
                throw boost::system::system_error(errno, boost::system::system_category());
            }
        }
        return sent;
    }

private:
    std::size_t copy_block(Connection& out, std::size_t max) {
        if (buffer_.size() < max) buffer_.resize(max);
        ssize_t r;
        do {
            r = ::pread(fd_, buffer_.data(), max, offset_);
        } while (r < 0 && errno == EINTR);
        if (r < 0) throw boost::system::system_error(errno, boost::system::system_category());
        out.write_all(buffer_.data(), static_cast<std::size_t>(r));
        offset_ += r;
        return static_cast<std::size_t>(r);
    }

    int fd_;
    std::uint64_t size_;
    std::int64_t modified_;
    off_t offset_ = 0;
    bool copy_by_hand_ = false;
    std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<ServedFile> ServedFile::open(const std::filesystem::path& file) {
    // O_NONBLOCK: a named pipe in the folder must not hold the request at open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixServedFile>(fd, st);
}

}  // namespace qv
