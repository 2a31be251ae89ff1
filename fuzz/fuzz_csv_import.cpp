// Feeds arbitrary bytes to the CSV import as a file's content and checks what must
// hold for any of them: the file is read whole (every first field, UTF-8 text
// without a NUL) or not at all (no field and a reason), and a plain list (printable
// ASCII without quotes, rows ended by LF) gives exactly the first fields a
// straightforward split gives, its blank rows skipped and counted.
#include "core/storage/csv_import.h"
#include "core/base/utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// The first fields of a plain list, and how many of its rows are blank (they are
// skipped).
struct PlainList {
    std::vector<std::string> fields;
    std::size_t blank_rows = 0;
};
PlainList plain_first_fields(std::string_view text) {
    PlainList out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view row = text.substr(start, end - start);
        if (row.empty())
            ++out.blank_rows;
        else
            out.fields.emplace_back(row.substr(0, row.find(',')));
        start = end + 1;
    }
    return out;
}

bool plain(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f && c != '"'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const qv::DecodedText decoded = qv::decode_csv_bytes(bytes);
    if (decoded.error.empty()) {
        require(qv::valid_utf8(decoded.text));
        require(decoded.text.find('\0') == std::string::npos);
        // UTF-8 without a byte-order mark is taken as it is.
        if (qv::valid_utf8(bytes) && bytes.substr(0, 3) != "\xEF\xBB\xBF" && bytes.substr(0, 2) != "\xFF\xFE" &&
            bytes.substr(0, 2) != "\xFE\xFF")
            require(decoded.text == bytes);
    } else {
        require(decoded.text.empty());
    }

    const qv::CsvFirstFields got = qv::parse_csv_first_fields(bytes);
    if (got.complete()) {
        require(decoded.error.empty());
        for (const auto& field : got.fields) {
            require(qv::valid_utf8(field));
            require(field.find('\0') == std::string::npos);
        }
    } else {
        require(got.fields.empty());
        require(qv::valid_utf8(got.error));
    }

    if (plain(bytes)) {
        const PlainList expected = plain_first_fields(bytes);
        require(got.complete());
        require(got.fields == expected.fields);
        require(got.blank_rows == expected.blank_rows);
    }
    return 0;
}
