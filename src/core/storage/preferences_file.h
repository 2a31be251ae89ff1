// The preferences file: the whole Preferences record as one JSON document.
//
// Threading: no shared state; the caller makes sure saves of one file do not
// overlap (the program saves on the GUI thread only).
#pragma once

#include "core/model/datastore.h"

#include <filesystem>
#include <string>

namespace qv {

// The folder "Quorvel Updater" of the user's application data: $APPDATA where it
// is set, else $XDG_CONFIG_HOME, else ~/.config. Nothing is created.
std::filesystem::path default_storage_path(const std::string& program_name);
// The words of the name joined by "_" plus ".pkl": "Quorvel_Updater.pkl".
std::string storage_file_name(const std::string& program_name);

// Encodes and decodes the record; decode throws std::runtime_error with a
// description when the text is not a complete, well-typed record.
std::string encode_preferences(const Preferences& prefs);
Preferences decode_preferences(const std::string& text);

// Reads the file; throws std::runtime_error describing why it could not be read.
Preferences read_preferences_file(const std::filesystem::path& file);

// Writes the record whole: a temporary file in the same folder, flushed to disk,
// then renamed over the old one, so a crash leaves either the old or the new file.
// Creates the one folder that holds the file when it is missing. Throws
// std::runtime_error on failure, leaving the previous file in place.
void write_preferences_file(const std::filesystem::path& file, const Preferences& prefs);

// Keeps an unreadable preferences file beside itself under a backup name
// ("Quorvel_Updater.pkl.unreadable-20261215-142233") before the first save replaces
// it. Returns the backup's path, or an empty path when there was nothing to keep.
std::filesystem::path keep_unreadable_file(const std::filesystem::path& file);

}  // namespace qv
