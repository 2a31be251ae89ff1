// One program at a time on a settings folder: the window and the command line each
// hold a lock on a file in the folder for as long as they run, so that a second
// copy cannot overwrite the first's list and results when it closes. The system
// lets the lock go when the holder ends, however it ends. One source per platform.
//
// Threading: made and destroyed on one thread; holds no thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace qv {

// Another program holds the folder's lock.
class AlreadyRunning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InstanceLock {
public:
    // Takes the lock of `folder` (created when missing), through the file
    // "{folder}/Quorvel_Updater.lock". Throws AlreadyRunning when another program
    // holds it, std::runtime_error when the folder or file cannot be made.
    explicit InstanceLock(const std::filesystem::path& folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    static constexpr const char* file_name = "Quorvel_Updater.lock";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
