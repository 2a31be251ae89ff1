// The request handling of the firmware file server: one HTTP/1.0 request per
// connection, the files of the served folder as static content, and the progress of
// each download reported per client address. The pieces it is made of sit beside
// it: request_parser.h, connection.h, served_file.h, download_tracker.h.
//
// Threading: one MySimpleHTTPRequestHandler (and one Connection) per accepted
// connection, used only on that connection's own request thread. Handlers share
// nothing but the bus; their "HTTP Progress" and "Server Status" sends run on the
// request thread, so receivers are entered from several request threads at once.
#pragma once

#include "core/base/signal_bus.h"
#include "core/fileserver/connection.h"
#include "core/fileserver/download_tracker.h"
#include "core/fileserver/request_parser.h"
#include "core/fileserver/served_file.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The Server header of every response.
inline constexpr const char* http_server_version = "QuorvelUpdater/0.0.5";
// Most bytes handed to the connection by one send of the body (as nginx's
// sendfile_max_chunk): large sends keep the receiving panel's work per byte low.
inline constexpr std::size_t http_copy_chunk = 128 * http_copy_block;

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
