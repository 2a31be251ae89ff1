// The process-wide watch over connections whose answer was sent whole and whose
// client has yet to close its end, or to acknowledge the last bytes: one thread
// waits for all of them, so clients that linger after the last byte hold no request
// thread.
//
// Threading: watch() and join_all() from any thread; the `done` calls run on the
// watch's own thread, which starts with the first watch and ends with the process.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

// What a client may still send once its answer has ended: a little is dropped, a
// stream of it is no clean end.
inline constexpr std::size_t closing_drain_limit = 1u << 20;

class ClosingWatch {
public:
    static ClosingWatch& process();

    ClosingWatch();
    ~ClosingWatch();
    ClosingWatch(const ClosingWatch&) = delete;
    ClosingWatch& operator=(const ClosingWatch&) = delete;

    // Takes a connected socket (its native handle, given up by its owner) whose
    // sending side is shut, and calls `done(true)` once the client has ended its
    // side (`client_ended`: it did so before, with its request) and its TCP has
    // acknowledged every byte sent, or `done(false)` when it resets first, sends more
    // than a megabyte, or neither sends nor acknowledges anything for `timeout`.
    // Where the system does not tell what was acknowledged, the client's end is
    // taken for it.
    void watch(boost::asio::ip::tcp::socket::native_handle_type socket, std::chrono::milliseconds timeout,
               bool client_ended, std::function<void(bool)> done);
    // Returns when every connection given so far has ended and its `done` has run.
    void join_all();
    std::size_t watched() const;

private:
    struct Watched;
    void read_more(const std::shared_ptr<Watched>& w);
    void await_delivery(const std::shared_ptr<Watched>& w);
    void end(const std::shared_ptr<Watched>& w, bool clean);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t watched_ = 0;
    std::thread thread_;
};

}  // namespace qv
