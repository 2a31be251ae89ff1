// Reading a unit list from a CSV file: the first field of every row, in file order.
//
// The file is taken as spreadsheets on Windows save it: UTF-8 with or without a
// byte-order mark, UTF-16 with a byte-order mark (either byte order), and, when the
// bytes are not UTF-8, the Windows-1252 code page. The text is handed on as UTF-8.
//
// The dialect is the common spreadsheet one: comma-separated, double-quote quoting
// (quoted fields may hold commas and line ends), CR, LF or CRLF ending a row. Fields
// are kept exactly as read: no blanks trimmed. A UTF-8 byte-order mark at the start
// of the file is skipped.
//
// A row without any field (a blank line) holds no address: it is skipped and
// counted in `blank_rows`.
//
// A file is read whole or not at all: a file that cannot be opened or read, or text
// that cannot be decoded (a byte that Windows-1252 leaves undefined, a cut-off or
// unpaired UTF-16 character, a NUL character) gives no fields and a description in
// `error`, so that the caller can keep the list it has.
//
// Threading: no shared state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CsvFirstFields {
    std::vector<std::string> fields;  // the first field of each row; empty on failure
    std::string error;                // empty when the whole file was read
    std::size_t blank_rows = 0;       // rows without any field, skipped
    bool complete() const { return error.empty(); }
};

// The file's bytes as UTF-8 text; on failure `error` says why and `text` is empty.
struct DecodedText {
    std::string text;
    std::string error;
};
DecodedText decode_csv_bytes(std::string_view bytes);

// The first fields of the rows of a file's bytes (decoded as above).
CsvFirstFields parse_csv_first_fields(std::string_view bytes);
CsvFirstFields read_csv_first_fields(const std::filesystem::path& file);

}  // namespace qv
