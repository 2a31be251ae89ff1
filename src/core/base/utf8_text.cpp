/*
 * Checks and writes UTF-8 one sequence at a time. utf8_sequence_length() judges the sequence at
 * the front of a text, and first_invalid_utf8() steps through a whole text by those lengths.
 * append_utf8() goes the other way and does not check its code point.
 */
#include "core/base/utf8_text.h"

namespace qv {

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = b[0];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // Only the second byte's range depends on the lead: E0 80 80 fails as 80 is below A0, while E2
    // 82 AC passes with length 3.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before b[1] is read, as the lead may be the last byte of the text.
    if (s.size() < len) return 0;
    if (b[1] < lo || b[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b[k] < 0x80 || b[k] > 0xBF) return 0;
    return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s.substr(i));
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 2 and the low six are
        // 0x2C.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace qv
