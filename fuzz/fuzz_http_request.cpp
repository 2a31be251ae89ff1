// Feeds arbitrary bytes to the request reading and path mapping of the file server
// and checks what must hold for any input: a request is either answered with an
// error or names a path that maps below the served folder, and a log text is one
// line of UTF-8 text without control characters.
#include "core/fileserver/request_parser.h"
#include "core/base/utf8_text.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_mapping(std::string_view request_path) {
    static const std::filesystem::path root = "/srv/kit";
    const auto t = qv::translate_path(request_path, root);
    if (!t) return;
    auto r = root.begin();
    auto p = t->path.begin();
    for (; r != root.end(); ++r, ++p) require(p != t->path.end() && *p == *r);
    for (; p != t->path.end(); ++p) {
        const std::string part = p->string();
        require(!part.empty() && part != "." && part != "..");
        require(part.find('\\') == std::string::npos && part.find('\0') == std::string::npos);
        require(!(part.size() >= 2 && part[1] == ':'));
    }
}

void check_log_text(std::string_view text) {
    const std::string logged = qv::escape_for_log(text);
    require(qv::valid_utf8(logged));
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const auto c = static_cast<unsigned char>(logged[i]);
        require(c >= 0x20 && c != 0x7f);
        // No C1 control (U+0080 to U+009F), no line or paragraph separator.
        if (c == 0xc2) require(static_cast<unsigned char>(logged[i + 1]) >= 0xa0);
    }
    require(logged.find("\xe2\x80\xa8") == std::string::npos && logged.find("\xe2\x80\xa9") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qv::BufferLineSource in(bytes);
    const qv::HTTPRequest req = qv::read_request(in);
    if (req.no_request) {
        require(bytes.empty());
    } else if (req.error_code == 0) {
        require(!req.command.empty() && !req.path.empty());
        require(req.requestline.size() <= qv::http_max_line);
        require(req.headers.size() < qv::http_max_headers);
        check_mapping(req.path);
    } else {
        require(req.error_code >= 400 && req.error_code < 600);
        // The reason goes into the status line: it must not break it.
        for (char c : req.error_message) require(c != '\r' && c != '\n');
    }
    check_mapping(bytes);
    check_log_text(req.requestline);
    (void)qv::guess_type(std::filesystem::path(std::string(bytes.substr(0, 64))));
    return 0;
}
