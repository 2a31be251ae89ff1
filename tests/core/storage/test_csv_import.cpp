/*
 * Checks that reading the first column of a CSV file copes with different encodings, line ends and
 * quoting, and that bad input gives an error and no fields. A table of byte strings goes through
 * parse_csv_first_fields in memory. Where iconv.h exists, two more tests hold the decoder against
 * the C library's converter, one for Windows-1252 byte by byte and one for UTF-16 in both byte
 * orders. The CsvFile tests go through files on disk with read_csv_first_fields.
 */
#include "core/storage/csv_import.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#if __has_include(<iconv.h>)
#include <iconv.h>
#define QV_HAVE_ICONV 1
#endif

namespace {

using Fields = std::vector<std::string>;

struct Case {
    const char* name;
    std::string bytes;
    Fields fields;
    const char* error_part;  // nullptr: the file is read whole
    // Last and with a default, so that table rows expecting no blank rows can leave it out.
    std::size_t blank_rows = 0;
};

// Offsets in the expected errors count from the first byte of the file, mark included: after the
// three-byte UTF-8 mark, "a" and the line feed sit at 3 and 4, so 0xe9 is at 5. The surrogate pair
// d83d de00 is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in UTF-8.
std::vector<Case> cases() {
    // Strings with NUL bytes in them carry an explicit length, since the constructor from a plain
    // literal stops at the first NUL. Some literals are split because an escape takes in the
    // digits after it: \xbf would swallow a following "10", and \0 followed by 2 would be the
    // single character \2.
    return {
        {"empty file", "", {}, nullptr},
        {"one row without line end", "10.0.0.1", {"10.0.0.1"}, nullptr},
        {"header row is a row like any other", "IP,Name\n10.0.0.1,a\n", {"IP", "10.0.0.1"}, nullptr},
        {"LF", "a\nb\nc\n", {"a", "b", "c"}, nullptr},
        {"CR", "a\rb\rc\r", {"a", "b", "c"}, nullptr},
        {"CRLF", "a\r\nb\r\nc\r\n", {"a", "b", "c"}, nullptr},
        {"mixed line ends", "a\r\nb\rc\nd", {"a", "b", "c", "d"}, nullptr},
        {"quoted comma", "\"10.0.0.1,x\",y\n", {"10.0.0.1,x"}, nullptr},
        {"quoted line ends", "\"a\nb\",1\r\n\"c\r\nd\",2\n", {"a\nb", "c\r\nd"}, nullptr},
        {"doubled quote", "\"say \"\"hi\"\"\",1\n", {"say \"hi\""}, nullptr},
        {"blanks are kept", "  10.0.0.1 ,x\n\t\n", {"  10.0.0.1 ", "\t"}, nullptr},
        {"empty first field", ",x\n\"\"\n", {"", ""}, nullptr},
        {"UTF-8 text is kept", "caf\xc3\xa9\n\xe2\x82\xac\n", {"caf\xc3\xa9", "\xe2\x82\xac"}, nullptr},
        // Saved by spreadsheets on Windows.
        {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" "10.0.0.1,Room\r\n10.0.0.2\r\n", {"10.0.0.1", "10.0.0.2"},
         nullptr},
        {"UTF-16 LE with a byte-order mark", std::string("\xff\xfe" "1\0.\0" "2\0,\0x\0\r\0\n\0\xe9\0", 18),
         {"1.2", "\xc3\xa9"}, nullptr},
        {"UTF-16 BE with a byte-order mark", std::string("\xfe\xff\0" "1\0.\0" "2\0\n\x20\xac", 12),
         {"1.2", "\xe2\x82\xac"}, nullptr},
        {"UTF-16 surrogate pair", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), {"\xf0\x9f\x98\x80"}, nullptr},
        {"Windows-1252 when not UTF-8", "10.0.0.\xe9,Caf\xe9\n\x80\x93x\x94\n",
         {"10.0.0.\xc3\xa9", "\xe2\x82\xac\xe2\x80\x9cx\xe2\x80\x9d"}, nullptr},
        {"Windows-1252 lead byte at the end", "a\nb\xc3", {"a", "b\xc3\x83"}, nullptr},
        {"Windows-1252, overlong UTF-8 form", "a\n\xc0\xaf\n", {"a", "\xc3\x80\xc2\xaf"}, nullptr},
        // Blank rows hold no address: skipped and counted.
        {"blank line", "a\nb\n\nc\n", {"a", "b", "c"}, nullptr, 1},
        {"blank CRLF lines", "a\r\n\r\n\r\nb\r\n", {"a", "b"}, nullptr, 2},
        {"blank line first and last", "\na\n\n", {"a"}, nullptr, 2},
        {"blank CR line", "a\r\rb\r", {"a", "b"}, nullptr, 1},
        {"only blank lines", "\n\n", {}, nullptr, 2},
        // Failures read nothing, so that the caller keeps its list.
        {"byte Windows-1252 leaves undefined", "a\nb\xff\x81\n", {}, "byte 0x81 at offset 4"},
        {"UTF-8 byte-order mark, then no UTF-8", "\xef\xbb\xbf" "a\n\xe9\n", {}, "byte 0xe9 at offset 5"},
        {"UTF-16 cut in a character", std::string("\xff\xfe" "a\0b", 5), {}, "middle of a character"},
        {"UTF-16 lone high surrogate", std::string("\xff\xfe\x3d\xd8" "a\0", 6), {}, "unpaired"},
        {"UTF-16 lone low surrogate", std::string("\xfe\xff\xde\x00", 4), {}, "unpaired"},
        {"NUL character", std::string("1\0.\0" "2\0", 6), {}, "NUL"},
    };
}

TEST(CsvImport, FirstFieldsTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = qv::parse_csv_first_fields(c.bytes);
        // Compared for failing cases too: their expected list is empty, so rows read before the
        // bad byte would show up here.
        EXPECT_EQ(got.fields, c.fields);
        EXPECT_EQ(got.complete(), c.error_part == nullptr) << got.error;
        EXPECT_EQ(got.blank_rows, c.blank_rows);
        if (c.error_part) {
            EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
        }
    }
}

#ifdef QV_HAVE_ICONV
// The C library's converter, a second opinion on the code pages.
std::optional<std::string> iconv_to_utf8(const std::string& bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // A Windows-1252 byte becomes at most three bytes of UTF-8 (0x80 gives e2 82 ac), so iconv
    // does not stop for lack of room.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
    // Closed before the result is looked at, so that the failing return leaves no descriptor open
    // either.
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
    // Cuts off what iconv left unused: "x\xe9" gets a buffer of 2 * 4 + 16 = 24 bytes, 3 are
    // written, 21 are left over.
    out.resize(out.size() - out_left);
    return out;
}

// The names UTF-16LE and UTF-16BE fix the byte order, so iconv writes no byte-order mark; the
// caller has to put one in front.
std::string iconv_from_utf8(const std::string& text, const char* to_code) {
    iconv_t cd = iconv_open(to_code, "UTF-8");
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    iconv(cd, &in, &in_left, &to, &out_left);
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

TEST(CsvImport, EveryWindows1252ByteAsTheCLibraryReadsIt) {
    // Starts at 1, because the reader refuses a NUL character where iconv would convert it.
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        // After "x", so that a byte below 0x80 is no NUL and one above is no UTF-8.
        const std::string bytes = std::string("x") + static_cast<char>(b) + (b < 0x80 ? "\xff" : "");
        // For 0xe9 both sides give "x" and c3 a9. For 0x81, which the code page leaves undefined,
        // iconv fails and the decoder must return an error with empty text, not the "x" before it.
        const auto want = iconv_to_utf8(bytes, "CP1252");
        const qv::DecodedText got = qv::decode_csv_bytes(bytes);
        if (want) {
            EXPECT_EQ(got.text, *want);
            EXPECT_EQ(got.error, "");
        } else {
            EXPECT_EQ(got.text, "");
            EXPECT_NE(got.error, "");
        }
    }
}

TEST(CsvImport, UTF16AsTheCLibraryWritesIt) {
    // Holds characters of two, three and four UTF-8 bytes, the last a surrogate pair in UTF-16,
    // and a quoted comma in the second column that must not reach the result.
    const std::string text = "10.0.0.1,Z\xc3\xbcrich \xe2\x82\xac\r\n\xf0\x9f\x98\x80 room,\"a,b\"\r\n";
    for (const char* code : {"UTF-16LE", "UTF-16BE"}) {
        SCOPED_TRACE(code);
        const std::string bom = std::string(code) == "UTF-16LE" ? "\xff\xfe" : "\xfe\xff";
        const auto got = qv::parse_csv_first_fields(bom + iconv_from_utf8(text, code));
        ASSERT_TRUE(got.complete()) << got.error;
        EXPECT_EQ(got.fields, (Fields{"10.0.0.1", "\xf0\x9f\x98\x80 room"}));
    }
}
#endif

class CsvFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The unnamed stream is closed at the end of the statement, so the content is in the file
        // before the path is handed to a reader.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    qv::test::TempDir temp_{"qv-csv"};
    // Must stay below temp_: members are initialised in the order they are declared, and this one
    // reads temp_.
    const std::filesystem::path dir_ = temp_.path();
};

TEST_F(CsvFile, HundredThousandRows) {
    std::string text;
    // Row i is written in base 256: 99999 = 1 * 65536 + 134 * 256 + 159, hence the last address
    // expected below.
    for (int i = 0; i < 100000; ++i) text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                             "." + std::to_string(i % 256) + ",room " + std::to_string(i) + "\r\n";
    const auto got = qv::read_csv_first_fields(write("big.csv", text));
    ASSERT_TRUE(got.complete()) << got.error;
    // Ends the test on a wrong count, as front() and back() are undefined on an empty vector.
    ASSERT_EQ(got.fields.size(), 100000u);
    EXPECT_EQ(got.fields.front(), "10.0.0.0");
    EXPECT_EQ(got.fields.back(), "10.1.134.159");
}

TEST_F(CsvFile, MissingFileReadsNothing) {
    const auto got = qv::read_csv_first_fields(dir_ / "absent.csv");
    EXPECT_TRUE(got.fields.empty());
    EXPECT_NE(got.error.find("absent.csv"), std::string::npos);
}

}  // namespace
