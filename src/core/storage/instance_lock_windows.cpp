#include "core/storage/instance_lock.h"

#include "core/base/utf8_path.h"

#include <windows.h>

#include <string>

namespace qv {

struct InstanceLock::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
};

InstanceLock::InstanceLock(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / file_name;
    // Opened with no sharing: a second open fails with a sharing violation for as
    // long as this handle lives; Windows closes it when the program ends.
    impl_->file = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            throw AlreadyRunning("Quorvel Updater is already running on the settings folder '" + utf8_of(folder) + "'");
        throw std::runtime_error("cannot open '" + utf8_of(file) + "': Windows error " + std::to_string(error));
    }
}

InstanceLock::~InstanceLock() {
    if (impl_->file != INVALID_HANDLE_VALUE) CloseHandle(impl_->file);
}

}  // namespace qv
