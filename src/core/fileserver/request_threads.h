// The owner of every request thread of the file server's process: one thread per
// request while fewer than the limit run, and a queue in arrival order beyond it.
//
// Threading: every member from any thread. Request threads belong to the
// process-wide registry (process()), not to any server instance: a download goes on
// after its instance has stopped. At most `http_request_threads` run at once; further
// requests wait their turn. The entry point waits for them through
// MyHTTPServer::wait_for_transfers() before the bus is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

// Most request threads running at once in the process. A download holds its thread
// until it ends (a stalled client until the time limit); twenty panels download at
// a time.
inline constexpr std::size_t http_request_threads = 64;

// The owner of every request thread of the process. Work runs on a thread of its
// own while fewer than the limit run; beyond it, work waits in arrival order for the
// next thread that finishes its own. A thread leaves the registry as it ends;
// join_all() waits for those still running and the work still waiting.
class RequestThreads {
public:
    static RequestThreads& process();

    explicit RequestThreads(std::size_t limit = http_request_threads) : limit_(limit) {}
    ~RequestThreads();  // joins what still runs
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // Runs `work` on a thread owned here, now or when a thread becomes free. Throws
    // std::system_error when no thread can be made and none runs to take it later.
    void start(std::function<void()> work);
    // Returns when every piece of work given so far, and any given meanwhile, has ended.
    void join_all();
    std::size_t running() const;
    std::size_t waiting() const;
    // Tests change the limit; work already running is not affected.
    void set_limit(std::size_t limit);

private:
    void reap(std::unique_lock<std::mutex>& lock);
    void spawn(std::function<void()> work);

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t limit_;
    std::map<std::thread::id, std::thread> running_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> finished_;
};

}  // namespace qv
