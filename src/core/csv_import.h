// Reading a unit list from a CSV file: the first field of every row, in file order.
//
// The dialect is the common spreadsheet one: comma-separated, double-quote quoting
// (quoted fields may hold commas and line ends), CR, LF or CRLF ending a row. Fields
// are kept exactly as read: no blanks trimmed. A UTF-8 byte-order mark at the start
// of the file is skipped.
//
// The import ends early, keeping the rows read so far and giving a description in
// `error`, at the first row that has no field at all (a blank line) or at the first
// bytes that are not UTF-8 text (the row that holds them is not kept).
//
// Threading: no shared state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CsvFirstFields {
    std::vector<std::string> fields;  // the first field of each row read
    std::string error;                // empty when the whole file was read
    bool complete() const { return error.empty(); }
};

CsvFirstFields parse_csv_first_fields(std::string_view text);
// Also fails (with nothing read) when the file cannot be opened or read.
CsvFirstFields read_csv_first_fields(const std::filesystem::path& file);

}  // namespace qv
