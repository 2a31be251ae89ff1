// Files are sent with sendfile(2): the kernel moves the kit from the page cache to
// the socket without a copy through the program, in large sends, while the caller
// still counts each 16384 bytes taken as one step of the download's progress.
#include "core/fileserver/served_file.h"

#include "core/fileserver/connection.h"
#include "core/fileserver/download_tracker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

// Full segments only while the body is sent (nginx's tcp_nopush), so that a send cut
// short by a full socket buffer does not push a small segment.
void set_cork(int sock, bool on) {
#ifdef TCP_CORK
    const int value = on ? 1 : 0;
    ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
    (void)sock;
    (void)on;
#endif
}

class PosixServedFile : public ServedFile {
public:
    PosixServedFile(int fd, const struct stat& st)
        : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)), modified_(st.st_mtim.tv_sec) {}
    ~PosixServedFile() override {
        if (corked_socket_ >= 0) set_cork(corked_socket_, false);  // sends what is held
        ::close(fd_);
    }

    std::uint64_t size() const override { return size_; }
    std::int64_t modified() const override { return modified_; }

    std::size_t send_some(Connection& out, std::size_t max) override {
        if (max == 0) return 0;
        block_sigpipe_on_this_thread();
        auto& socket = out.socket();
        if (!socket.native_non_blocking()) socket.native_non_blocking(true);
        const int sock = socket.native_handle();
        if (corked_socket_ < 0) {
            set_cork(sock, true);
            corked_socket_ = sock;
        }
        for (;;) {
            if (copy_by_hand_) return copy_some(out, max);
            const ssize_t r = ::sendfile(sock, fd_, &offset_, max);
            if (r >= 0) return static_cast<std::size_t>(r);  // 0: end of the file
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(sock, out.timeout());
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EINVAL || errno == ENOSYS) {
                copy_by_hand_ = true;  // a file system that cannot feed sendfile
            } else {
                throw boost::system::system_error(errno, boost::system::system_category());
            }
        }
    }

private:
    std::size_t copy_some(Connection& out, std::size_t max) {
        const std::size_t n = std::min(max, http_copy_block);
        if (buffer_.size() < n) buffer_.resize(http_copy_block);
        ssize_t r;
        do {
            r = ::pread(fd_, buffer_.data(), n, offset_);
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
    int corked_socket_ = -1;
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
