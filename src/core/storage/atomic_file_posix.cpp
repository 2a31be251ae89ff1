/*
 * Replaces a file through a temporary one beside it: create, write, flush to disk, then rename
 * over the target, with the temporary file removed on failure.
 */
#include "core/storage/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

void replace_file_durably(const std::filesystem::path& file, std::string_view content) {
    std::string tmp_name = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmp_name.data());
    if (fd < 0) throw std::runtime_error("cannot write '" + file.string() + "': " + std::strerror(errno));
    auto fail = [&](const char* what, int err) {
        ::unlink(tmp_name.c_str());
        throw std::runtime_error(std::string("cannot ") + what + " '" + file.string() + "': " + std::strerror(err));
    };
    ::fchmod(fd, 0600);  // the file holds the enciphered panel password
    std::size_t done = 0;
    while (done < content.size()) {
        // One call may take only part of the data, so done moves on by what was written.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the target's name cannot come to stand for data not yet on
    // disk.
    if (::fsync(fd) != 0) {
        // Kept because close() may change errno.
        const int err = errno;
        ::close(fd);
        fail("flush", err);
    }
    if (::close(fd) != 0) fail("write", errno);
    if (std::rename(tmp_name.c_str(), file.c_str()) != 0) fail("replace", errno);
}

}  // namespace qv
