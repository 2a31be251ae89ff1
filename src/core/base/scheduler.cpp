#include "core/base/scheduler.h"

#include "core/base/job_queue.h"

namespace qv {

Scheduler::Scheduler() { thread_ = std::thread([this] { run(); }); }

Scheduler::~Scheduler() { stop(); }

Scheduler::Id Scheduler::at(Clock::time_point due, std::function<void()> work) {
    Id id;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return 0;
        id = next_id_++;
        work_.emplace(std::make_pair(due, id), std::move(work));
        due_of_.emplace(id, due);
    }
    changed_.notify_all();
    return id;
}

bool Scheduler::cancel(Id id) {
    std::lock_guard lock(mutex_);
    const auto it = due_of_.find(id);
    if (it == due_of_.end()) return false;
    work_.erase(std::make_pair(it->second, id));
    due_of_.erase(it);
    return true;
}

std::size_t Scheduler::waiting() const {
    std::lock_guard lock(mutex_);
    return work_.size();
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.clear();
        due_of_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (work_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = work_.begin();
        const auto due = first->first.first;
        // Only a time still to come is waited for: MinGW's condition variable does
        // not come back from a wait for a time already past.
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> work = std::move(first->second);
        due_of_.erase(first->first.second);
        work_.erase(first);
        lock.unlock();
        // An error escaping a piece of work is one console line; the others still run.
        run_thread_step(work, "Scheduler");
        lock.lock();
    }
}

}  // namespace qv
