// One program at a time on a settings folder: a second lock of the folder, in this
// process or another, is refused while the first is held, and granted once it goes.
#include "core/storage/instance_lock.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether another process could take the folder's lock now: 0 yes, 1 already running.
int other_process_locks(const std::filesystem::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            qv::InstanceLock lock(folder);
            ::_exit(0);
        } catch (const qv::AlreadyRunning&) {
            ::_exit(1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderAtATimeInThisProcessAndOthers) {
    qv::test::TempDir dir("qv-lock");
    const auto folder = dir.path() / "Quorvel Updater";
    EXPECT_EQ(other_process_locks(folder), 0);
    {
        qv::InstanceLock first(folder);
        EXPECT_TRUE(std::filesystem::exists(folder / qv::InstanceLock::file_name));
        EXPECT_THROW(qv::InstanceLock second(folder), qv::AlreadyRunning);
        EXPECT_EQ(other_process_locks(folder), 1);
        // Another folder is another program's.
        qv::InstanceLock elsewhere(dir.path() / "other");
    }
    EXPECT_EQ(other_process_locks(folder), 0) << "let go with its holder";
    qv::InstanceLock again(folder);
    try {
        qv::InstanceLock second(folder);
        FAIL() << "a second lock was granted";
    } catch (const qv::AlreadyRunning& e) {
        EXPECT_NE(std::string(e.what()).find("already running"), std::string::npos) << e.what();
    }
}

}  // namespace
