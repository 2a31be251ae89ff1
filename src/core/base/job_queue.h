// Job queues: unbounded first-in-first-out queues with any number of producers and
// consumers, and the consumer loop that runs each job by the name in its first
// element.
//
// Threading: put(), put_unless(), put_all_unless() and remove_if() never wait for a consumer; get()
// waits while the queue is empty. All may be called from any number of threads at
// once. close() wakes every waiting consumer;
// a closed queue hands out the jobs it still holds, then get() reports the end.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

// A job: its first element is the name of the consumer operation (std::string),
// the rest are that operation's arguments by position.
using Job = std::vector<std::any>;

std::string job_name(const Job& job);

template <class T>
const T& job_arg(const Job& job, std::size_t position) {
    return std::any_cast<const T&>(job.at(position));
}

class JobQueue {
public:
    void put(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            ++unfinished_;
        }
        ready_.notify_one();
    }

    // The oldest job, waiting while the queue is empty; no value once the queue is
    // closed and empty.
    std::optional<Job> get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return std::nullopt;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    // Puts `job` unless a job for which `same(waiting_job)` holds is still waiting
    // (taken jobs do not count). `accepted`, when given, runs under the queue's lock
    // just before the job becomes visible to consumers, so whatever it records comes
    // before a consumer can take the job; it must not use this queue. Returns whether
    // the job was put.
    bool put_unless(Job job, const std::function<bool(const Job&)>& same,
                    const std::function<void()>& accepted = {}) {
        {
            std::lock_guard lock(mutex_);
            for (const Job& waiting : jobs_)
                if (same(waiting)) return false;
            if (accepted) accepted();
            jobs_.push_back(std::move(job));
            ++unfinished_;
        }
        ready_.notify_one();
        return true;
    }

    // Puts each of `jobs`, in order, unless a job with the same key already waits
    // (one put earlier in this call included). The waiting jobs' keys are read once
    // for the whole batch, so a thousand jobs cost a thousand steps rather than a
    // thousand scans of the queue. `accepted(job)` runs under the queue's lock just
    // before each job becomes visible to consumers, as in put_unless(); it must not
    // use this queue. Returns, job by job, whether it was put.
    std::vector<bool> put_all_unless(std::vector<Job> jobs, const std::function<std::string(const Job&)>& key,
                                     const std::function<void(const Job&)>& accepted = {}) {
        std::vector<bool> put(jobs.size(), false);
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            std::unordered_set<std::string> waiting;
            waiting.reserve(jobs_.size() + jobs.size());
            for (const Job& job : jobs_) waiting.insert(key(job));
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (!waiting.insert(key(jobs[i])).second) continue;
                if (accepted) accepted(jobs[i]);
                jobs_.push_back(std::move(jobs[i]));
                put[i] = true;
                ++count;
            }
            unfinished_ += count;
        }
        if (count == 1) ready_.notify_one();
        else if (count > 1) ready_.notify_all();
        return put;
    }

    // Takes the waiting jobs for which `match` holds out of the queue, in queue
    // order; jobs already taken by a consumer are not touched.
    std::vector<Job> remove_if(const std::function<bool(const Job&)>& match) {
        std::vector<Job> removed;
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (match(*it)) {
                removed.push_back(std::move(*it));
                it = jobs_.erase(it);
                --unfinished_;
            } else {
                ++it;
            }
        }
        return removed;
    }

    // Marks a taken job done (the consumer loop does, after its operation).
    void task_done() {
        std::lock_guard lock(mutex_);
        if (unfinished_ > 0) --unfinished_;
    }

    // Jobs put and not yet done: waiting, or taken and still running.
    std::size_t unfinished() const {
        std::lock_guard lock(mutex_);
        return unfinished_;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::size_t unfinished_ = 0;
    bool closed_ = false;
};

// The operations of one consumer, by job name.
using OperationTable = std::map<std::string, std::function<void(const Job&)>>;

// Runs a thread's own step (work a consumer does before it first takes a job). An
// error escaping it is written to standard error as one line naming `consumer`, as
// the consumer loop does, and false is returned: the thread should end.
bool run_thread_step(const std::function<void()>& step, const std::string& consumer);

// The consumer loop: takes jobs until the queue is closed and runs each through the
// table. An error escaping an operation (or a job naming no operation) ends the loop
// and is written to standard error as one line naming `consumer`. Returns normally
// when the queue closes.
void run_consumer(JobQueue& queue, const OperationTable& operations, const std::string& consumer);

}  // namespace qv
