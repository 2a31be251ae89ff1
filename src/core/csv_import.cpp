#include "csv_import.h"

#include <csv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace qv {

namespace {

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence
// (no overlong forms, no surrogates, nothing above U+10FFFF), if any.
std::optional<std::size_t> first_undecodable(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (b[i + 1] < lo || b[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (b[i + k] < 0x80 || b[i + k] > 0xBF) return i;
        i += len;
    }
    return std::nullopt;
}

// Spreadsheets keep blanks around fields as data, so nothing counts as space.
int no_space(unsigned char) { return 0; }

struct Reader {
    CsvFirstFields out;
    std::size_t fields_in_row = 0;
    std::string first;
    int last_end = 0;      // the character that ended the previous row
    std::size_t rows = 0;  // rows seen, blank ones included
    bool stopped = false;

    static void on_field(void* field, std::size_t len, void* data) {
        auto* r = static_cast<Reader*>(data);
        if (r->stopped) return;
        if (r->fields_in_row++ == 0) r->first.assign(static_cast<const char*>(field), len);
    }

    static void on_row_end(int c, void* data) {
        auto* r = static_cast<Reader*>(data);
        if (r->stopped) return;
        const int previous_end = r->last_end;
        r->last_end = c;
        if (r->fields_in_row == 0) {
            // The LF of a CRLF pair arrives as a row of its own.
            if (c == '\n' && previous_end == '\r') return;
            ++r->rows;
            r->out.error = "row " + std::to_string(r->rows) + " is blank (a row without any field)";
            r->stopped = true;
            return;
        }
        ++r->rows;
        r->out.fields.push_back(std::move(r->first));
        r->first.clear();
        r->fields_in_row = 0;
    }
};

std::string parser_error(csv_parser& p) { return std::string("CSV reader: ") + csv_strerror(csv_error(&p)); }

}  // namespace

CsvFirstFields parse_csv_first_fields(std::string_view text) {
    // A UTF-8 byte-order mark (spreadsheets on Windows write one, and so does the
    // results export) is no part of the first address.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto bad = first_undecodable(text);
    const std::string_view readable = bad ? text.substr(0, *bad) : text;

    csv_parser p;
    Reader r;
    if (csv_init(&p, CSV_REPALL_NL) != 0) {
        r.out.error = "CSV reader: cannot start";
        return r.out;
    }
    csv_set_space_func(&p, no_space);
    if (csv_parse(&p, readable.data(), readable.size(), Reader::on_field, Reader::on_row_end, &r) != readable.size()) {
        if (!r.stopped) r.out.error = parser_error(p);
        csv_free(&p);
        return r.out;
    }
    if (bad) {
        // The row holding the undecodable bytes is left out: it was never finished.
        if (!r.stopped) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[*bad]));
            r.out.error = std::string("cannot decode byte ") + byte + " at offset " + std::to_string(*bad) +
                          " as UTF-8 text";
        }
        csv_free(&p);
        return r.out;
    }
    if (csv_fini(&p, Reader::on_field, Reader::on_row_end, &r) != 0 && !r.stopped) r.out.error = parser_error(p);
    csv_free(&p);
    return r.out;
}

CsvFirstFields read_csv_first_fields(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        CsvFirstFields out;
        out.error = "[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + file.string() + "'";
        return out;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        CsvFirstFields out;
        out.error = "cannot read '" + file.string() + "'";
        return out;
    }
    return parse_csv_first_fields(buf.str());
}

}  // namespace qv
