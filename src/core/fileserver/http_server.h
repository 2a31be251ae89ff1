// The firmware file server's control side: the controller MyHTTPServer, which takes
// start and stop requests from the bus ("Server Control", "Shutdown") and keeps at
// most one server instance current; the instance MyHTTPThread, which binds a port,
// serves one folder and reports each step of its life as "Server Status"; and the
// server type ThreadingSimpleServer (IPv4 on all interfaces, one thread per
// connection).
//
// Threading:
// - control(), start_server() and shutdown_signal() of MyHTTPServer run on the thread
//   that sends the signal; one of them runs at a time. A stop or restart waits until
//   the old instance has sent its closing reports (at most about one poll interval).
// - An instance's reports are sent on the instance's own thread. A receiver of
//   "Server Status" must not send "Server Control" or "Shutdown" on that thread (it
//   would wait for itself); it hands the request to another thread, as the list
//   display queue does.
// - A connection gets a request thread only once its request has come in whole (or
//   its time is up): until then it waits on the instance's own thread, which serves
//   any number of them, so a flood of silent connections costs no threads and keeps
//   no download from starting.
// - Request threads belong to the process-wide RequestThreads registry, not to any
//   instance: a download goes on after its instance has stopped. At most
//   `http_request_threads` run at once; further requests wait their turn. Once an
//   answer has been sent whole, the wait for the client to close its end is the
//   process-wide ClosingWatch's, so a client that keeps the connection open after
//   the last byte holds no request thread (where sockets can change hands). The entry
//   point calls MyHTTPServer::wait_for_transfers() after the window has closed and
//   before the bus is destroyed, so the process ends only once the downloads have ended.
#pragma once

#include "core/fileserver/http_request_handler.h"
#include "core/base/signal_bus.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

// The threaded static-file HTTP server: an IPv4 listening socket on 0.0.0.0 and the
// port (SO_REUSEADDR on, listen queue of options.listen_backlog) and a request
// thread per connection whose request has come in.
class ThreadingSimpleServer {
public:
    // Binds at once. Throws std::overflow_error for a port outside 0 to 65535, and
    // std::system_error for a folder that cannot be entered or a port that cannot
    // be bound; what() is the text for the "message" report.
    ThreadingSimpleServer(SignalBus& bus, long long port, std::filesystem::path directory,
                          HTTPServerOptions options = {});
    ~ThreadingSimpleServer();
    ThreadingSimpleServer(const ThreadingSimpleServer&) = delete;
    ThreadingSimpleServer& operator=(const ThreadingSimpleServer&) = delete;

    unsigned short server_port() const { return port_; }
    // Accepts connections until shutdown() is asked, looking for the request at
    // least once per poll interval. A request made before the call ends it at once,
    // without accepting.
    void serve_forever();
    // Asks serve_forever to end; does not wait. Any thread.
    void shutdown();
    // Closes the listening socket without waiting for request threads.
    void server_close();

    bool block_on_close = false;

private:
    struct Arrival;

    void arm_accept();
    void receive(const std::shared_ptr<Arrival>& arrival);
    void hand_over(const std::shared_ptr<Arrival>& arrival, bool timed_out);
    // `received`: what the connection sent before it was handed over; `ended`: the
    // client closed its sending side after it.
    void process_request(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
                         std::chrono::milliseconds timeout, std::string received = {}, bool ended = false);

    SignalBus& bus_;
    std::filesystem::path directory_;
    HTTPServerOptions options_;
    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> shutdown_request_{false};
    // Connections whose request is still coming in; used on the serving thread only.
    std::set<std::shared_ptr<Arrival>> arrivals_;
};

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
