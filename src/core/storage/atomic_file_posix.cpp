#include "core/storage/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// A new temporary file beside `file`, created with `mode` less the umask.
int create_temporary(const std::filesystem::path& file, mode_t mode, std::string& name) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = file.string() + ".tmp-";
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

void replace_file_durably(const std::filesystem::path& file, std::string_view content, FileAccess access) {
    std::string tmp_name;
    // The preferences hold the enciphered panel password: for their owner alone.
    const int fd = create_temporary(file, access == FileAccess::owner_only ? 0600 : 0666, tmp_name);
    if (fd < 0) throw std::runtime_error("cannot write '" + file.string() + "': " + std::strerror(errno));
    auto fail = [&](const char* what, int err) {
        ::unlink(tmp_name.c_str());
        throw std::runtime_error(std::string("cannot ") + what + " '" + file.string() + "': " + std::strerror(err));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail("flush", err);
    }
    if (::close(fd) != 0) fail("write", errno);
    if (std::rename(tmp_name.c_str(), file.c_str()) != 0) fail("replace", errno);
}

}  // namespace qv
