/*
 * Turns queued jobs into calls, with one exception guard that serves both a single thread step and
 * the whole consumer loop. Because the guard surrounds the loop rather than each job, the first
 * failure ends that loop, and the jobs behind it stay queued.
 */
#include "core/base/job_queue.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace qv {

std::string job_name(const Job& job) {
    if (job.empty()) throw std::invalid_argument("empty job");
    // Throws std::bad_any_cast when the first element is not a std::string, for example a const
    // char* from a bare literal.
    return std::any_cast<std::string>(job.front());
}

bool run_thread_step(const std::function<void()>& step, const std::string& consumer) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Exception in thread " << consumer << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in thread " << consumer << ": unknown error" << std::endl;
    }
    return false;
}

void run_consumer(JobQueue& queue, const OperationTable& operations, const std::string& consumer) {
    run_thread_step(
        [&] {
            while (auto job = queue.get()) {
                const std::string name = job_name(*job);
                auto op = operations.find(name);
                if (op == operations.end()) throw std::invalid_argument("no operation named '" + name + "'");
                op->second(*job);
                queue.task_done();
            }
        },
        consumer);
}

}  // namespace qv
