#include "core/fileserver/http_request_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace qv {

namespace {

// Meant for text between tags: quotes pass unchanged, so the result does not fit inside an
// attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

struct Status {
    const char* phrase;
    const char* explain;
};

Status status_of(int code) {
    switch (code) {
        case 200: return {"OK", "Request fulfilled, document follows"};
        case 301: return {"Moved Permanently", "Object moved permanently -- see URI list"};
        case 400: return {"Bad Request", "Bad request syntax or unsupported method"};
        case 404: return {"Not Found", "Nothing matches the given URI"};
        case 408: return {"Request Timeout", "Request timed out; try again later"};
        case 414: return {"Request-URI Too Long", "URI is too long"};
        case 431:
            return {"Request Header Fields Too Large",
                    "The server is unwilling to process the request because its header fields are too large"};
        case 501: return {"Not Implemented", "Server does not support this operation"};
        case 505: return {"HTTP Version Not Supported", "Cannot fulfill request"};
        // Empty strings, not null pointers, as callers build std::string from both fields.
        default: return {"", ""};
    }
}

// Compares part by part, so /srv/kit2 is not inside /srv/kit although the text starts the same. It
// looks at names only: both paths must have their links resolved first. The root itself counts as
// inside.
bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // the empty last element of a root ending in a separator
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MySimpleHTTPRequestHandler::MySimpleHTTPRequestHandler(SignalBus& bus, Connection& connection,
                                                       std::filesystem::path directory)
    : bus_(bus), connection_(connection), directory_(std::move(directory)) {
    std::error_code ec;
    // send_head() compares resolved paths with this one, so the root must have its links resolved
    // as well. If that fails the folder is used as given.
    root_ = std::filesystem::canonical(directory_, ec);
    if (ec) root_ = directory_;
}

void MySimpleHTTPRequestHandler::log_message(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over a long message needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string message;
    // The returned length leaves out the terminating zero, so a message of 512 characters no
    // longer fits the small buffer.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // One extra character makes room for the terminating zero and is cut off again afterwards.
        message.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    const std::string line =
        connection_.client_ip() + " - - [" + log_date_time_string(now_seconds()) + "] " + escape_for_log(message);
    bus_.send(sig::server_status, {{"data", TextMap{{"log", line}}}});
}

void MySimpleHTTPRequestHandler::log_request(int code) {
    // Escaped before the format: a NUL byte the client sent would end a "%s" there,
    // and the line would show less than came.
    log_message("\"%s\" %d -", escape_for_log(request_.requestline).c_str(), code);
}

// Starts the head in head_, which is sent by end_headers(); headers are added in between. The
// request is logged even if the write then fails.
void MySimpleHTTPRequestHandler::send_response(int code, std::string message) {
    log_request(code);
    if (message.empty()) message = status_of(code).phrase;
    head_ += "HTTP/1.0 " + std::to_string(code) + " " + message + "\r\n";
    send_header("Server", http_server_version);
    send_header("Date", http_date(now_seconds()));
}

// The value goes out as given and must hold no line break. A Location value comes from one word of
// the request line, and split_words() leaves no CR or LF in a word.
void MySimpleHTTPRequestHandler::send_header(std::string_view keyword, std::string_view value) {
    head_.append(keyword).append(": ").append(value).append("\r\n");
}

void MySimpleHTTPRequestHandler::end_headers() {
    head_ += "\r\n";
    // The whole head goes out in one call, and head_ is emptied for the next one.
    connection_.write_all(head_.data(), head_.size());
    head_.clear();
}

void MySimpleHTTPRequestHandler::send_error(int code, std::string message, std::string explain) {
    const Status st = status_of(code);
    if (message.empty()) message = st.phrase;
    if (explain.empty()) explain = st.explain;
    log_message("code %d, message %s", code, message.c_str());
    // Who was refused what: an update waiting on this client's download of that
    // path ends on it rather than on the panel's silence.
    if (!request_.path.empty())
        bus_.send(sig::server_status, {{"data", TextMap{{"client", connection_.client_ip()},
                                                        {"path", request_.path},
                                                        {"code", std::to_string(code)},
                                                        {"reason", message}}}});
    send_response(code, message);
    send_header("Connection", "close");
    const std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                             "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
                             "<p>Error code: " + std::to_string(code) + "</p>\n<p>Message: " +
                             html_escape(message) + ".</p>\n<p>Error code explanation: " + std::to_string(code) +
                             " - " + html_escape(explain) + ".</p>\n</body>\n</html>\n";
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
    end_headers();
    if (request_.command != "HEAD") connection_.write_all(body.data(), body.size());
    drain_ = true;
}

std::unique_ptr<ServedFile> MySimpleHTTPRequestHandler::send_head() {
    namespace fs = std::filesystem;
    const auto translated = translate_path(request_.path, root_);
    if (!translated) {
        send_error(400, "Bad request path");
        return nullptr;
    }
    std::error_code ec;
    fs::path path = fs::canonical(translated->path, ec);
    // A name that leads out of the folder through a link is answered as missing.
    if (ec || !inside(root_, path)) {
        send_error(404, "File not found");
        return nullptr;
    }
    if (fs::is_directory(path, ec)) {
        const std::string& raw = request_.path;
        const std::size_t cut = raw.find_first_of("?#");
        const std::string raw_path = raw.substr(0, cut);
        if (raw_path.empty() || raw_path.back() != '/') {
            std::string query;
            std::string fragment;
            if (cut != std::string::npos) {
                const std::size_t hash = raw.find('#');
                if (raw[cut] == '?') query = raw.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
                if (hash != std::string::npos) fragment = raw.substr(hash + 1);
            }
            send_response(301);
            send_header("Location", raw_path + "/" + (query.empty() ? "" : "?" + query) +
                                        (fragment.empty() ? "" : "#" + fragment));
            send_header("Content-Length", "0");
            end_headers();
            return nullptr;
        }
        bool found = false;
        for (const char8_t* index : {u8"index.html", u8"index.htm"}) {
            fs::path candidate = fs::canonical(path / index, ec);
            if (!ec && inside(root_, candidate) && fs::is_regular_file(candidate, ec)) {
                path = candidate;
                found = true;
                break;
            }
        }
        if (!found) {
            // The folder holds the user's files, not a web site: no listing.
            send_error(404, "File not found");
            return nullptr;
        }
    } else if (translated->trailing_slash) {
        send_error(404, "File not found");
        return nullptr;
    }
    auto file = ServedFile::open(path);
    if (!file) {
        send_error(404, "File not found");
        return nullptr;
    }
    send_response(200);
    send_header("Content-type", guess_type(path));
    send_header("Content-Length", std::to_string(file->size()));
    send_header("Last-Modified", http_date(file->modified()));
    end_headers();
    return file;
}

void MySimpleHTTPRequestHandler::do_GET() {
    if (auto file = send_head()) copyfile(*file, connection_);
}

// Sends the same head as GET and drops the opened file unread.
void MySimpleHTTPRequestHandler::do_HEAD() {
    send_head();
}

void MySimpleHTTPRequestHandler::copyfile(ServedFile& source, Connection& outputfile) {
    // The body is the size announced in Content-Length: a file that grows while it
    // is sent never adds bytes the client does not expect. Every 16384 bytes that
    // the connection has taken are one tracker step, however the sends cut them.
    const std::uint64_t total = source.size();
    // Shared, as the callback below may still need it on another thread after this function has
    // returned.
    auto tracker = std::make_shared<HTTPDownloadTracker>(bus_, total, outputfile.client_ip());
    std::uint64_t left = total;
    std::uint64_t in_block = 0;  // bytes taken that do not fill a block yet
    while (left > 0) {
        const std::size_t n =
            source.send_some(outputfile, static_cast<std::size_t>(std::min<std::uint64_t>(left, http_copy_chunk)));
        if (n == 0) break;  // the file shrank: the short body tells the client
        left -= n;
        in_block += n;
        // If 40000 bytes have gathered, two steps take 32768 and 7232 stay for the next round.
        for (; in_block >= http_copy_block; in_block -= http_copy_block) tracker->handle();
    }
    if (in_block > 0) tracker->handle(in_block);  // the last, shorter block, by its own length
    // The kit counts as delivered only when the client, having taken every byte,
    // closes its end cleanly: bytes that sit in socket buffers of a panel that gave
    // up are not a delivered kit.
    if (left == 0)
        outputfile.await_client_close([tracker](bool clean) {
            // An empty file arrives here without any step counted, so 100% is the first figure
            // shown for it.
            if (clean) tracker->complete();
        });
}

// Serves the one request of this connection and closes it. Timeouts end here; other socket errors
// go on to the caller, and the socket is then closed by the Connection's destructor.
void MySimpleHTTPRequestHandler::handle() {
    try {
        request_ = read_request(connection_);
        if (request_.no_request) {
            // Nothing was asked, so nothing is answered or logged.
            connection_.finish(false);
            return;
        }
        if (request_.error_code != 0) {
            send_error(request_.error_code, request_.error_message, request_.error_explain);
        } else if (request_.command == "GET") {
            do_GET();
        } else if (request_.command == "HEAD") {
            do_HEAD();
        } else {
            send_error(501, "Unsupported method (" + repr_text(request_.command) + ")");
        }
    } catch (const boost::system::system_error& e) {
        // Only a timeout is handled, and without an answer, as the client has stopped reading or
        // sending or the head may already be out.
        if (e.code() != boost::asio::error::timed_out) throw;
        log_message("Request timed out: %s", "timed out");
        connection_.finish(false);
        return;
    }
    connection_.finish(drain_);
}

}  // namespace qv
