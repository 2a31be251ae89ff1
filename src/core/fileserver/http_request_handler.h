// The request handling of the firmware file server: one HTTP/1.0 request per
// connection, the files of the served folder as static content, and the progress of
// each download reported per client address.
//
// Threading: one MySimpleHTTPRequestHandler (and one Connection) per accepted
// connection, used only on that connection's own request thread. Handlers share
// nothing but the bus; their "HTTP Progress" and "Server Status" sends run on the
// request thread, so receivers are entered from several request threads at once.
// The parsing functions are pure and may be called from any thread.
#pragma once

#include "core/base/signal_bus.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

// The Server header of every response.
inline constexpr const char* http_server_version = "QuorvelUpdater/0.0.5";
// The body is counted in blocks of this size; each block is one tracker step.
inline constexpr std::size_t http_copy_block = 16384;
// Most bytes handed to the connection by one send of the body (as nginx's
// sendfile_max_chunk): large sends keep the receiving panel's work per byte low.
inline constexpr std::size_t http_copy_chunk = 128 * http_copy_block;
// Longest request line or header line, and most header lines, that a request may have.
inline constexpr std::size_t http_max_line = 65536;
inline constexpr std::size_t http_max_headers = 100;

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

// A source of request lines: the connection, or a buffer when fuzzing.
class LineSource {
public:
    virtual ~LineSource() = default;
    // Up to `limit` bytes, ending after the first line feed, at the limit or at the
    // end of the stream (then possibly empty).
    virtual std::string readline(std::size_t limit) = 0;
};

// A line source over bytes held in memory.
class BufferLineSource : public LineSource {
public:
    explicit BufferLineSource(std::string_view bytes) : bytes_(bytes) {}
    std::string readline(std::size_t limit) override;

private:
    std::string_view bytes_;
};

// One request as read from a connection. When `error_code` is not 0 the request is
// answered with that error (reason `error_message`, page text `error_explain`).
struct HTTPRequest {
    bool no_request = false;    // the client closed before sending anything
    std::string requestline;    // as received, without its line end ("" past 64 KiB)
    std::string command;
    std::string path;
    std::string request_version = "HTTP/0.9";
    std::vector<std::pair<std::string, std::string>> headers;
    int error_code = 0;
    std::string error_message;
    std::string error_explain;

    // The first header of that name (compared without case), or "".
    std::string header(std::string_view name) const;
};

// Reads and checks a request line and its headers: 414 past 64 KiB of request line,
// 400 for a malformed line or version, 505 for HTTP/2 and above, 431 for an overlong
// header line or too many headers.
HTTPRequest read_request(LineSource& in);

// The request path mapped below `root`: query and fragment dropped, percent-decoded,
// normalised; components that are empty, ".", "..", or that hold a backslash or a
// drive ("C:") are skipped. No value when the path cannot be accepted at all: an
// invalid percent-escape, a NUL byte, or bytes that are not UTF-8.
struct TranslatedPath {
    std::filesystem::path path;
    bool trailing_slash = false;
};
std::optional<TranslatedPath> translate_path(std::string_view request_path, const std::filesystem::path& root);

// The media type for a file name's extension; application/octet-stream when unknown.
std::string guess_type(const std::filesystem::path& file);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
std::string http_date(std::int64_t unix_seconds);
// "15/Dec/2026 14:05:09" in local time: the date of the access log lines.
std::string log_date_time_string(std::int64_t unix_seconds);
// Control characters (C0, DEL, C1), the line and paragraph separators and bytes that
// are not UTF-8 written as \xNN, so that a log line is one line of UTF-8 text
// whatever the client sent; other UTF-8 text (a kit name with accents) is kept.
std::string escape_for_log(std::string_view text);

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
    // client's last byte) for the client to end its own, then calls `done` with true
    // when it closed cleanly, so it read every byte; a client that resets the
    // connection (it gave up with bytes unread), keeps sending or keeps it open gives
    // false. Where sockets can change hands the wait is the ClosingWatch's and
    // `done` runs on its thread: a client that lingers holds no request thread.
    // Elsewhere it waits here. The connection is closed either way.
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

// The process-wide watch over connections whose answer was sent whole and whose
// client has yet to close its end: one thread waits for all of them, so clients
// that linger after the last byte hold no request thread.
//
// Threading: watch() and join_all() from any thread; the `done` calls run on the
// watch's own thread, which starts with the first watch and ends with the process.
class ClosingWatch {
public:
    static ClosingWatch& process();

    ClosingWatch();
    ~ClosingWatch();
    ClosingWatch(const ClosingWatch&) = delete;
    ClosingWatch& operator=(const ClosingWatch&) = delete;

    // Takes a connected socket (its native handle, given up by its owner) whose
    // sending side is shut, and calls `done(true)` once the client ends its side, or
    // `done(false)` when it resets, sends more than a megabyte, or sends nothing
    // for `timeout`.
    void watch(boost::asio::ip::tcp::socket::native_handle_type socket, std::chrono::milliseconds timeout,
               std::function<void(bool)> done);
    // Returns when every connection given so far has ended and its `done` has run.
    void join_all();
    std::size_t watched() const;

private:
    struct Watched;
    void read_more(const std::shared_ptr<Watched>& w);
    void end(const std::shared_ptr<Watched>& w, bool clean);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t watched_ = 0;
    std::thread thread_;
};

// A file of the served folder, open for sending. One source per platform.
class ServedFile {
public:
    // No value when the path is not a regular file that can be opened for reading.
    static std::unique_ptr<ServedFile> open(const std::filesystem::path& file);
    virtual ~ServedFile() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::int64_t modified() const = 0;  // seconds since 1970
    // Sends some of the next at most `max` bytes of the file, waiting (within the
    // connection's time limit) until the connection takes at least one; returns how
    // many it took, 0 at the end of the file. Throws on a failed or timed-out write.
    virtual std::size_t send_some(Connection& out, std::size_t max) = 0;
};

// Counts one download's blocks and reports each change of the whole percentage.
// "100%" and then "Transfer Complete" are reported once, by complete(), when the
// client has taken the whole file; until then the share shown stops at 99, so a
// row never reads "100%" for a kit that did not arrive whole.
class HTTPDownloadTracker {
public:
    HTTPDownloadTracker(SignalBus& bus, std::uint64_t totalSize, std::string client_ip);
    // One step: `bytes` more of the file taken by the connection, a block of 16384
    // or the shorter last one. Never counts past the file's size.
    void handle(std::uint64_t bytes = http_copy_block);
    // The client has the whole file: "100%" and "Transfer Complete", once.
    void complete();

    std::uint64_t sizeWritten = 0;
    std::uint64_t totalSize = 0;
    long long lastShownPercent = 0;
    std::string client_ip;

private:
    void show(long long percent);

    SignalBus& bus_;
    bool complete_ = false;
};

// Whole percentage of `written` of `total`, the quotient taken first, halves rounded
// to the even neighbour.
long long download_percent(std::uint64_t written, std::uint64_t total);

class MySimpleHTTPRequestHandler {
public:
    MySimpleHTTPRequestHandler(SignalBus& bus, Connection& connection, std::filesystem::path directory);

    // Reads one request, answers it and ends the connection.
    void handle();
    void do_GET();
    void do_HEAD();
    void copyfile(ServedFile& source, Connection& outputfile);
#if defined(__GNUC__)
    void log_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
#else
    void log_message(const char* format, ...);
#endif

private:
    std::unique_ptr<ServedFile> send_head();
    void send_error(int code, std::string message = {}, std::string explain = {});
    void send_response(int code, std::string message = {});
    void send_header(std::string_view keyword, std::string_view value);
    void end_headers();
    void log_request(int code);

    SignalBus& bus_;
    Connection& connection_;
    std::filesystem::path directory_;
    std::filesystem::path root_;  // the served folder with every link resolved
    HTTPRequest request_;
    std::string head_;
    bool drain_ = false;
};

}  // namespace qv
