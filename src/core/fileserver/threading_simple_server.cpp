#include "core/fileserver/threading_simple_server.h"

#include "core/fileserver/connection.h"
#include "core/fileserver/http_request_handler.h"
#include "core/fileserver/request_threads.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {

namespace {

std::string path_text(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// The served folder must exist and be a folder that can be entered (listed).
void check_directory(const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto st = fs::status(directory, ec);
    if (ec || !fs::exists(st)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        throw std::system_error(ec, "'" + path_text(directory) + "'");
    }
    if (!fs::is_directory(st))
        throw std::system_error(std::make_error_code(std::errc::not_a_directory), "'" + path_text(directory) + "'");
    fs::directory_iterator it(directory, ec);
    if (ec) throw std::system_error(ec, "'" + path_text(directory) + "'");
}

// A failure of the socket layer, described by the system's own text alone (the
// message of the "Port unavailable" box): std::system_error would put a text of
// ours before it.
class SocketError : public std::system_error {
public:
    explicit SocketError(const boost::system::error_code& ec)
        : std::system_error(ec.value(), std::system_category()), text_(ec.message()) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace

ThreadingSimpleServer::ThreadingSimpleServer(SignalBus& bus, long long port, std::filesystem::path directory,
                                             HTTPServerOptions options)
    : bus_(bus), directory_(std::move(directory)), options_(options) {
    check_directory(directory_);
    if (port < 0 || port > 65535) throw std::overflow_error("bind(): port must be 0-65535.");
    namespace ip = boost::asio::ip;
    try {
        acceptor_.open(ip::tcp::v4());
#ifdef _WIN32
        // On Windows SO_REUSEADDR would let a second program take a port in use
        // unnoticed; exclusive use keeps "port in use" an error as elsewhere.
        acceptor_.set_option(
            boost::asio::detail::socket_option::boolean<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_EXCLUSIVEADDRUSE>(true));
#else
        acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
#endif
        acceptor_.bind(ip::tcp::endpoint(ip::address_v4::any(), static_cast<unsigned short>(port)));
        acceptor_.listen(options_.listen_backlog);
        port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        throw SocketError(e.code());
    }
}

ThreadingSimpleServer::~ThreadingSimpleServer() { server_close(); }

void ThreadingSimpleServer::shutdown() {
    shutdown_request_ = true;
    io_.stop();
}

void ThreadingSimpleServer::serve_forever() {
    bool armed = false;
    for (;;) {
        io_.restart();
        // A stop asked before restart() is seen here; one asked after it makes
        // run_for return at once.
        if (shutdown_request_) break;
        if (!armed) {
            arm_accept();
            armed = true;
        }
        io_.run_for(options_.poll_interval);
    }
}

// A connection whose request has not come in whole yet. What it sent so far goes
// with it to its request thread, which reads it before the socket.
struct ThreadingSimpleServer::Arrival {
    explicit Arrival(boost::asio::io_context& io) : socket(io), timer(io) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::array<char, 4096> buffer{};
    std::string received;
    bool ended = false;  // the client closed its sending side
    bool timed_out = false;
};

namespace {

// Whether the bytes a connection sent so far hold its whole request head: the
// request line and, unless that line is too short to name a version (an old
// one-line request, or a malformed line the handler answers at once), the empty
// line that ends the headers.
bool request_head_complete(const char* data, std::size_t size) {
    const std::string_view bytes(data, size);
    const std::size_t line_end = bytes.find('\n');
    if (line_end == std::string_view::npos) return false;
    int words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < line_end; ++i) {
        const bool blank = bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r';
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    if (words < 3) return true;
    const std::string_view rest = bytes.substr(line_end);
    return rest.find("\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos;
}

// What a connection may send before it gets its request thread, whole head or not.
constexpr std::size_t max_arrival_bytes = 16384;

}  // namespace

void ThreadingSimpleServer::arm_accept() {
    // Where sockets can change hands between io_contexts, connections wait for their
    // request on the serving thread.
    if (!sockets_can_change_hands()) {
        // Every connection gets its request thread at once.
        auto conn_io = std::make_shared<boost::asio::io_context>(1);
        acceptor_.async_accept(*conn_io, [this, conn_io](const boost::system::error_code& ec,
                                                         boost::asio::ip::tcp::socket socket) {
            if (ec == boost::asio::error::operation_aborted) return;
            if (!ec && !shutdown_request_) {
                process_request(conn_io, std::move(socket), options_.io_timeout);
            } else if (ec) {
                std::cerr << "Error accepting a connection: " << ec.message() << std::endl;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!shutdown_request_ && acceptor_.is_open()) arm_accept();
        });
        return;
    }
    auto arrival = std::make_shared<Arrival>(io_);
    acceptor_.async_accept(arrival->socket, [this, arrival](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec && !shutdown_request_) {
            arrivals_.insert(arrival);
            receive(arrival);
        } else if (ec) {
            std::cerr << "Error accepting a connection: " << ec.message() << std::endl;
            // Out of descriptors, for one: give the system a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!shutdown_request_ && acceptor_.is_open()) arm_accept();
    });
}

void ThreadingSimpleServer::receive(const std::shared_ptr<Arrival>& arrival) {
    namespace asio = boost::asio;
    // The time limit counts from the last byte that came, as on a request thread.
    arrival->timer.expires_after(options_.io_timeout);
    arrival->timer.async_wait([arrival](const boost::system::error_code& ec) {
        if (ec) return;
        arrival->timed_out = true;
        boost::system::error_code ignored;
        arrival->socket.cancel(ignored);
    });
    arrival->socket.async_read_some(
        asio::buffer(arrival->buffer), [this, arrival](const boost::system::error_code& ec, std::size_t n) {
            arrival->timer.cancel();
            if (!arrivals_.count(arrival)) return;  // the server closed it
            arrival->received.append(arrival->buffer.data(), n);
            if (ec == asio::error::operation_aborted && arrival->timed_out) {
                hand_over(arrival, true);
                return;
            }
            if (ec == asio::error::eof) {
                // The end of the client's stream ends the request: it is answered on
                // what came (nothing at all is answered with nothing).
                arrival->ended = true;
                hand_over(arrival, false);
                return;
            }
            if (ec) {
                // Reset by the client before it sent its request: nothing to answer.
                arrivals_.erase(arrival);
                return;
            }
            // A request head longer than this is the handler's to refuse.
            if (arrival->received.size() >= max_arrival_bytes ||
                request_head_complete(arrival->received.data(), arrival->received.size())) {
                hand_over(arrival, false);
                return;
            }
            receive(arrival);
        });
}

void ThreadingSimpleServer::hand_over(const std::shared_ptr<Arrival>& arrival, bool timed_out) {
    arrivals_.erase(arrival);
    boost::system::error_code ec;
    arrival->timer.cancel();
    const auto native = arrival->socket.release(ec);
    if (ec) {
        std::cerr << "Unable to hand over a connection: " << ec.message() << std::endl;
        return;
    }
    auto conn_io = std::make_shared<boost::asio::io_context>(1);
    boost::asio::ip::tcp::socket socket(*conn_io);
    socket.assign(boost::asio::ip::tcp::v4(), native, ec);
    if (ec) {
        std::cerr << "Unable to hand over a connection: " << ec.message() << std::endl;
        return;
    }
    // A connection whose time ran out while its request came in goes the way of any
    // request thread's read that times out (the log line, then the end of the
    // connection): its reads are given no time to wait.
    process_request(conn_io, std::move(socket), timed_out ? std::chrono::milliseconds(1) : options_.io_timeout,
                    std::move(arrival->received), arrival->ended);
}

void ThreadingSimpleServer::process_request(std::shared_ptr<boost::asio::io_context> io,
                                            boost::asio::ip::tcp::socket socket, std::chrono::milliseconds timeout,
                                            std::string received, bool ended) {
    auto accepted = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
    SignalBus* bus = &bus_;
    try {
        RequestThreads::process().start([io, accepted, bus, directory = directory_, timeout,
                                         received = std::move(received), ended]() mutable {
            Connection connection(io, std::move(*accepted), timeout, std::move(received), ended);
            try {
                MySimpleHTTPRequestHandler handler(*bus, connection, directory);
                handler.handle();
            } catch (const std::exception& e) {
                // The client went away, for one: this request ends, the server goes on.
                std::cerr << "Exception occurred during processing of request from " << connection.client_ip()
                          << ":" << connection.client_port() << ": " << e.what() << std::endl;
            }
        });
    } catch (const std::system_error& e) {
        std::cerr << "Unable to start a request thread: " << e.what() << std::endl;
    }
}

void ThreadingSimpleServer::server_close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Connections whose request had not come in are not served by a stopped server.
    for (const auto& arrival : arrivals_) {
        arrival->timer.cancel();
        arrival->socket.close(ignored);
    }
    arrivals_.clear();
    // Lets the aborted accept and receptions give back what they hold.
    io_.restart();
    io_.poll();
}

}  // namespace qv
