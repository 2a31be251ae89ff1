#include "core/ssh/panel_console.h"

#include "core/base/utf8_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace qv {

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

// A pattern compiled once and shared by every worker (compiled code is read-only).
// UTF and UCP make "." and the classes work on characters, as in the panel texts'
// own encoding; the dot excludes only a line feed.
class Pattern {
public:
    explicit Pattern(const char* text, uint32_t options = PCRE2_UTF | PCRE2_UCP) {
        pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options, &err, &offset, ctx);
        pcre2_compile_context_free(ctx);
        if (!code_) throw std::logic_error("bad pattern " + std::string(text) + ": " + pcre2_message(err));
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The group of the first (leftmost) match, or no value when nothing matches.
    std::optional<std::string> first_group(const std::string& subject) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        std::optional<std::string> out;
        if (rc >= 2) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            out = ov[2] == PCRE2_UNSET ? std::string() : subject.substr(ov[2], ov[3] - ov[2]);
        } else if (rc >= 0) {
            out = std::string();
        } else if (rc != PCRE2_ERROR_NOMATCH) {
            pcre2_match_data_free(md);
            throw std::runtime_error(pcre2_message(rc));
        }
        pcre2_match_data_free(md);
        return out;
    }

    // The first group of every match, left to right.
    std::vector<std::string> every_group(const std::string& subject) const {
        std::vector<std::string> out;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        PCRE2_SIZE start = 0;
        while (start <= subject.size()) {
            const int rc =
                pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, nullptr);
            if (rc < 2) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            if (ov[2] != PCRE2_UNSET) out.push_back(subject.substr(ov[2], ov[3] - ov[2]));
            start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        }
        pcre2_match_data_free(md);
        return out;
    }

    // Throws when `subject` is not valid UTF-8, naming the first bad byte by its
    // position plus `offset`.
    void require_utf8(const std::string& subject, std::size_t offset = 0) const {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        const PCRE2_SIZE at = pcre2_get_startchar(md);
        pcre2_match_data_free(md);
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", at < subject.size() ? static_cast<unsigned char>(subject[at]) : 0);
            throw std::runtime_error("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                                     std::to_string(offset + at) + ": " + pcre2_message(rc));
        }
    }

private:
    pcre2_code* code_ = nullptr;
};

// A version of three numbers, standing on its own: not part of a longer run of
// dotted numbers such as an IPv4 address ("192.168.1.50") or a four-part version.
const Pattern& firmware_pattern() {
    static const Pattern p(R"((?<![\d.])(v?\d+\.\d+\.\d+)(?!\.?\d))");
    return p;
}
const Pattern& hostname_pattern() {
    static const Pattern p(R"(\r\nHost Name\s*(\S*)\s)");
    return p;
}
const Pattern& mac_pattern() {
    static const Pattern p(R"(\r\nMAC Address\s*(\S*)\s*\r\n)");
    return p;
}
const Pattern& utf8_checker() {
    static const Pattern p("", PCRE2_UTF);
    return p;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 character that `lead` begins (1 for a byte that begins none).
std::size_t character_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Where the character that `bytes` ends inside begins; bytes.size() when they end
// on a whole character (or on a byte that begins none, which the check refuses).
std::size_t incomplete_tail(const std::string& bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if (is_continuation(c)) continue;
        return character_length(c) > back ? n - back : n;
    }
    return n;
}

// The last `n` characters of UTF-8 text.
std::string last_characters(const std::string& text, std::size_t n) {
    std::size_t start = text.size();
    for (std::size_t k = 0; k < n && start > 0; ++k) {
        --start;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    }
    return text.substr(start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that `text` ends with ("42", "99.5"); "" when it ends in no digit.
std::string trailing_number(const std::string& text) {
    std::size_t i = text.size();
    while (i > 0 && is_digit(text[i - 1])) --i;
    if (i == text.size()) return {};
    if (i >= 2 && text[i - 1] == '.' && is_digit(text[i - 2])) {
        --i;
        while (i > 0 && is_digit(text[i - 1])) --i;
    }
    return text.substr(i);
}

bool is_hundred(const std::string& number) {
    if (number.rfind("100", 0) != 0) return false;
    if (number.size() == 3) return true;
    return number[3] == '.' && number.find_first_not_of('0', 4) == std::string::npos;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

std::string Utf8Stream::feed(const std::string& block) {
    std::string bytes = held_ + block;
    const std::size_t cut = incomplete_tail(bytes);
    held_ = bytes.substr(cut);
    bytes.resize(cut);
    utf8_checker().require_utf8(bytes, position_);
    position_ += cut;
    return bytes;
}

void Utf8Stream::finish() const {
    if (!held_.empty()) utf8_checker().require_utf8(held_, position_);
}

CommandEcho::CommandEcho(std::string command) : command_(std::move(command)) {}

void CommandEcho::released_before(std::string_view text) {
    before_.append(text);
    if (before_.size() > 512) before_ = last_characters(before_, 256);
}

std::string CommandEcho::feed(std::string_view text) {
    if (seen_) {
        // The echo's line end may come in a block of its own.
        std::size_t skip = 0;
        while (in_line_end_ && skip < text.size() && (text[skip] == '\r' || text[skip] == '\n')) {
            if (text[skip++] == '\n') in_line_end_ = false;
        }
        if (skip < text.size()) in_line_end_ = false;
        return std::string(text.substr(skip));
    }
    held_.append(text);
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = command_.empty() ? std::string::npos : held_.find(command_[0], from);
        if (start == std::string::npos) {
            out += held_;
            held_.clear();
            break;
        }
        // The command's characters in order; a line end inside them is a console
        // breaking a long line.
        std::size_t i = start, matched = 0;
        while (i < held_.size() && matched < command_.size()) {
            if (held_[i] == command_[matched]) {
                ++matched;
            } else if (matched == 0 || (held_[i] != '\r' && held_[i] != '\n')) {
                break;
            }
            ++i;
        }
        if (matched == command_.size()) {
            // What stands before the echo is the console's own (its prompt), not
            // the answer.
            released_before(std::string_view(held_).substr(0, start));
            const std::string rest = held_.substr(i);
            held_.clear();
            seen_ = true;
            in_line_end_ = true;
            return feed(rest);
        }
        if (i == held_.size()) {  // all of it may still be the echo's beginning
            out += held_.substr(0, start);
            held_.erase(0, start);
            break;
        }
        from = start + 1;
    }
    released_before(out);
    return out;
}

std::string CommandEcho::flush() {
    std::string out;
    out.swap(held_);
    if (!seen_) released_before(out);
    return out;
}

std::string console_prompt(std::string_view output) {
    const std::size_t end = output.find_last_of("\r\n");
    const std::string_view last = end == std::string_view::npos ? output : output.substr(end + 1);
    return trimmed(last);
}

bool WebuProgress::prompt_again() const { return !prompt_.empty() && line_ended_ && trimmed(tail_) == prompt_; }

std::string WebuProgress::last_lines() const {
    std::vector<std::string> lines = lines_;
    // The line being printed counts too, unless it is the prompt.
    if (std::string words = trimmed(line_); !words.empty() && words != prompt_) lines.push_back(std::move(words));
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : " / ") + line;
    return out;
}

std::optional<std::string> WebuProgress::feed(std::string_view text) {
    std::optional<std::string> shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::string_view ch = text.substr(i, std::min(character_length(c), text.size() - i));
        i += ch.size();
        if (c == '\n' || c == '\r') {
            line_ended_ = true;
            tail_.clear();
        } else if (tail_.size() < 256) {
            tail_.append(ch);
        }
        if (c == '%') {
            const std::string number = trailing_number(since_percent_);
            // Three characters and the "%" ("  5%", " 42%"), or the whole number
            // when it is longer ("99.5%", not "9.5%").
            shown = (number.size() > 3 ? number : last_characters(since_percent_, 3)) + "%";
            if (!number.empty()) {
                last_percent_ = number + "%";
                if (is_hundred(number)) complete_ = true;
            }
            since_percent_.clear();
            line_.clear();
            continue;
        }
        since_percent_.append(ch);
        if (since_percent_.size() > 64) since_percent_ = last_characters(since_percent_, 16);
        if (c == '\n' || c == '\r') end_line();
        else if (line_.size() + ch.size() <= 200) line_.append(ch);
    }
    return shown;
}

void WebuProgress::end_line() {
    std::string words = trimmed(line_);
    line_.clear();
    if (words.empty()) return;
    words_ = words;
    if (words == prompt_) return;
    lines_.push_back(std::move(words));
    if (lines_.size() > 3) lines_.erase(lines_.begin());
}

std::string WebuProgress::last_words() const {
    std::string words = trimmed(line_);
    return words.empty() ? words_ : words;
}

std::string firmware_url(std::string_view address, std::string_view port, std::string_view kit_file) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "http://" + std::string(address) + ":" + std::string(port) + "/";
    for (const char ch : kit_file) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(ch) || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url += ch;
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string url_path(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
}

std::optional<std::string> firmware_url_problem(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return "does not begin with http://";
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::size_t colon = authority.rfind(':');
    if (authority.substr(0, colon).empty()) return "names no PC address";
    if (colon == std::string_view::npos || colon + 1 == authority.size()) return "names no port";
    const std::string_view port = authority.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) value = is_digit(c) && value <= 65535 ? value * 10 + static_cast<unsigned>(c - '0') : 65536;
    if (value == 0 || value > 65535) return "names no usable port";
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return "names no kit file";
    return std::nullopt;
}

std::vector<std::string> firmware_versions(const std::string& text) {
    if (!valid_utf8(text)) return {};
    return firmware_pattern().every_group(text);
}

void parse_unit_info(QuorvelUnit& unit, const std::string& text) {
    const auto firmware = firmware_pattern().first_group(text);
    const auto hostname = hostname_pattern().first_group(text);
    const auto mac = mac_pattern().first_group(text);
    unit.set_unit_info(firmware.value_or("Not Found"), hostname.value_or("Not Found"), mac.value_or("Not Found"));
}

}  // namespace qv
