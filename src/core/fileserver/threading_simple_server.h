// The firmware file server's server type ThreadingSimpleServer: IPv4 on all
// interfaces, one listening socket, and a request thread per connection once its
// request has come in; and HTTPServerOptions, the settings of one server instance.
//
// Threading: serve_forever() and server_close() run on the instance's own thread
// (MyHTTPThread's); shutdown() from any thread. A connection gets a request thread
// only once its request has come in whole (or its time is up): until then it waits
// on the instance's own thread, which serves any number of them, so a flood of
// silent connections costs no threads and keeps no download from starting. Request
// threads come from the process-wide RequestThreads and outlive the server.
#pragma once

#include "core/base/signal_bus.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace qv {

// Settings of one server instance that tests shorten.
struct HTTPServerOptions {
    // How long a connection may make no progress while reading a request or taking
    // a response before it is given up, so that a silent client never holds a
    // request thread (and the end of the program) for ever.
    std::chrono::milliseconds io_timeout{60000};
    // How often the serve loop looks for a stop request.
    std::chrono::milliseconds poll_interval{1000};
    // Connections the system completes and holds for the server before it accepts
    // them; beyond that a client's connection attempt waits for its retry (a second
    // or more). Twenty panels are sent to the server at once, and a queue of 5 made
    // a fifth of them wait that second: the system's most is asked for.
    int listen_backlog = boost::asio::socket_base::max_listen_connections;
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

}  // namespace qv
