/*
 * Runs each piece of work on its own thread up to a limit and queues the rest. A worker done with
 * its work takes the oldest waiting piece, or else moves its own handle from running_ to finished_
 * and wakes join_all(). A thread cannot join itself, so start() and join_all() join those handles
 * later. One mutex guards the limit and the containers; the work runs without it.
 */
#include "core/fileserver/request_threads.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

namespace qv {

RequestThreads& RequestThreads::process() {
    static RequestThreads registry;
    return registry;
}

RequestThreads::~RequestThreads() { join_all(); }

// Entered and left with the lock held, but released during the joins, so the counts may change
// meanwhile; start() therefore tests the limit only afterwards.
void RequestThreads::reap(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    done.swap(finished_);
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
}

void RequestThreads::start(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    reap(lock);
    if (running_.size() >= limit_) {
        waiting_.push_back(std::move(work));
        return;
    }
    try {
        spawn(std::move(work));
    } catch (const std::system_error&) {
        // A thread that runs takes the work when it is done with its own.
        if (running_.empty()) throw;
        waiting_.push_back(std::move(work));
    }
}

// Called with the lock held.
void RequestThreads::spawn(std::function<void()> work) {
    // The new thread cannot leave the registry before it is in it: it takes the
    // lock that is held here until it has been entered.
    std::thread t([this, work = std::move(work)]() mutable {
        for (;;) {
            try {
                work();
            } catch (const std::exception& e) {
                std::cerr << "Exception in request thread: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Exception in request thread: unknown error" << std::endl;
            }
            std::lock_guard next(mutex_);
            // This thread still counts itself in running_, hence <=. With 4 running and the limit
            // lowered to 2, two threads leave (4, then 3) and the next sees 2 and takes work.
            if (!waiting_.empty() && running_.size() <= limit_) {
                work = std::move(waiting_.front());
                waiting_.pop_front();
                continue;
            }
            auto node = running_.extract(std::this_thread::get_id());
            if (!node.empty()) finished_.push_back(std::move(node.mapped()));
            ended_.notify_all();
            return;
        }
    });
    running_.emplace(t.get_id(), std::move(t));
}

void RequestThreads::join_all() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_.empty(); });
    reap(lock);
}

std::size_t RequestThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

std::size_t RequestThreads::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void RequestThreads::set_limit(std::size_t limit) {
    std::unique_lock lock(mutex_);
    // With a limit of 0 the last worker would fail 1 <= 0 and leave the queue stranded.
    limit_ = limit == 0 ? 1 : limit;
    while (running_.size() < limit_ && !waiting_.empty()) {
        auto work = std::move(waiting_.front());
        waiting_.pop_front();
        spawn(std::move(work));
    }
}

}  // namespace qv
