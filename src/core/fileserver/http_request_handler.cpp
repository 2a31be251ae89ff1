/*
 * Serves files of one folder over HTTP, one request to a connection. The handler parses the
 * request, maps its path into the folder, sends a head and then the body, while a tracker reports
 * progress on the signal bus. Connection turns asynchronous socket calls into blocking ones with a
 * time limit. After a full body the socket is handed to the ClosingWatch thread where the platform
 * allows it, and the download counts as complete only once the client has closed cleanly. Log
 * lines go out on the bus as well.
 */
#include "core/fileserver/http_request_handler.h"

#include "core/base/utf8_text.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace qv {

namespace {

bool is_space(unsigned char c) {
    // The blanks that separate the words of a request line.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1c && c <= 0x1f);
}

// Runs of blanks separate words and never yield empty ones, so a line made only of blanks gives an
// empty list, which read_request() answers with 400.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

std::string hex_escape(unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    // The high four bits come first: 0x1f gives digits[1] and digits[15], written \x1f.
    return std::string{'\\', 'x', digits[c >> 4], digits[c & 15]};
}

// A quoted form of a text, as the error reasons show what the client sent: control
// characters and bytes outside ASCII escaped, so a reason never breaks a header line.
std::string repr_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double one. With both
    // kinds present the outer quotes are single and the inner single ones get a backslash.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(quote)) out += std::string{'\\', quote};
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) out += hex_escape(c);
        else out += static_cast<char>(c);
    }
    out += quote;
    return out;
}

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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// posixpath.normpath of an absolute or relative path made of '/'-separated parts.
std::vector<std::string> normalised_components(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound is inclusive so that i may equal the size after a final slash; that gives an empty
    // part, which is dropped, and the next i ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        if (comp.empty() || comp == ".") {
        } else if (comp == "..") {
            // A ".." removes the part before it, so "/a/./b//../c" becomes a, c. At the top of an
            // absolute path it is dropped, while a relative path keeps it for the caller to deal
            // with.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.emplace_back(comp);
        } else {
            parts.emplace_back(comp);
        }
        i = j + 1;
    }
    return parts;
}

// Any "X:" start, as Windows path parsers differ on which X make a drive.
bool has_drive(std::string_view word) { return word.size() >= 2 && word[1] == ':'; }

// Expects valid UTF-8; translate_path() checks the whole decoded path before it gets here.
std::filesystem::path from_utf8(std::string_view s) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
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

std::tm broken_down(std::int64_t t, bool local) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm out{};
#ifdef _WIN32
    // These variants fill the caller's struct, not a shared static one, so request threads can
    // convert times at once. The Windows functions take their arguments in the opposite order to
    // the POSIX ones.
    if (local) localtime_s(&out, &tt);
    else gmtime_s(&out, &tt);
#else
    if (local) localtime_r(&tt, &out);
    else gmtime_r(&tt, &out);
#endif
    return out;
}

// Fixed English names, indexed by tm_mon, keep dates the same under any locale, as the HTTP date
// format requires.
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because tm_wday counts from there.
const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Follows the same contract as Connection::readline(): at most limit bytes, the line feed
// included, and an empty string at the end of the data.
std::string BufferLineSource::readline(std::size_t limit) {
    std::size_t n = std::min(limit, bytes_.size());
    const std::size_t lf = bytes_.substr(0, n).find('\n');
    if (lf != std::string_view::npos) n = lf + 1;
    // The line is copied out before the view moves past it.
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return out;
}

// Names match without regard to case, and the first of several equal headers wins. A missing
// header and one with an empty value both give an empty string.
std::string HTTPRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // The sizes must agree first, since std::equal is given no end for name and would read
        // past it.
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return {};
}

// Reports bad input through the returned fields and leaves the answering to the caller, who must
// look at no_request, then error_code, before using command or path. Errors of the connection
// itself come out as exceptions from readline().
HTTPRequest read_request(LineSource& in) {
    HTTPRequest req;
    // One byte more than allowed is asked for, so a line of just the permitted length can be told
    // from a longer one. The line end counts towards the length.
    const std::string raw = in.readline(http_max_line + 1);
    if (raw.size() > http_max_line) {
        req.request_version.clear();
        req.error_code = 414;
        return req;
    }
    // The stream ended before a single byte came, so there is nobody to answer; a blank line would
    // still hold its line end.
    if (raw.empty()) {
        req.no_request = true;
        return req;
    }
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    req.requestline = line;
    const auto words = split_words(line);

    // The last word is checked as a version before the words are counted. Four words with a bad
    // version thus get the version message, and four with a good one get the syntax message below.
    if (words.size() >= 3) {
        const std::string& version = words.back();
        bool ok = version.rfind("HTTP/", 0) == 0;
        int major = 0;
        std::string base;
        if (ok) {
            base = version.substr(5);
            const auto dot = base.find('.');
            // Exactly one dot is accepted: "HTTP/1.1" leaves "1.1", which splits into "1" and "1",
            // while "1" and "1.1.1" are refused.
            ok = dot != std::string::npos && base.find('.', dot + 1) == std::string::npos;
            if (ok) {
                const std::string a = base.substr(0, dot);
                const std::string b = base.substr(dot + 1);
                auto digits = [](const std::string& s) {
                    // The length limit keeps std::stoll from overflowing; the cap of 1000 then
                    // makes the value fit an int.
                    return !s.empty() && s.size() <= 10 &&
                           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
                };
                ok = digits(a) && digits(b);
                if (ok) {
                    major = static_cast<int>(std::min(std::stoll(a), 1000LL));  // at most 10 digits
                }
            }
        }
        if (!ok) {
            req.error_code = 400;
            req.error_message = "Bad request version (" + repr_text(version) + ")";
            return req;
        }
        // Only the major number decides, so HTTP/1.9 goes on and HTTP/2.0 gets 505.
        if (major >= 2) {
            req.error_code = 505;
            req.error_message = "Invalid HTTP version (" + escape_for_log(base) + ")";
            return req;
        }
        req.request_version = version;
    }
    if (words.size() < 2 || words.size() > 3) {
        req.error_code = 400;
        req.error_message = "Bad request syntax (" + repr_text(line) + ")";
        return req;
    }
    req.command = words[0];
    req.path = words[1];
    // A line of two words names no version, which is the HTTP/0.9 form, and that knows only GET.
    if (words.size() == 2 && req.command != "GET") {
        req.error_code = 400;
        req.error_message = "Bad HTTP/0.9 request type (" + repr_text(req.command) + ")";
        return req;
    }
    // A path starting with "//" reads to clients as a host name; one "/" keeps the
    // 301 answer's Location on this server.
    if (req.path.rfind("//", 0) == 0) {
        const auto first = req.path.find_first_not_of('/');
        // "//host/x" becomes "/host/x", and a path of slashes alone becomes "/".
        req.path = "/" + (first == std::string::npos ? std::string() : req.path.substr(first));
    }

    std::size_t count = 0;
    for (;;) {
        const std::string h = in.readline(http_max_line + 1);
        if (h.size() > http_max_line) {
            req.error_code = 431;
            req.error_message = "Line too long";
            req.error_explain = "got more than 65536 bytes when reading header line";
            return req;
        }
        // Lines are counted, not stored headers, so folded lines and lines without a colon use up
        // the limit too.
        if (++count > http_max_headers) {
            req.error_code = 431;
            req.error_message = "Too many headers";
            req.error_explain = "got more than 100 headers";
            return req;
        }
        // An empty string means that the client ended its side; the headers read so far are then
        // taken as all there are.
        if (h == "\r\n" || h == "\n" || h.empty()) break;
        std::string text = h;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            // A folded line continues the header before it; a blank one adds nothing.
            const auto first = text.find_first_not_of(" \t");
            // "X: a" followed by "  b" gives the value "a b". A folded line with no header before
            // it is dropped.
            if (!req.headers.empty() && first != std::string::npos) req.headers.back().second += " " + text.substr(first);
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string value = text.substr(colon + 1);
        const auto b = value.find_first_not_of(" \t");
        const auto e = value.find_last_not_of(" \t");
        // When a first non-blank exists a last one does too, so e needs no check of its own.
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        // Order and duplicates are kept, and header() relies on the order to pick the first.
        req.headers.emplace_back(text.substr(0, colon), std::move(value));
    }
    return req;
}

// Works on names alone and touches no disk: the result need not exist and may pass through links,
// which send_head() resolves and checks against the root. An empty result means a malformed path,
// answered with 400.
std::optional<TranslatedPath> translate_path(std::string_view request_path, const std::filesystem::path& root) {
    std::string_view p = request_path;
    // The query and fragment are cut before decoding, so an escaped %3F or %23 stays part of the
    // file name.
    p = p.substr(0, p.find('?'));
    p = p.substr(0, p.find('#'));
    TranslatedPath out;
    {
        // The slash must be noted here because splitting into parts loses it: "/a.txt/" and
        // "/a.txt" give the same path, and send_head() needs the flag to refuse the first.
        std::string_view trimmed = p;
        while (!trimmed.empty() && is_space(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
        out.trailing_slash = !trimmed.empty() && trimmed.back() == '/';
    }
    std::string decoded;
    decoded.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            decoded += p[i];
            continue;
        }
        // Two characters must follow the percent sign: "%41" passes with i = 0 and size 3, "%4"
        // does not.
        if (i + 2 >= p.size()) return std::nullopt;
        const int hi = hex_value(p[i + 1]);
        const int lo = hex_value(p[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2e" gives 2 * 16 + 14 = 46, a dot. Decoding runs once, so "%252e" ends as the text
        // "%2e".
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked on the decoded bytes, as a NUL or a broken UTF-8 sequence can be written in escapes
    // and shows only now.
    if (decoded.find('\0') != std::string::npos || !valid_utf8(decoded)) return std::nullopt;

    out.path = root;
    for (const auto& word : normalised_components(decoded)) {
        // Such words are left out and the rest of the path is still used. On Windows a backslash
        // would split a word into further parts, and a word with a drive could make the append
        // below replace the root. Because decoding came first, "%2e%2e" is treated as ".." here.
        if (word == "." || word == ".." || word.find('\\') != std::string::npos || has_drive(word)) continue;
        out.path /= from_utf8(word);
    }
    return out;
}

std::string guess_type(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},         {".txt", "text/plain"},
        {".css", "text/css"},          {".js", "text/javascript"},    {".json", "application/json"},
        {".xml", "text/xml"},          {".csv", "text/csv"},          {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".bmp", "image/bmp"},         {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},       {".pdf", "application/pdf"},   {".zip", "application/zip"},
        {".gz", "application/gzip"},   {".tgz", "application/gzip"},  {".tar", "application/x-tar"},
        {".bz2", "application/x-bzip2"}, {".xz", "application/x-xz"}, {".7z", "application/x-7z-compressed"},
        {".bin", "application/octet-stream"}, {".exe", "application/octet-stream"},
        {".mp3", "audio/mpeg"},        {".wav", "audio/x-wav"},       {".mp4", "video/mp4"},
        {".webm", "video/webm"},       {".woff", "font/woff"},        {".woff2", "font/woff2"},
    };
    // Only the last extension counts, in any letter case: "kit.tar.gz" is looked up as ".gz". A
    // name without one gives an empty string, which is not in the table and falls back to
    // application/octet-stream.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// In GMT, as HTTP headers need: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t unix_seconds) {
    const std::tm t = broken_down(unix_seconds, false);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[t.tm_wday % 7], t.tm_mday,
                  month_names[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Unlike http_date() this uses the local time zone, for people reading the log.
std::string log_date_time_string(std::int64_t unix_seconds) {
    const std::tm t = broken_down(unix_seconds, true);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%s/%04d %02d:%02d:%02d", t.tm_mday, month_names[t.tm_mon % 12],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Keeps one log message on one line while leaving readable UTF-8 as it is. Control bytes become
// escapes, so a line feed comes out as \x0a and a lone 0xff as \xff.
std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += hex_escape(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t len = utf8_sequence_length(text.substr(i))) {
            // A sequence that starts at 0x80 or above has at least two bytes, so seq[1] exists.
            // U+0085, stored as C2 85, is escaped, while C2 A0, the no-break space, is kept.
            const std::string_view seq = text.substr(i, len);
            // The C1 controls and the line and paragraph separators would break the
            // line as a line feed does; the rest of the text is kept as it came.
            const bool breaks_line = (len == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) ||
                                     seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9";
            if (breaks_line) {
                for (unsigned char b : seq) out += hex_escape(b);
            } else {
                out += seq;
            }
            i += len;
        } else {
            out += hex_escape(c);  // not UTF-8: shown byte by byte
            ++i;
        }
    }
    return out;
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
                       std::chrono::milliseconds timeout, std::string received, bool ended)
    : io_(std::move(io)), socket_(std::move(socket)), timeout_(timeout), received_(std::move(received)),
      at_end_(ended) {
    // The client may already be gone. The error code form keeps the constructor from throwing, and
    // the address members then stay as they were initialised.
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        client_ip_ = peer.address().to_string();
        client_port_ = peer.port();
    }
}

// Closing with an error code cannot throw. After a hand-over to the watch, or an earlier close,
// there is nothing left to close.
Connection::~Connection() {
    boost::system::error_code ec;
    socket_.close(ec);
}

// Runs one asynchronous operation to its end on the calling thread. The operation is started by
// start, and io_ is then run until it completes or timeout_ passes. No other thread may run io_
// and no other lasting work may sit in it, because the run() after a cancel returns only when the
// context is out of work. An end of stream gives 0, a timeout and other errors throw.
template <class Start>
std::size_t Connection::run_with_timeout(Start start) {
    // would_block serves as the mark for "not finished yet"; the handler overwrites it.
    boost::system::error_code result = boost::asio::error::would_block;
    std::size_t count = 0;
    start([&](const boost::system::error_code& ec, std::size_t n) {
        result = ec;
        count = n;
    });
    // A context that ran out of work in an earlier call stays stopped, and would run nothing
    // without this.
    io_->restart();
    io_->run_for(timeout_);
    if (result == boost::asio::error::would_block) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        io_->restart();
        // The cancelled operation must still deliver its handler before this function is left,
        // since the handler writes to result and count on this stack frame.
        io_->run();
        throw boost::system::system_error(boost::asio::error::timed_out);
    }
    if (result == boost::asio::error::eof) return 0;
    if (result) throw boost::system::system_error(result);
    return count;
}

// Hands out the bytes that came with the connection before it reads the socket. Returns 0 at the
// end of the stream; a timeout or a socket error throws.
std::size_t Connection::read_some(char* data, std::size_t size) {
    if (received_pos_ < received_.size()) {
        const std::size_t n = std::min(size, received_.size() - received_pos_);
        std::memcpy(data, received_.data() + received_pos_, n);
        received_pos_ += n;
        return n;
    }
    // Once the client has closed its sending side nothing more can come, and another
    // read would wait for a readiness event that never arrives: the end stays the end.
    if (at_end_) return 0;
    const std::size_t n = run_with_timeout([&](auto handler) {
        socket_.async_read_some(boost::asio::buffer(data, size), handler);
    });
    // A read into a buffer of size 0 also gives 0 and must not be taken for the end.
    if (n == 0 && size > 0) at_end_ = true;
    return n;
}

void Connection::write_all(const char* data, std::size_t size) {
    // The time limit is on progress, not on the whole write: a large write is cut
    // into pieces that each must be taken in time.
    while (size > 0) {
        // With pieces of 1 MiB a write of 2.5 MiB becomes three, of 1, 1 and 0.5 MiB, each with
        // the full timeout_ for itself.
        const std::size_t piece = std::min<std::size_t>(size, 1 << 20);
        run_with_timeout([&](auto handler) {
            boost::asio::async_write(socket_, boost::asio::buffer(data, piece), handler);
        });
        data += piece;
        size -= piece;
    }
}

// Reads through the buffer in_, where in_pos_ to in_end_ is what has arrived but not been used;
// bytes after the line feed wait there for the next call. The result lacks a line feed when the
// limit or the end of the stream came first, and is empty when nothing was left.
std::string Connection::readline(std::size_t limit) {
    std::string out;
    while (out.size() < limit) {
        if (in_pos_ == in_end_) {
            in_pos_ = 0;
            in_end_ = read_some(in_.data(), in_.size());
            if (in_end_ == 0) break;
        }
        // Bounded by the room left, so the search for a line feed cannot run past the limit.
        const std::size_t want = std::min(in_end_ - in_pos_, limit - out.size());
        const char* begin = in_.data() + in_pos_;
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', want));
        const std::size_t n = lf ? static_cast<std::size_t>(lf - begin) + 1 : want;
        out.append(begin, n);
        in_pos_ += n;
        if (lf) break;
    }
    return out;
}

namespace {
// What a client may still send once its answer has ended: a little is dropped, a
// stream of it is no clean end.
constexpr std::size_t closing_drain_limit = 1u << 20;
}  // namespace

// Calls done with true only when the client closed its side in good order. That may happen before
// this returns, on this thread, or later on the ClosingWatch thread, so done must own all it uses
// and must not refer to this Connection.
void Connection::await_client_close(std::function<void(bool)> done) {
    boost::system::error_code ec;
    // Ends the sending side only: the client sees that the answer is over, and its own close can
    // still be read.
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        done(false);
        return;
    }
    // The client's end may already have come with the request.
    if (at_end_ && received_pos_ >= received_.size()) {
        socket_.close(ec);
        done(true);
        return;
    }
    if (sockets_can_change_hands()) {
        // release() gives up ownership: from here the native handle belongs to the watch, and
        // socket_ is closed as far as this object knows, which makes a later finish() do nothing
        // to it.
        const auto native = socket_.release(ec);
        if (!ec) {
            ClosingWatch::process().watch(native, timeout_, std::move(done));
            return;
        }
    }
    // Without a hand-over the request thread itself waits for the client's end.
    const bool clean = read_to_end();
    socket_.close(ec);
    done(clean);
}

// Discards what arrives and says whether the stream ended by itself. Reaching the drain limit, a
// timeout or a reset all give false. It overwrites in_ without regard to in_pos_, so no readline()
// may follow.
bool Connection::read_to_end() {
    std::size_t total = 0;
    try {
        while (total < closing_drain_limit) {
            const std::size_t n = read_some(in_.data(), in_.size());
            if (n == 0) return true;
            total += n;
        }
    } catch (const boost::system::system_error&) {
    }
    return false;
}

// Whether a socket can be released from one io_context and assigned to another depends on the
// operating system; older Windows versions cannot do it. One probe socket is tried on the first
// call, and the static keeps the answer for the process.
bool sockets_can_change_hands() {
    static const bool can = [] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.open(boost::asio::ip::tcp::v4(), ec);
        if (ec) return false;
        const auto native = probe.release(ec);
        if (ec) return false;
        boost::asio::ip::tcp::socket again(io);
        again.assign(boost::asio::ip::tcp::v4(), native, ec);
        return !ec;
    }();
    return can;
}

// ---- ClosingWatch ----

struct ClosingWatch::Watched {
    // Both pending handlers hold this object by shared_ptr, so the socket, timer and buffer live
    // until the last of them has run.
    explicit Watched(boost::asio::io_context& io) : socket(io), timer(io) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds timeout{};
    std::function<void(bool)> done;
    std::array<char, 8192> buffer{};
    std::size_t total = 0;
    // Set before the read is cancelled: a read that had already finished with data then still ends
    // the watch and is not followed by another.
    bool timed_out = false;
};

// Built on first use and shared by all connections of the process.
ClosingWatch& ClosingWatch::process() {
    static ClosingWatch watch;
    return watch;
}

// The work guard keeps io_.run() from returning while no socket is being watched.
ClosingWatch::ClosingWatch() : work_(io_.get_executor()) {}

// stop() makes the thread leave without waiting for sockets still open, whose done functions are
// then not called. Use join_all() first when their outcome matters.
ClosingWatch::~ClosingWatch() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

// Takes over the native handle, which the caller must no longer use or close. done runs on the
// watch thread.
void ClosingWatch::watch(boost::asio::ip::tcp::socket::native_handle_type socket, std::chrono::milliseconds timeout,
                         std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the work is posted, so a join_all() that follows this call waits for the
        // socket even if the thread has not looked at it yet.
        ++watched_;
        // The thread starts with the first socket. The check is made under the lock so that two
        // callers cannot both start one.
        if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    }
    // The socket joins the watch's io_context on the watch's own thread.
    boost::asio::post(io_, [this, socket, timeout, done = std::move(done)]() mutable {
        auto w = std::make_shared<Watched>(io_);
        w->timeout = timeout;
        w->done = std::move(done);
        boost::system::error_code ec;
        w->socket.assign(boost::asio::ip::tcp::v4(), socket, ec);
        // After a failed assign no object owns the handle, so it is closed directly; end() then
        // reports the failure and lowers the count.
        if (ec) {
#ifdef _WIN32
            ::closesocket(socket);
#else
            ::close(socket);
#endif
            end(w, false);
            return;
        }
        read_more(w);
    });
}

// Keeps one read and one timer pending; whichever finishes first cancels the other. The read
// handler alone decides what comes next: end the watch or call this again.
void ClosingWatch::read_more(const std::shared_ptr<Watched>& w) {
    // The time limit counts from the client's last byte, as on a request thread.
    w->timer.expires_after(w->timeout);
    w->timer.async_wait([w](const boost::system::error_code& ec) {
        // An error here means that the read finished first and cancelled the wait.
        if (ec) return;
        w->timed_out = true;
        boost::system::error_code ignored;
        w->socket.cancel(ignored);
    });
    w->socket.async_read_some(boost::asio::buffer(w->buffer),
                              [this, w](const boost::system::error_code& ec, std::size_t n) {
                                  w->timer.cancel();
                                  // Checked before timed_out, so a clean end that arrives together
                                  // with the timeout still counts as clean.
                                  if (ec == boost::asio::error::eof) return end(w, true);
                                  if (ec || w->timed_out) return end(w, false);
                                  w->total += n;
                                  if (w->total >= closing_drain_limit) return end(w, false);
                                  read_more(w);
                              });
}

// Last step for a watched socket, on the watch thread. The socket is closed and done has returned
// before the count goes down, so join_all() returns only after the results are reported.
void ClosingWatch::end(const std::shared_ptr<Watched>& w, bool clean) {
    boost::system::error_code ignored;
    w->socket.close(ignored);
    // An exception leaving this handler would pass through io_.run() and end the process, as
    // nothing on that thread catches it.
    try {
        if (w->done) w->done(clean);
    } catch (const std::exception& e) {
        std::cerr << "Error at the end of a download: " << e.what() << std::endl;
    }
    // Taken only now, so done runs without the lock and may call watched() or watch().
    std::lock_guard lock(mutex_);
    --watched_;
    ended_.notify_all();
}

// Must not be called from a done function: its own socket is still counted at that time, and the
// wait would never end.
void ClosingWatch::join_all() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return watched_ == 0; });
}

std::size_t ClosingWatch::watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

// Also called after await_client_close(). The socket is closed or handed over by then, so
// shutdown() fails, the drain is skipped and close() has nothing to do.
void Connection::finish(bool drain) {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (drain && !ec) {
        // At most a little time and a megabyte: enough for the rest of an overlong
        // request line or header, never a way to hold the thread.
        const auto saved = timeout_;
        // Closing a socket with unread input can make TCP send a reset, which may destroy the
        // answer before the client has read it; hence the short drain. read_to_end() catches
        // socket errors, so the old timeout is put back after them too.
        timeout_ = std::min(timeout_, std::chrono::milliseconds(1000));
        read_to_end();
        timeout_ = saved;
    }
    socket_.close(ec);
}

// ---- Tracker ----

long long download_percent(std::uint64_t written, std::uint64_t total) {
    // total must not be 0. HTTPDownloadTracker::handle() sees to that by returning first when
    // written equals total.
    const double pct = (static_cast<double>(written) / static_cast<double>(total)) * 100.0;
    const double below = std::floor(pct);
    const double diff = pct - below;  // exact for the magnitudes of a file size
    double r = below;
    // Halves go to the even neighbour: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38.
    if (diff > 0.5 || (diff == 0.5 && std::fmod(below, 2.0) != 0.0)) r = below + 1.0;
    return static_cast<long long>(r);
}

// Keeps a reference to the bus. The tracker can outlive the request inside the callback given to
// await_client_close(), and the bus must outlive it.
HTTPDownloadTracker::HTTPDownloadTracker(SignalBus& bus, std::uint64_t total, std::string ip)
    : totalSize(total), client_ip(std::move(ip)), bus_(bus) {}

void HTTPDownloadTracker::handle(std::uint64_t bytes) {
    if (complete_) return;
    // Capped at the total, so an excess count cannot push the progress past the end.
    sizeWritten = std::min(totalSize, sizeWritten + bytes);
    // All taken by the connection is not yet all received: complete() says that.
    if (sizeWritten == totalSize) return;
    // Rounding may reach 100 early: 996 of 1000 is 99.6, which rounds to 100 and is shown as 99.
    // The figure 100 is left to complete().
    show(std::min(download_percent(sizeWritten, totalSize), 99LL));
}

// Sends the final "100%" and then the closing text, once; later calls to this or handle() do
// nothing. It can run on the ClosingWatch thread, so receivers of the signal may be called there.
void HTTPDownloadTracker::complete() {
    if (complete_) return;
    complete_ = true;
    sizeWritten = totalSize;
    show(100);
    // The explicit std::string matters: std::any matches exact types, and a pair holding a const
    // char* would make a receiver's get() throw.
    bus_.send(sig::http_progress, {{"status", std::make_pair(client_ip, std::string("Transfer Complete"))}});
}

void HTTPDownloadTracker::show(long long percent) {
    // Many steps of a large file round to the same figure; only a change is sent.
    if (percent == lastShownPercent) return;
    lastShownPercent = percent;
    bus_.send(sig::http_progress, {{"status", std::make_pair(client_ip, std::to_string(percent) + "%")}});
}

// ---- Handler ----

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
    log_message("\"%s\" %d -", request_.requestline.c_str(), code);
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

// Sends a complete answer, head and page; an empty message or explain is filled from status_of().
// The message also lands in the status line, so text from the client must go through repr_text()
// or escape_for_log() first.
void MySimpleHTTPRequestHandler::send_error(int code, std::string message, std::string explain) {
    const Status st = status_of(code);
    if (message.empty()) message = st.phrase;
    if (explain.empty()) explain = st.explain;
    log_message("code %d, message %s", code, message.c_str());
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
    // A HEAD answer announces the length of the page but carries none of it.
    if (request_.command != "HEAD") connection_.write_all(body.data(), body.size());
    // The request may not have been read to its end, so finish() is told to drain the rest.
    drain_ = true;
}

// Returns an open file after sending a 200 head, with the body left to the caller. A null result
// means that the answer, an error or a redirect, has already been sent in full.
std::unique_ptr<ServedFile> MySimpleHTTPRequestHandler::send_head() {
    namespace fs = std::filesystem;
    const auto translated = translate_path(request_.path, root_);
    if (!translated) {
        send_error(400, "Bad request path");
        return nullptr;
    }
    std::error_code ec;
    // Resolves links and fails for a path that does not exist, which makes the comparison with
    // root_ meaningful.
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
        // Without the final slash a browser would resolve the relative links of the index page
        // against the parent folder, so it is sent to the right address.
        if (raw_path.empty() || raw_path.back() != '/') {
            std::string query;
            std::string fragment;
            if (cut != std::string::npos) {
                const std::size_t hash = raw.find('#');
                // "/kit?x=1#top" has cut 4 and hash 8, so the query is the 3 characters "x=1" and
                // the Location becomes "/kit/?x=1#top". A '?' after the '#' belongs to the
                // fragment.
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
        for (const char* index : {"index.html", "index.htm"}) {
            // Resolved and checked again, because the index file may itself be a link to a place
            // outside the root.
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
        // A slash after the name of a plain file asks for a folder that is not there.
        send_error(404, "File not found");
        return nullptr;
    }
    auto file = ServedFile::open(path);
    if (!file) {
        send_error(404, "File not found");
        return nullptr;
    }
    // Comes after every check that can fail: once this head is sent, the status can no longer be
    // changed to an error.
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
