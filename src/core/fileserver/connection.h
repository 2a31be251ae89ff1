// One accepted connection of the file server: reads and writes with a time limit on
// each, the request's lines, and the end of the connection once the answer is out.
//
// Threading: one Connection per accepted connection, used only on that connection's
// own request thread. Where sockets can change hands, the wait for the client to
// close its end after a whole answer is handed to the process-wide ClosingWatch, and
// the `done` of await_client_close then runs on the watch's thread.
#pragma once

#include "core/fileserver/request_parser.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv {

// An accepted connection with time limits on every read and write.
class Connection : public LineSource {
public:
    // `received`: bytes the connection already sent, read before the socket;
    // `ended`: the client closed its sending side after them.
    Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
               std::chrono::milliseconds timeout, std::string received = {}, bool ended = false);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& client_ip() const { return client_ip_; }
    unsigned short client_port() const { return client_port_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    std::string readline(std::size_t limit) override;
    // Some bytes, 0 at the end of the stream (and from then on, without waiting).
    // Throws boost::system::system_error on failure, with error::timed_out when
    // nothing came within the time limit.
    std::size_t read_some(char* data, std::size_t size);
    // Returns when the connection has taken every byte; throws as read_some.
    void write_all(const char* data, std::size_t size);
    // After a whole body: ends our side and waits (within the time limit from the
    // client's last byte or acknowledgement) for the client to end its own and for
    // its TCP to acknowledge every byte, then calls `done` with true: the client has
    // the whole answer. A client that resets the connection before (it gave up with
    // bytes unread, even when its end came with the request), keeps sending or
    // keeps it open gives false. Where the system does not tell what was
    // acknowledged (see delivery.h), the client's clean end is taken for it. Where
    // sockets can change hands the wait is the ClosingWatch's and `done` runs on its
    // thread: a client that lingers holds no request thread. Elsewhere it waits
    // here. The connection is closed either way.
    void await_client_close(std::function<void(bool)> done);
    // Ends our side of the connection and, when the request may not have been read
    // whole, reads and drops what the client still sends for a short while, so that
    // the client gets the answer rather than a reset.
    void finish(bool drain);

private:
    template <class Start>
    std::size_t run_with_timeout(Start start);
    // Reads and drops what the client still sends, at most a megabyte; true when its
    // end came (within the time limit from its last byte).
    bool read_to_end();
    // Waits until the client's TCP has acknowledged every byte sent; false when it
    // resets first or acknowledges nothing more for the time limit.
    bool await_delivery();

    std::shared_ptr<boost::asio::io_context> io_;
    boost::asio::ip::tcp::socket socket_;
    std::chrono::milliseconds timeout_;
    std::string client_ip_;
    unsigned short client_port_ = 0;
    std::array<char, 8192> in_{};
    std::size_t in_pos_ = 0;
    std::size_t in_end_ = 0;
    std::string received_;
    std::size_t received_pos_ = 0;
    bool at_end_ = false;  // the client closed its sending side
};

// True where a connected socket can leave the io_context it was made on for
// another (not on Windows before 8.1, nor under Wine).
bool sockets_can_change_hands();

}  // namespace qv
