#include "core/fileserver/closing_watch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <exception>
#include <iostream>
#include <utility>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace qv {

struct ClosingWatch::Watched {
    explicit Watched(boost::asio::io_context& io) : socket(io), timer(io) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds timeout{};
    std::function<void(bool)> done;
    std::array<char, 8192> buffer{};
    std::size_t total = 0;
    bool timed_out = false;
};

ClosingWatch& ClosingWatch::process() {
    static ClosingWatch watch;
    return watch;
}

ClosingWatch::ClosingWatch() : work_(io_.get_executor()) {}

ClosingWatch::~ClosingWatch() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void ClosingWatch::watch(boost::asio::ip::tcp::socket::native_handle_type socket, std::chrono::milliseconds timeout,
                         std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        ++watched_;
        if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    }
    // The socket joins the watch's io_context on the watch's own thread.
    boost::asio::post(io_, [this, socket, timeout, done = std::move(done)]() mutable {
        auto w = std::make_shared<Watched>(io_);
        w->timeout = timeout;
        w->done = std::move(done);
        boost::system::error_code ec;
        w->socket.assign(boost::asio::ip::tcp::v4(), socket, ec);
        if (ec) {
#ifdef _WIN32
            ::closesocket(socket);
#else
            ::close(socket);
#endif
            end(w, false);
            return;
        }
        read_more(w);
    });
}

void ClosingWatch::read_more(const std::shared_ptr<Watched>& w) {
    // The time limit counts from the client's last byte, as on a request thread.
    w->timer.expires_after(w->timeout);
    w->timer.async_wait([w](const boost::system::error_code& ec) {
        if (ec) return;
        w->timed_out = true;
        boost::system::error_code ignored;
        w->socket.cancel(ignored);
    });
    w->socket.async_read_some(boost::asio::buffer(w->buffer),
                              [this, w](const boost::system::error_code& ec, std::size_t n) {
                                  w->timer.cancel();
                                  if (ec == boost::asio::error::eof) return end(w, true);
                                  if (ec || w->timed_out) return end(w, false);
                                  w->total += n;
                                  if (w->total >= closing_drain_limit) return end(w, false);
                                  read_more(w);
                              });
}

void ClosingWatch::end(const std::shared_ptr<Watched>& w, bool clean) {
    boost::system::error_code ignored;
    w->socket.close(ignored);
    try {
        if (w->done) w->done(clean);
    } catch (const std::exception& e) {
        std::cerr << "Error at the end of a download: " << e.what() << std::endl;
    }
    std::lock_guard lock(mutex_);
    --watched_;
    ended_.notify_all();
}

void ClosingWatch::join_all() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return watched_ == 0; });
}

std::size_t ClosingWatch::watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

}  // namespace qv
