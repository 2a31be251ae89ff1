// The firmware file server's control side: the controller MyHTTPServer, which takes
// start and stop requests from the bus ("Server Control", "Shutdown") and keeps at
// most one server instance current; and the instance MyHTTPThread, which binds a
// port, serves one folder with a ThreadingSimpleServer and reports each step of its
// life as "Server Status".
//
// Threading:
// - control(), start_server() and shutdown_signal() of MyHTTPServer run on the thread
//   that sends the signal; one of them runs at a time. A stop or restart waits until
//   the old instance has sent its closing reports (at most about one poll interval).
// - An instance's reports are sent on the instance's own thread. A receiver of
//   "Server Status" must not send "Server Control" or "Shutdown" on that thread (it
//   would wait for itself); it hands the request to another thread, as the list
//   display queue does.
// - Downloads outlive their instance: their request threads are the process-wide
//   RequestThreads', and once an answer has been sent whole, the wait for the client
//   to close its end is the process-wide ClosingWatch's, so a client that keeps the
//   connection open after the last byte holds no request thread (where sockets can
//   change hands). The entry point calls MyHTTPServer::wait_for_transfers() after the
//   window has closed and before the bus is destroyed, so the process ends only once
//   the downloads have ended.
#pragma once

#include "core/base/signal_bus.h"
#include "core/fileserver/threading_simple_server.h"

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// One server instance: a thread that binds, serves and stops, reporting each step.
class MyHTTPThread {
public:
    enum class State { Starting, Failed, Serving, Stopping, Stopped };

    MyHTTPThread(SignalBus& bus, long long port, std::filesystem::path directory, HTTPServerOptions options = {});
    // Stops the instance if it still serves and joins its thread.
    ~MyHTTPThread();
    MyHTTPThread(const MyHTTPThread&) = delete;
    MyHTTPThread& operator=(const MyHTTPThread&) = delete;

    void start();
    void run();
    // The instance is stopped as by any stop request; returns once it has ended
    // (at once when it has already stopped or failed, or never started).
    void shutdown_signal();
    // Asks the serve loop to end, now or as soon as it begins; does not wait.
    void request_stop();
    // Waits until the instance has sent its last report.
    void wait_until_ended();

    State state() const;
    bool stop_requested() const;
    bool on_own_thread() const;

    const long long port;
    const std::filesystem::path directory;

private:
    void report(TextMap data);
    void set_state(State s);

    SignalBus& bus_;
    HTTPServerOptions options_;
    ReceiverLife life_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<ThreadingSimpleServer> server;
    State state_ = State::Starting;
    bool started_ = false;
    bool ended_ = false;
    bool stop_requested_ = false;
    std::thread thread_;
};

// The controller: receives "Server Control" and "Shutdown" from its construction on.
class MyHTTPServer {
public:
    explicit MyHTTPServer(SignalBus& bus, HTTPServerOptions options = {});
    // Stops any current instance and ends the controller's thread.
    ~MyHTTPServer();
    MyHTTPServer(const MyHTTPServer&) = delete;
    MyHTTPServer& operator=(const MyHTTPServer&) = delete;

    // Starts the controller's idle loop on its own thread.
    void start();
    void run();
    // {"server": "start", "port": n, "directory": text} or {"server": "stop"}.
    void control(const nlohmann::json& data);
    // Serves `directory` on `port` (0: a port the system chooses), after stopping
    // the current instance if there is one.
    void start_server(long long port, const std::string& directory);
    void shutdown_signal();

    bool shutdown_now() const;
    std::shared_ptr<MyHTTPThread> myserver() const;

    // Waits until every download in progress in the process has ended.
    static void wait_for_transfers();

private:
    void start_server_locked(long long port, const std::string& directory);
    void stop_current_locked();

    SignalBus& bus_;
    HTTPServerOptions options_;
    ReceiverLife life_;
    std::mutex operation_;  // one of control, start_server, shutdown_signal at a time
    mutable std::mutex state_mutex_;
    std::condition_variable wake_;
    std::shared_ptr<MyHTTPThread> myserver_;
    std::vector<std::shared_ptr<MyHTTPThread>> retired_;  // ended instances not yet joined
    bool shutdown_now_ = false;
    std::thread thread_;
};

}  // namespace qv
