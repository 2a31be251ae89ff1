// The reading of the file server's requests and the texts its answers and log lines
// are made of: request lines and headers with their limits, the mapping of a request
// path into the served folder, media types, dates, and the escaping of what a client
// sent before it reaches a reason or a log line. It needs nothing but the UTF-8
// checks, so the fuzz target compiles it on its own.
//
// Threading: pure functions, any thread; a LineSource is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Longest request line or header line, and most header lines, that a request may have.
inline constexpr std::size_t http_max_line = 65536;
inline constexpr std::size_t http_max_headers = 100;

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

// A quoted form of a text, as the error reasons show what the client sent: control
// characters and bytes outside ASCII escaped, so a reason never breaks a header line.
std::string repr_text(std::string_view text);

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

}  // namespace qv
