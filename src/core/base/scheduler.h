// Work that runs at a time to come, on one thread of its own, in the order of the
// times asked: the host checks every refresh interval, a failed job's next try after
// its pause, the next look for a panel that is restarting after an update.
//
// Threading: after(), at() and cancel() from any thread, also from inside work the
// scheduler runs. Work runs on the scheduler's thread, one piece at a time, never
// under the scheduler's lock. stop() (also the destructor) drops the work still
// waiting and joins the thread once the piece running, if any, has returned; later
// asks are turned away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qv {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `work` once `due` has come (at once when it has passed). Returns an id
    // for cancel(); 0 once stopped.
    Id at(Clock::time_point due, std::function<void()> work);
    Id after(Clock::duration wait, std::function<void()> work) { return at(Clock::now() + wait, std::move(work)); }
    // Drops the work if it has not begun; returns whether it was dropped.
    bool cancel(Id id);
    // Pieces of work waiting.
    std::size_t waiting() const;
    void stop();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Ordered by time, then by the order asked.
    std::map<std::pair<Clock::time_point, Id>, std::function<void()>> work_;
    std::map<Id, Clock::time_point> due_of_;
    Id next_id_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qv
