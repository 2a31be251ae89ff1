// The preferences writer: status changes from many threads reach the file at a
// bounded rate and none is lost; saves handed over by the owner are on disk when the
// call returns, in the order asked; the close writes the last state even when the
// owner no longer runs posted work.
#include "core/storage/preferences_writer.h"

#include "core/storage/preferences_file.h"
#include "support/eventually.h"
#include "support/system_state.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays the owner's thread (the window's): work posted by the writer waits here
// until the test thread runs it, as CallAfter work waits for the event loop.
class OwnerThread {
public:
    qv::PreferencesWriter::Invoker invoker() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            if (dropping_) return;
            posted_.push_back(std::move(work));
        };
    }
    // Runs what has been posted so far; returns how many pieces ran.
    int run_posted() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (auto& w : now) w();
        return static_cast<int>(now.size());
    }
    // The owner is closing: posted work is dropped from now on.
    void drop_posted() {
        std::lock_guard lock(mutex_);
        dropping_ = true;
        posted_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    bool dropping_ = false;
};

// Counts the writes that reach the folder: each writes a temporary file of its own.
class WriteCounter {
public:
    explicit WriteCounter(const fs::path& folder) {
        fs::create_directories(folder);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~WriteCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::string(ev->name).find(".tmp-") != std::string::npos) ++count_;
                p += sizeof(inotify_event) + ev->len;
            }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

class PreferencesWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "Quorvel Updater" / "Quorvel_Updater.pkl";
        for (int i = 0; i < 40; ++i)
            units_.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip("10.0.0." + std::to_string(i))));
        counter_ = std::make_unique<WriteCounter>(file_.parent_path());
    }

    // The owner's record: the list as the owner holds it now.
    qv::Preferences record() const {
        qv::Preferences p;
        p.set_main_list(units_);
        return p;
    }
    std::unique_ptr<qv::PreferencesWriter> make_writer(std::chrono::milliseconds interval = 250ms) {
        qv::PreferencesWriter::Options o;
        o.min_interval = interval;
        return std::make_unique<qv::PreferencesWriter>(file_, owner_.invoker(), [this] { return record(); }, o);
    }
    // Serves the owner's thread until the writer has nothing left to do.
    bool serve_until_idle(qv::PreferencesWriter& w, std::chrono::seconds limit = 20s) {
        return eventually(
            [&] {
                owner_.run_posted();
                return w.idle();
            },
            limit);
    }
    std::vector<std::string> statuses_on_disk() {
        std::vector<std::string> out;
        for (const auto& u : qv::read_preferences_file(file_).main_list()) out.push_back(u->status());
        return out;
    }
    std::vector<std::string> statuses_now() {
        std::vector<std::string> out;
        for (const auto& u : units_) out.push_back(u->status());
        return out;
    }

    qv::test::TempDir temp_{"qv-writer"};
    const fs::path dir_ = temp_.path();
    fs::path file_;
    qv::UnitList units_;
    OwnerThread owner_;
    std::unique_ptr<WriteCounter> counter_;
};

TEST_F(PreferencesWriterTest, BurstFromManyThreadsIsWrittenAtABoundedRateAndTheLastStateLands) {
    auto writer = make_writer(100ms);
    constexpr int threads = 20, steps = 400;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int s = 1; s <= steps; ++s) {
                units_[static_cast<std::size_t>(t * 2)]->set_status(std::to_string(s) + "%");
                writer->request_save();
                std::this_thread::sleep_for(1ms);  // a transfer's reports come spread out
            }
            ++finished;
        });
    EXPECT_TRUE(eventually(
        [&] {
            owner_.run_posted();
            return finished == threads;
        },
        60s));
    for (auto& w : workers) w.join();
    ASSERT_TRUE(serve_until_idle(*writer));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(statuses_on_disk(), statuses_now()) << "every unit's last status is on disk";
    for (int t = 0; t < threads; ++t) EXPECT_EQ(units_[static_cast<std::size_t>(t * 2)]->status(), "400%");
    // Writes begin at least 100 ms apart: a burst of 8,000 requests costs a handful.
    const int writes = counter_->count();
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, static_cast<int>(elapsed / 0.1) + 2) << writes << " writes in " << elapsed << " s";
    EXPECT_EQ(writer->writes(), static_cast<std::uint64_t>(writes));
}

TEST_F(PreferencesWriterTest, OneRequestAfterAQuietSpellIsWrittenWithoutWaitingForThePause) {
    // The pause only spaces writes out; a lone change is taken at the owner's next turn.
    auto writer = make_writer(std::chrono::hours(1));
    units_[3]->set_status("Connecting");
    writer->request_save();
    ASSERT_TRUE(serve_until_idle(*writer, 20s));
    EXPECT_EQ(statuses_on_disk()[3], "Connecting");
    EXPECT_EQ(counter_->count(), 1);
    // A second change now has to wait for the pause: it is covered by the close.
    units_[4]->set_status("Success");
    writer->request_save();
    // The writer has taken the request in and gone back to sleep: whatever it
    // posts for it, it has posted.
    EXPECT_TRUE(eventually([] { return qv::test::other_threads_asleep(); }, 10s));
    owner_.run_posted();
    EXPECT_EQ(statuses_on_disk()[4], "") << "not written before the pause is over";
    writer->close(record());
    EXPECT_EQ(statuses_on_disk()[4], "Success");
}

TEST_F(PreferencesWriterTest, SaveNowIsOnDiskWhenItReturnsAndLaterWritesKeepItsOrder) {
    auto writer = make_writer(20ms);
    // Status changes keep coming from a worker while the owner deletes units.
    std::atomic<bool> stop{false};
    const qv::UnitPtr first = units_[0];
    std::thread worker([&] {
        for (int i = 0; !stop; ++i) {
            first->set_status("step " + std::to_string(i));
            writer->request_save();
            std::this_thread::sleep_for(200us);  // the worker's changes come spread out
        }
    });
    for (int round = 0; round < 10; ++round) {
        owner_.run_posted();
        units_.pop_back();  // the owner's list changes, then it saves at once
        writer->save_now(record());
        EXPECT_EQ(qv::read_preferences_file(file_).main_list().size(), units_.size())
            << "the file holds the list of the save that returned (round " << round << ")";
        std::this_thread::sleep_for(5ms);  // the owner's commands come a moment apart, the worker's between them
    }
    stop = true;
    worker.join();
    ASSERT_TRUE(serve_until_idle(*writer));
    const auto on_disk = qv::read_preferences_file(file_).main_list();
    ASSERT_EQ(on_disk.size(), 30u) << "no older record is written after a newer one";
    EXPECT_EQ(on_disk[0]->status(), units_[0]->status());
}

TEST_F(PreferencesWriterTest, CloseWritesTheLastStateWhenTheOwnerNoLongerRunsPostedWork) {
    auto writer = make_writer(250ms);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int s = 1; s <= 300; ++s) {
                units_[static_cast<std::size_t>(t)]->set_status(std::to_string(s) + "%");
                writer->request_save();
            }
            units_[static_cast<std::size_t>(t)]->set_status("Success");
            writer->request_save();
        });
    for (auto& w : workers) w.join();
    // The window is closing: what was posted to it is dropped, then it closes.
    owner_.drop_posted();
    writer->close(record());
    const int at_close = counter_->count();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(statuses_on_disk()[static_cast<std::size_t>(t)], "Success");

    // After the close nothing more is written, whatever is asked.
    units_[9]->set_status("late");
    writer->request_save();
    writer->save_now(record());
    writer.reset();
    EXPECT_EQ(counter_->count(), at_close);
    EXPECT_EQ(statuses_on_disk()[9], "");
}

TEST_F(PreferencesWriterTest, AFailedWriteIsOneConsoleLineAndTheNextWriteSucceeds) {
    auto writer = make_writer(1ms);
    std::ostringstream console;
    auto* old = std::cout.rdbuf(console.rdbuf());
    // The storage folder's place is taken by a file: the folder cannot be made.
    fs::remove_all(file_.parent_path());
    { std::ofstream(file_.parent_path()) << "in the way"; }
    writer->save_now(record());
    EXPECT_EQ(console.str().rfind("unable to save plk  ", 0), 0u) << console.str();
    fs::remove(file_.parent_path());
    units_[1]->set_status("after");
    writer->save_now(record());
    std::cout.rdbuf(old);
    EXPECT_EQ(statuses_on_disk()[1], "after");
    EXPECT_EQ(writer->writes(), 2u);
}

}  // namespace
