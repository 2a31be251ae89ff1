#include "core/storage/instance_lock.h"

#include "core/base/utf8_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace qv {

namespace {

// Locks of fcntl() belong to the process, so a second engine of this process would
// be granted the same lock again; the folders locked here are kept apart.
std::mutex held_mutex;
std::set<std::filesystem::path>& held() {
    static std::set<std::filesystem::path> folders;
    return folders;
}

}  // namespace

struct InstanceLock::Impl {
    int fd = -1;
    std::filesystem::path folder;
};

InstanceLock::InstanceLock(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path key = std::filesystem::weakly_canonical(folder, ec);
    const std::string running = "Quorvel Updater is already running on the settings folder '" + utf8_of(folder) + "'";
    {
        std::lock_guard lock(held_mutex);
        if (!held().insert(key).second) throw AlreadyRunning(running);
    }
    impl_->folder = key;
    const std::filesystem::path file = folder / file_name;
    impl_->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int error = impl_->fd < 0 ? errno : 0;
    // A record lock rather than flock(): it belongs to this process only, so a
    // program this one starts (the firewall query) never holds it on after us.
    if (impl_->fd >= 0) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(impl_->fd, F_SETLK, &whole) != 0) {
            error = errno;
            ::close(impl_->fd);
            impl_->fd = -1;
        }
    }
    if (impl_->fd < 0) {
        {
            std::lock_guard lock(held_mutex);
            held().erase(key);
        }
        if (error == EACCES || error == EAGAIN) throw AlreadyRunning(running);
        throw std::runtime_error("cannot lock '" + utf8_of(file) + "': " + std::strerror(error));
    }
}

InstanceLock::~InstanceLock() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    std::lock_guard lock(held_mutex);
    held().erase(impl_->folder);
}

}  // namespace qv
