#include "core/fileserver/connection.h"

#include "core/fileserver/closing_watch.h"
#include "core/fileserver/delivery.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

namespace qv {

Connection::Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
                       std::chrono::milliseconds timeout, std::string received, bool ended)
    : io_(std::move(io)), socket_(std::move(socket)), timeout_(timeout), received_(std::move(received)),
      at_end_(ended) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        client_ip_ = peer.address().to_string();
        client_port_ = peer.port();
    }
}

Connection::~Connection() {
    boost::system::error_code ec;
    socket_.close(ec);
}

template <class Start>
std::size_t Connection::run_with_timeout(Start start) {
    boost::system::error_code result = boost::asio::error::would_block;
    std::size_t count = 0;
    start([&](const boost::system::error_code& ec, std::size_t n) {
        result = ec;
        count = n;
    });
    io_->restart();
    io_->run_for(timeout_);
    if (result == boost::asio::error::would_block) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        io_->restart();
        io_->run();
        throw boost::system::system_error(boost::asio::error::timed_out);
    }
    if (result == boost::asio::error::eof) return 0;
    if (result) throw boost::system::system_error(result);
    return count;
}

std::size_t Connection::read_some(char* data, std::size_t size) {
    if (received_pos_ < received_.size()) {
        const std::size_t n = std::min(size, received_.size() - received_pos_);
        std::memcpy(data, received_.data() + received_pos_, n);
        received_pos_ += n;
        return n;
    }
    // Once the client has closed its sending side nothing more can come, and another
    // read would wait for a readiness event that never arrives: the end stays the end.
    if (at_end_) return 0;
    const std::size_t n = run_with_timeout([&](auto handler) {
        socket_.async_read_some(boost::asio::buffer(data, size), handler);
    });
    if (n == 0 && size > 0) at_end_ = true;
    return n;
}

void Connection::write_all(const char* data, std::size_t size) {
    // The time limit is on progress, not on the whole write: a large write is cut
    // into pieces that each must be taken in time.
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, 1 << 20);
        run_with_timeout([&](auto handler) {
            boost::asio::async_write(socket_, boost::asio::buffer(data, piece), handler);
        });
        data += piece;
        size -= piece;
    }
}

std::string Connection::readline(std::size_t limit) {
    std::string out;
    while (out.size() < limit) {
        if (in_pos_ == in_end_) {
            in_pos_ = 0;
            in_end_ = read_some(in_.data(), in_.size());
            if (in_end_ == 0) break;
        }
        const std::size_t want = std::min(in_end_ - in_pos_, limit - out.size());
        const char* begin = in_.data() + in_pos_;
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', want));
        const std::size_t n = lf ? static_cast<std::size_t>(lf - begin) + 1 : want;
        out.append(begin, n);
        in_pos_ += n;
        if (lf) break;
    }
    return out;
}

void Connection::await_client_close(std::function<void(bool)> done) {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        done(false);
        return;
    }
    // The client's end may already have come with the request: it says nothing of
    // what the client took since, its acknowledgements do.
    const bool ended = at_end_ && received_pos_ >= received_.size();
    if (sockets_can_change_hands()) {
        const auto native = socket_.release(ec);
        if (!ec) {
            ClosingWatch::process().watch(native, timeout_, ended, std::move(done));
            return;
        }
    }
    const bool clean = (ended || read_to_end()) && await_delivery();
    socket_.close(ec);
    done(clean);
}

bool Connection::await_delivery() {
    // As the ClosingWatch waits: a look at the count after a delay growing to 50 ms.
    std::uint64_t fewest = UINT64_MAX;
    auto progress = std::chrono::steady_clock::now();
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        const DeliveryState state = delivery_state(socket_.native_handle());
        if (state.delivery == Delivery::acknowledged || state.delivery == Delivery::unknown) return true;
        if (state.delivery == Delivery::lost) return false;
        const auto now = std::chrono::steady_clock::now();
        if (state.outstanding < fewest) {
            fewest = state.outstanding;
            progress = now;
        } else if (now - progress >= timeout_) {
            return false;
        }
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

bool Connection::read_to_end() {
    std::size_t total = 0;
    try {
        while (total < closing_drain_limit) {
            const std::size_t n = read_some(in_.data(), in_.size());
            if (n == 0) return true;
            total += n;
        }
    } catch (const boost::system::system_error&) {
    }
    return false;
}

void Connection::finish(bool drain) {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (drain && !ec) {
        // At most a little time and a megabyte: enough for the rest of an overlong
        // request line or header, never a way to hold the thread.
        const auto saved = timeout_;
        timeout_ = std::min(timeout_, std::chrono::milliseconds(1000));
        read_to_end();
        timeout_ = saved;
    }
    socket_.close(ec);
}

bool sockets_can_change_hands() {
    static const bool can = [] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.open(boost::asio::ip::tcp::v4(), ec);
        if (ec) return false;
        const auto native = probe.release(ec);
        if (ec) return false;
        boost::asio::ip::tcp::socket again(io);
        again.assign(boost::asio::ip::tcp::v4(), native, ec);
        return !ec;
    }();
    return can;
}

}  // namespace qv
