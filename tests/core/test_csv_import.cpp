/*
 * Checks the reader that takes the first field of every CSV row. A table of short texts covers
 * line ends, quoting, blanks, byte-order marks and broken UTF-8, and tests on real files add a
 * large input and a missing one. The rule behind the table is that a row which cannot be read ends
 * the reading: the rows before it are kept, and the result counts as incomplete and carries a
 * reason.
 */
#include "csv_import.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

struct Case {
    const char* name;
    std::string text;
    Fields fields;
    // False when reading stopped early; fields then holds just the rows before the stop.
    bool complete;
};

// An empty first field and a blank line are different things: ",x" and a quoted empty field each
// give an empty string, while a line with nothing on it stops the reading.
std::vector<Case> cases() {
    // Some literals are split because a hex escape takes in every hex digit that follows: in
    // "\xff" "c" the c would otherwise belong to the escape.
    return {
        {"empty file", "", {}, true},
        {"one row without line end", "10.0.0.1", {"10.0.0.1"}, true},
        {"header row is a row like any other", "IP,Name\n10.0.0.1,a\n", {"IP", "10.0.0.1"}, true},
        {"LF", "a\nb\nc\n", {"a", "b", "c"}, true},
        {"CR", "a\rb\rc\r", {"a", "b", "c"}, true},
        {"CRLF", "a\r\nb\r\nc\r\n", {"a", "b", "c"}, true},
        {"mixed line ends", "a\r\nb\rc\nd", {"a", "b", "c", "d"}, true},
        {"quoted comma", "\"10.0.0.1,x\",y\n", {"10.0.0.1,x"}, true},
        {"quoted line ends", "\"a\nb\",1\r\n\"c\r\nd\",2\n", {"a\nb", "c\r\nd"}, true},
        {"doubled quote", "\"say \"\"hi\"\"\",1\n", {"say \"hi\""}, true},
        {"blanks are kept", "  10.0.0.1 ,x\n\t\n", {"  10.0.0.1 ", "\t"}, true},
        {"empty first field", ",x\n\"\"\n", {"", ""}, true},
        {"blank line stops, rows before stay", "a\nb\n\nc\n", {"a", "b"}, false},
        {"blank CRLF line stops", "a\r\n\r\nb\r\n", {"a"}, false},
        {"blank line first", "\na\n", {}, false},
        {"non-UTF-8 byte stops in its row", "a\nb\xff" "c\nd\n", {"a"}, false},
        {"cut-off UTF-8 sequence at the end", "a\nb\xc3", {"a"}, false},
        {"overlong form", "a\n\xc0\xaf\n", {"a"}, false},
        {"UTF-8 text is kept", "caf\xc3\xa9\n\xe2\x82\xac\n", {"caf\xc3\xa9", "\xe2\x82\xac"}, true},
        {"a byte-order mark is no part of the first address", "\xef\xbb\xbf" "10.0.0.1\r\n10.0.0.2\r\n",
         {"10.0.0.1", "10.0.0.2"}, true},
        {"only a leading byte-order mark is skipped", "a\n\xef\xbb\xbf" "b\n", {"a", "\xef\xbb\xbf" "b"}, true},
    };
}

TEST(CsvImport, FirstFieldsTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = qv::parse_csv_first_fields(c.text);
        EXPECT_EQ(got.fields, c.fields);
        EXPECT_EQ(got.complete(), c.complete) << got.error;
    }
}

TEST(CsvImport, ErrorsSayWhy) {
    EXPECT_NE(qv::parse_csv_first_fields("a\n\nb").error.find("blank"), std::string::npos);
    // The message gives the offending byte in lower-case hex.
    EXPECT_NE(qv::parse_csv_first_fields("a\n\xfe").error.find("0xfe"), std::string::npos);
}

class CsvFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that happen at the same time out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("qv-csv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(CsvFile, HundredThousandRows) {
    std::string text;
    // Counts upwards in the last three parts of the address. The last row is i = 99999: 99999 /
    // 65536 = 1, 99999 / 256 % 256 = 390 % 256 = 134 and 99999 % 256 = 159, hence 10.1.134.159.
    for (int i = 0; i < 100000; ++i) text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                             "." + std::to_string(i % 256) + ",room " + std::to_string(i) + "\r\n";
    const auto got = qv::read_csv_first_fields(write("big.csv", text));
    ASSERT_TRUE(got.complete()) << got.error;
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
