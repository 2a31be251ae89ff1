#include "core/fileserver/closing_watch.h"

#include "core/fileserver/delivery.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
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
    // The wait for the last acknowledgements: the fewest bytes outstanding so far,
    // when that count last fell, and the next look's delay.
    std::uint64_t outstanding = UINT64_MAX;
    std::chrono::steady_clock::time_point progress{};
    std::chrono::milliseconds step{1};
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
                         bool client_ended, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        ++watched_;
        if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    }
    // The socket joins the watch's io_context on the watch's own thread.
    boost::asio::post(io_, [this, socket, timeout, client_ended, done = std::move(done)]() mutable {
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
        if (client_ended) {
            await_delivery(w);
        } else {
            read_more(w);
        }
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
                                  if (ec == boost::asio::error::eof) return await_delivery(w);
                                  if (ec || w->timed_out) return end(w, false);
                                  w->total += n;
                                  if (w->total >= closing_drain_limit) return end(w, false);
                                  read_more(w);
                              });
}

void ClosingWatch::await_delivery(const std::shared_ptr<Watched>& w) {
    // Nothing tells when the last acknowledgement comes: the count is looked at
    // again after a delay that grows to 50 ms, until it reaches 0, the connection is
    // reset, or the count has not fallen for the time limit.
    const DeliveryState state = delivery_state(w->socket.native_handle());
    switch (state.delivery) {
        case Delivery::acknowledged: return end(w, true);
        case Delivery::unknown: return end(w, true);  // the client's clean end is all there is to go by
        case Delivery::lost: return end(w, false);
        case Delivery::pending: break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (state.outstanding < w->outstanding) {
        w->outstanding = state.outstanding;
        w->progress = now;
    } else if (now - w->progress >= w->timeout) {
        return end(w, false);
    }
    w->timer.expires_after(w->step);
    w->step = std::min(w->step * 2, std::chrono::milliseconds(50));
    w->timer.async_wait([this, w](const boost::system::error_code& ec) {
        if (!ec) await_delivery(w);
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
