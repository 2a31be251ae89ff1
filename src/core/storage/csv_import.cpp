#include "core/storage/csv_import.h"
#include "core/base/utf8_path.h"

#include "core/base/utf8_text.h"

#include <csv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv {

namespace {

std::string byte_text(unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// Windows-1252 from 0x80 to 0x9F; 0 where the code page defines no character.
// From 0xA0 on it is Latin-1, the same value as the code point.
constexpr char16_t windows_1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

DecodedText from_windows_1252(std::string_view bytes) {
    DecodedText out;
    out.text.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        char32_t cp = b;
        if (b >= 0x80 && b < 0xA0) {
            // Byte 0x80 reads entry 0 and becomes U+20AC; byte 0x81 reads entry 1, which is 0, and
            // fails the whole text.
            cp = windows_1252_high[b - 0x80];
            if (cp == 0) {
                out.text.clear();
                out.error = "byte " + byte_text(b) + " at offset " + std::to_string(i) +
                            " is neither UTF-8 nor Windows-1252 text";
                return out;
            }
        }
        append_utf8(out.text, cp);
    }
    return out;
}

// The caller has cut off the byte-order mark and passes the order it showed. Surrogate pairs are
// joined and a lone half is an error, so no surrogate reaches append_utf8.
DecodedText from_utf16(std::string_view bytes, bool big_endian) {
    DecodedText out;
    auto fail = [&](std::string why) {
        out.text.clear();
        out.error = std::move(why);
        return out;
    };
    if (bytes.size() % 2 != 0) return fail("the UTF-16 text ends in the middle of a character");
    auto unit_at = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
    };
    out.text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char16_t u = unit_at(i);
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The size is even, so when i + 2 is inside the text the byte after it is too. At the
            // end 0 stands in, which is no low surrogate and takes the error below.
            const char16_t low = i + 2 < bytes.size() ? unit_at(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail("unpaired UTF-16 surrogate at offset " + std::to_string(i));
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i passes over the low half, which would otherwise be
            // refused as unpaired.
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return fail("unpaired UTF-16 surrogate at offset " + std::to_string(i));
        }
        append_utf8(out.text, cp);
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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
        // A callback returns nothing and so cannot tell libcsv to end; after a blank row the
        // parser runs on and its calls are ignored.
        if (r->stopped) return;
        // Later fields are counted but not copied. The count tells a blank row from one whose
        // first field is empty: `,x` counts two and yields an empty string.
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
            // A blank row holds no address: it is skipped and counted.
            ++r->rows;
            ++r->out.blank_rows;
            return;
        }
        ++r->rows;
        r->out.fields.push_back(std::move(r->first));
        r->first.clear();
        r->fields_in_row = 0;
    }
};

std::string parser_error(csv_parser& p) { return std::string("CSV reader: ") + csv_strerror(csv_error(&p)); }

CsvFirstFields failed(std::string error) {
    CsvFirstFields out;
    out.error = std::move(error);
    return out;
}

}  // namespace

// The order of the tests matters: marks come first, and Windows-1252 last, because it accepts
// nearly any bytes and would turn UTF-8 text into wrong letters without an error.
DecodedText decode_csv_bytes(std::string_view bytes) {
    DecodedText out;
    if (starts_with(bytes, "\xFF\xFE")) {
        out = from_utf16(bytes.substr(2), false);
    } else if (starts_with(bytes, "\xFE\xFF")) {
        out = from_utf16(bytes.substr(2), true);
    } else if (starts_with(bytes, "\xEF\xBB\xBF")) {
        const std::string_view rest = bytes.substr(3);
        if (const auto bad = first_invalid_utf8(rest)) {
            out.error = "byte " + byte_text(static_cast<unsigned char>(rest[*bad])) + " at offset " +
                        std::to_string(*bad + 3) + " is not UTF-8, although the file starts as UTF-8 text";
            return out;
        }
        out.text.assign(rest);
    } else if (valid_utf8(bytes)) {
        out.text.assign(bytes);
    } else {
        out = from_windows_1252(bytes);
    }
    if (!out.error.empty()) return out;
    // A NUL is no character of a list of addresses: most likely UTF-16 saved without
    // a byte-order mark, which cannot be told from other bytes for sure.
    if (const auto nul = out.text.find('\0'); nul != std::string::npos) {
        out.text.clear();
        out.error = "the file holds a NUL character; it is no text file in a known encoding";
    }
    return out;
}

CsvFirstFields parse_csv_first_fields(std::string_view bytes) {
    const DecodedText decoded = decode_csv_bytes(bytes);
    if (!decoded.error.empty()) return failed(decoded.error);
    const std::string& text = decoded.text;

    csv_parser p;
    Reader r;
    // CSV_REPALL_NL makes the parser report every unquoted line end; without it blank lines would
    // pass unseen.
    if (csv_init(&p, CSV_REPALL_NL) != 0) return failed("CSV reader: cannot start");
    csv_set_space_func(&p, no_space);
    bool ok = csv_parse(&p, text.data(), text.size(), Reader::on_field, Reader::on_row_end, &r) == text.size();
    if (!ok && !r.stopped) r.out.error = parser_error(p);
    // csv_fini delivers a last row that has no line end. If the Reader has stopped, its message
    // about the blank row is kept.
    if (ok && csv_fini(&p, Reader::on_field, Reader::on_row_end, &r) != 0 && !r.stopped) r.out.error = parser_error(p);
    csv_free(&p);
    if (!r.out.complete()) r.out.fields.clear();
    return std::move(r.out);
}

CsvFirstFields read_csv_first_fields(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return failed("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + utf8_of(file) + "'");
    std::ostringstream buf;
    // An empty file sets the fail bit of buf, not the bad bit of in, so it ends as no fields and
    // no error.
    buf << in.rdbuf();
    if (in.bad()) return failed("cannot read '" + utf8_of(file) + "'");
    return parse_csv_first_fields(buf.str());
}

}  // namespace qv
