#include "core/fileserver/http_server.h"

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace qv {

// ---- RequestThreads ----

RequestThreads& RequestThreads::process() {
    static RequestThreads registry;
    return registry;
}

RequestThreads::~RequestThreads() { join_all(); }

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
    limit_ = limit == 0 ? 1 : limit;
    while (running_.size() < limit_ && !waiting_.empty()) {
        auto work = std::move(waiting_.front());
        waiting_.pop_front();
        spawn(std::move(work));
    }
}

// ---- ThreadingSimpleServer ----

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

// ---- MyHTTPThread ----

MyHTTPThread::MyHTTPThread(SignalBus& bus, long long port_, std::filesystem::path directory_,
                           HTTPServerOptions options)
    : port(port_), directory(std::move(directory_)), bus_(bus), options_(options) {
    bus_.connect(sig::shutdown, life_.weak(), {}, [this](const Payload&) { shutdown_signal(); });
}

MyHTTPThread::~MyHTTPThread() {
    life_.end();
    request_stop();
    if (thread_.joinable()) {
        if (on_own_thread()) thread_.detach();  // cannot happen through MyHTTPServer
        else thread_.join();
    }
}

void MyHTTPThread::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] {
        // Only the bind's errors are reported on the bus; anything else that escapes
        // (a receiver's error, for one) ends the instance with one console line.
        try {
            run();
        } catch (const std::exception& e) {
            std::cerr << "Exception in thread MyHTTPThread: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception in thread MyHTTPThread: unknown error" << std::endl;
        }
        std::lock_guard end(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
}

bool MyHTTPThread::on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void MyHTTPThread::report(TextMap data) { bus_.send(sig::server_status, {{"data", std::move(data)}}); }

void MyHTTPThread::set_state(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
}

MyHTTPThread::State MyHTTPThread::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool MyHTTPThread::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

void MyHTTPThread::run() {
    set_state(State::Starting);
    report({{"log", "Server starting...."}});
    std::unique_ptr<ThreadingSimpleServer> bound;
    try {
        bound = std::make_unique<ThreadingSimpleServer>(bus_, port, directory, options_);
        bound->block_on_close = false;
    } catch (const std::system_error& e) {
        set_state(State::Failed);
        report({{"error", "port unavailable"}, {"message", e.what()}});
        report({{"server", "stopped"}});
        return;
    } catch (const std::overflow_error& e) {
        set_state(State::Failed);
        report({{"error", "port unavailable"}, {"message", e.what()}});
        report({{"server", "stopped"}});
        return;
    }
    ThreadingSimpleServer* srv = bound.get();
    {
        std::lock_guard lock(mutex_);
        server = std::move(bound);
        // A stop that came while the instance was starting ends the serve loop at once.
        if (stop_requested_) srv->shutdown();
        state_ = State::Serving;
        changed_.notify_all();
    }
    const std::string bound_port = std::to_string(srv->server_port());
    report({{"log", "Server started on port " + bound_port + " ...."}});
    report({{"server", "started"}});
    report({{"port", bound_port}});
    srv->serve_forever();
    set_state(State::Stopping);
    report({{"log", "Server stopping...."}});
    srv->server_close();
    report({{"log", "Server stopped, no new requests will be served."}});
    set_state(State::Stopped);
    report({{"server", "stopped"}});
}

void MyHTTPThread::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    if (server) server->shutdown();
}

void MyHTTPThread::wait_until_ended() {
    std::unique_lock lock(mutex_);
    if (!started_ || std::this_thread::get_id() == thread_.get_id()) return;
    changed_.wait(lock, [&] { return ended_; });
}

void MyHTTPThread::shutdown_signal() {
    request_stop();
    wait_until_ended();
}

// ---- MyHTTPServer ----

MyHTTPServer::MyHTTPServer(SignalBus& bus, HTTPServerOptions options) : bus_(bus), options_(options) {
    bus_.connect(sig::server_control, life_.weak(), {"data"},
                 [this](const Payload& p) { control(p.get<nlohmann::json>("data")); });
    bus_.connect(sig::shutdown, life_.weak(), {}, [this](const Payload&) { shutdown_signal(); });
}

MyHTTPServer::~MyHTTPServer() {
    life_.end();
    {
        std::lock_guard op(operation_);
        {
            std::lock_guard lock(state_mutex_);
            shutdown_now_ = true;
        }
        wake_.notify_all();
        stop_current_locked();
        retired_.clear();
    }
    if (thread_.joinable()) thread_.join();
}

void MyHTTPServer::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void MyHTTPServer::run() {
    std::unique_lock lock(state_mutex_);
    while (!shutdown_now_) wake_.wait_for(lock, std::chrono::seconds(1));
}

bool MyHTTPServer::shutdown_now() const {
    std::lock_guard lock(state_mutex_);
    return shutdown_now_;
}

std::shared_ptr<MyHTTPThread> MyHTTPServer::myserver() const {
    std::lock_guard lock(state_mutex_);
    return myserver_;
}

void MyHTTPServer::stop_current_locked() {
    std::shared_ptr<MyHTTPThread> current;
    {
        std::lock_guard lock(state_mutex_);
        current = myserver_;
    }
    if (current) {
        // Asked even when it has not bound yet; waits until its closing reports are
        // out, so nothing of it follows a new instance's first report.
        current->shutdown_signal();
        std::lock_guard lock(state_mutex_);
        myserver_.reset();
    }
    // An instance cannot be joined from its own thread; it is kept until an
    // operation on another thread (or the destructor) lets it go.
    std::vector<std::shared_ptr<MyHTTPThread>> keep;
    if (current && current->on_own_thread()) keep.push_back(current);
    for (auto& r : retired_)
        if (r->on_own_thread()) keep.push_back(r);
    current.reset();
    retired_ = std::move(keep);
}

void MyHTTPServer::start_server_locked(long long port, const std::string& directory) {
    stop_current_locked();
    auto instance = std::make_shared<MyHTTPThread>(
        bus_, port, std::filesystem::path(std::u8string(directory.begin(), directory.end())), options_);
    {
        std::lock_guard lock(state_mutex_);
        myserver_ = instance;
    }
    instance->start();
}

void MyHTTPServer::start_server(long long port, const std::string& directory) {
    std::lock_guard op(operation_);
    start_server_locked(port, directory);
}

void MyHTTPServer::control(const nlohmann::json& data) {
    std::lock_guard op(operation_);
    if (!data.is_object()) return;
    const auto server = data.find("server");
    if (server == data.end() || !server->is_string()) return;
    const std::string what = server->get<std::string>();
    if (what == "start") {
        const auto port = data.find("port");
        const auto directory = data.find("directory");
        if (port == data.end() || !port->is_number_integer() || directory == data.end() || !directory->is_string()) {
            std::cerr << "Server Control start without a whole port and a folder: " << data.dump() << std::endl;
            return;
        }
        // A port beyond what a long long holds is still outside 0 to 65535.
        const long long p = port->is_number_unsigned() && port->get<unsigned long long>() > 65536ULL
                                ? 65536LL
                                : port->get<long long>();
        start_server_locked(p, directory->get<std::string>());
    } else if (what == "stop") {
        stop_current_locked();
    }
}

void MyHTTPServer::shutdown_signal() {
    std::lock_guard op(operation_);
    {
        std::lock_guard lock(state_mutex_);
        shutdown_now_ = true;
    }
    wake_.notify_all();
    stop_current_locked();
}

void MyHTTPServer::wait_for_transfers() {
    // A request thread may hand its connection to the watch as it ends.
    RequestThreads::process().join_all();
    ClosingWatch::process().join_all();
}

}  // namespace qv
