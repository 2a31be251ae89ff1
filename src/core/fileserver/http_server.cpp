#include "core/fileserver/http_server.h"

#include "core/fileserver/closing_watch.h"
#include "core/fileserver/request_threads.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qv {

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
