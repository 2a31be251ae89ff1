// Paths and the core's UTF-8 text. The core keeps every text, file names included,
// as UTF-8 in std::string; a std::filesystem::path made from a narrow string would
// read it in the ANSI code page on Windows (where paths are UTF-16), so texts become
// paths, and paths texts, only through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace qv
