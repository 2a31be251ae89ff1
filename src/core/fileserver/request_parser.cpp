#include "core/fileserver/request_parser.h"

#include "core/base/utf8_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace qv {

namespace {

bool is_space(unsigned char c) {
    // The blanks that separate the words of a request line.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1c && c <= 0x1f);
}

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
    return std::string{'\\', 'x', digits[c >> 4], digits[c & 15]};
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
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        if (comp.empty() || comp == ".") {
        } else if (comp == "..") {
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

std::filesystem::path from_utf8(std::string_view s) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::tm broken_down(std::int64_t t, bool local) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm out{};
#ifdef _WIN32
    if (local) localtime_s(&out, &tt);
    else gmtime_s(&out, &tt);
#else
    if (local) localtime_r(&tt, &out);
    else gmtime_r(&tt, &out);
#endif
    return out;
}

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string repr_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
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

std::string BufferLineSource::readline(std::size_t limit) {
    std::size_t n = std::min(limit, bytes_.size());
    const std::size_t lf = bytes_.substr(0, n).find('\n');
    if (lf != std::string_view::npos) n = lf + 1;
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return out;
}

std::string HTTPRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return {};
}

HTTPRequest read_request(LineSource& in) {
    HTTPRequest req;
    const std::string raw = in.readline(http_max_line + 1);
    if (raw.size() > http_max_line) {
        req.request_version.clear();
        req.error_code = 414;
        return req;
    }
    if (raw.empty()) {
        req.no_request = true;
        return req;
    }
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    req.requestline = line;
    const auto words = split_words(line);

    if (words.size() >= 3) {
        const std::string& version = words.back();
        bool ok = version.rfind("HTTP/", 0) == 0;
        int major = 0;
        std::string base;
        if (ok) {
            base = version.substr(5);
            const auto dot = base.find('.');
            ok = dot != std::string::npos && base.find('.', dot + 1) == std::string::npos;
            if (ok) {
                const std::string a = base.substr(0, dot);
                const std::string b = base.substr(dot + 1);
                auto digits = [](const std::string& s) {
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
    if (words.size() == 2 && req.command != "GET") {
        req.error_code = 400;
        req.error_message = "Bad HTTP/0.9 request type (" + repr_text(req.command) + ")";
        return req;
    }
    // A path starting with "//" reads to clients as a host name; one "/" keeps the
    // 301 answer's Location on this server.
    if (req.path.rfind("//", 0) == 0) {
        const auto first = req.path.find_first_not_of('/');
        req.path.erase(0, (first == std::string::npos ? req.path.size() : first) - 1);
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
        if (++count > http_max_headers) {
            req.error_code = 431;
            req.error_message = "Too many headers";
            req.error_explain = "got more than 100 headers";
            return req;
        }
        if (h == "\r\n" || h == "\n" || h.empty()) break;
        std::string text = h;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            // A folded line continues the header before it; a blank one adds nothing.
            const auto first = text.find_first_not_of(" \t");
            if (!req.headers.empty() && first != std::string::npos) {
                std::string& value = req.headers.back().second;
                value += ' ';
                value.append(text, first);
            }
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string value = text.substr(colon + 1);
        const auto b = value.find_first_not_of(" \t");
        const auto e = value.find_last_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        req.headers.emplace_back(text.substr(0, colon), std::move(value));
    }
    return req;
}

std::optional<TranslatedPath> translate_path(std::string_view request_path, const std::filesystem::path& root) {
    std::string_view p = request_path;
    p = p.substr(0, p.find('?'));
    p = p.substr(0, p.find('#'));
    TranslatedPath out;
    {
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
        if (i + 2 >= p.size()) return std::nullopt;
        const int hi = hex_value(p[i + 1]);
        const int lo = hex_value(p[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos || !valid_utf8(decoded)) return std::nullopt;

    out.path = root;
    for (const auto& word : normalised_components(decoded)) {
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
    // The extension's own UTF-8 bytes: .string() would read it in the ANSI code page on Windows.
    const std::u8string ext8 = file.extension().u8string();
    std::string ext(ext8.begin(), ext8.end());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string http_date(std::int64_t unix_seconds) {
    const std::tm t = broken_down(unix_seconds, false);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[t.tm_wday % 7], t.tm_mday,
                  month_names[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string log_date_time_string(std::int64_t unix_seconds) {
    const std::tm t = broken_down(unix_seconds, true);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%s/%04d %02d:%02d:%02d", t.tm_mday, month_names[t.tm_mon % 12],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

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

}  // namespace qv
