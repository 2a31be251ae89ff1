// UTF-8 checks shared by the readers of text that comes from outside: CSV files,
// request paths and the request log.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Length of the well-formed UTF-8 sequence at the start of `s`: no overlong forms,
// no surrogates, nothing above U+10FFFF. 0 when `s` is empty or starts with a byte
// that begins no such sequence (or a sequence cut off by the end of `s`).
std::size_t utf8_sequence_length(std::string_view s);

// Offset of the first byte that is not part of a well-formed sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qv
