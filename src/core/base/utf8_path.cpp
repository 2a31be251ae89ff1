/*
 * Copies UTF-8 bytes unchanged through std::u8string, the type std::filesystem::path takes to be
 * UTF-8 on every platform.
 */
#include "core/base/utf8_path.h"

namespace qv {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace qv
