// Replacing a file so that a crash or kill at any moment leaves either the old or
// the new content in place, never a part of it. One source per platform.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// Who may read the new file. The preferences hold the enciphered panel password and
// are for their owner alone; a report is a file like the user's others, made with
// the process's default permissions (the umask on POSIX; on Windows every file
// takes its folder's permissions either way).
enum class FileAccess { owner_only, usual };

// Writes `content` to a temporary file in the same folder, flushes it to disk and
// renames it over `file`. Throws std::runtime_error naming the file on failure;
// the temporary file is removed and the old file stays as it was.
void replace_file_durably(const std::filesystem::path& file, std::string_view content,
                          FileAccess access = FileAccess::owner_only);

}  // namespace qv
