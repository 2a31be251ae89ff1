// The unit-information patterns, the progress text rule of a firmware update and
// the per-block UTF-8 check, on texts as a panel prints them.
#include "ssh_jobs.h"

#include <gtest/gtest.h>

namespace {

// A CR LF comes before the first line as well, because a host name is only found after a line
// break. Cases below reuse this text whole or without its first two bytes.
const std::string worked_example =
    "\r\nv2.4.15\r\nHost Name    PANEL-12\r\nMAC Address  00:60:9f:a1:b2:c3\r\n";

struct InfoCase {
    const char* name;
    std::string text;
    std::string firmware, hostname, mac;
};

class ParseUnitInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ParseUnitInfo, FillsTheThreeFields) {
    const auto& c = GetParam();
    qv::QuorvelUnit unit = qv::QuorvelUnit::with_ip("127.0.0.2");
    // A marker value, so that a write to the status by the parse would show.
    unit.set_status("untouched");
    qv::parse_unit_info(unit, c.text);
    EXPECT_EQ(unit.firmware(), c.firmware);
    EXPECT_EQ(unit.hostname(), c.hostname);
    EXPECT_EQ(unit.mac_address(), c.mac);
    EXPECT_EQ(unit.status(), "untouched");  // the parse sets no status
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUnitInfo,
    ::testing::Values(
        InfoCase{"worked_example", worked_example, "v2.4.15", "PANEL-12", "00:60:9f:a1:b2:c3"},
        InfoCase{"ip_before_version", "\r\n192.168.1.50\r\n" + worked_example.substr(2), "8.1.50", "PANEL-12",
                 "00:60:9f:a1:b2:c3"},
        InfoCase{"ip_after_mac_changes_nothing", worked_example + "IP Address   192.168.1.50\r\n", "v2.4.15",
                 "PANEL-12", "00:60:9f:a1:b2:c3"},
        InfoCase{"two_runs_back_to_back", "1.2.345.6.7", "5.6.7", "Not Found", "Not Found"},
        InfoCase{"second_run_with_v", "v1.2.3v4.5.6", "v4.5.6", "Not Found", "Not Found"},
        InfoCase{"third_number_two_digits", "4.4.120", "4.4.12", "Not Found", "Not Found"},
        InfoCase{"first_number_one_digit", "12.3.4", "2.3.4", "Not Found", "Not Found"},
        InfoCase{"ip_ten", "10.0.0.5", "0.0.0", "Not Found", "Not Found"},
        InfoCase{"dots_match_any_character", "1a2b3", "1a2b3", "Not Found", "Not Found"},
        InfoCase{"dot_matches_carriage_return", "1\r2\r3", "1\r2\r3", "Not Found", "Not Found"},
        InfoCase{"dot_never_matches_line_feed", "1\n2\n3", "Not Found", "Not Found", "Not Found"},
        InfoCase{"dot_matches_a_whole_character", "1\xc3\xa9" "2-3", "1\xc3\xa9" "2-3", "Not Found", "Not Found"},
        InfoCase{"nothing_matches", "\r\nno such panel\r\n", "Not Found", "Not Found", "Not Found"},
        InfoCase{"host_name_at_the_very_end", "\r\nHost Name    PANEL-12", "Not Found", "", "Not Found"},
        InfoCase{"blank_host_name_takes_next_line", "\r\nHost Name   \r\nPANEL-9\r\n", "Not Found", "PANEL-9",
                 "Not Found"},
        InfoCase{"colon_is_part_of_host_name", "\r\nHost Name: lobby \r\n", "Not Found", ":", "Not Found"},
        InfoCase{"host_name_needs_line_start", "Host Name    PANEL-12\r\n", "Not Found", "Not Found", "Not Found"},
        InfoCase{"mac_with_second_word", "\r\nMAC Address  00:11:22 extra\r\n", "Not Found", "Not Found",
                 "Not Found"},
        InfoCase{"mac_second_word_then_later_line", "\r\nMAC Address  00:11:22 extra\r\nMAC Address  aa:bb\r\n",
                 "Not Found", "Not Found", "aa:bb"},
        InfoCase{"first_match_counts", worked_example + "Host Name    OTHER\r\nMAC Address  ff:ff\r\n", "v2.4.15",
                 "PANEL-12", "00:60:9f:a1:b2:c3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Firmware and MAC address are missing from this text, so they must turn into Not Found instead of
// keeping the old values. The host name is taken without the blank that follows it.
TEST(ParseUnitInfoFields, ReplacesEarlierValues) {
    qv::QuorvelUnit unit;
    unit.set_unit_info("old", "old", "old");
    qv::parse_unit_info(unit, "\r\nHost Name  X \r\n");
    EXPECT_EQ(unit.firmware(), "Not Found");
    EXPECT_EQ(unit.hostname(), "X");
    EXPECT_EQ(unit.mac_address(), "Not Found");
}

struct ProgressCase {
    const char* name;
    std::string block;
    std::optional<std::string> progress;
};

class ProgressText : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressText, TakesFourCharactersEndingWithTheFirstPercent) {
    EXPECT_EQ(qv::progress_text(GetParam().block), GetParam().progress);
}

// Three characters must stand before the first percent sign, so 42% alone gives nothing, and a
// later sign is not tried: 50% done, 60% gives nothing either. Counting goes by characters, not
// bytes: with the two accented letters, the last four bytes would start at the second of them,
// while four characters start at the l before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    ::testing::Values(ProgressCase{"downloading_42", "Downloading:  42%", " 42%"},
                      ProgressCase{"two_blanks_5", "x:  5%", "  5%"},
                      ProgressCase{"percent_at_position_2", "42%", std::nullopt},
                      ProgressCase{"hundred_at_start", "100%", "100%"},
                      ProgressCase{"only_first_percent_counts", "50% done, 60%", std::nullopt},
                      ProgressCase{"line_end_kept", "\r\n 5%", "\n 5%"},
                      ProgressCase{"counted_in_characters", "T\xc3\xa9l\xc3\xa9" "7%", "l\xc3\xa9" "7%"},
                      ProgressCase{"no_percent", "Downloading", std::nullopt},
                      ProgressCase{"letters_taken_as_they_are", "abcd%", "bcd%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckUtf8, AcceptsWholeCharactersAndNamesTheFirstBadByte) {
    EXPECT_NO_THROW(qv::check_utf8(""));
    EXPECT_NO_THROW(qv::check_utf8("Downloading:  42% \xc3\xa9\xe2\x82\xac"));
    // Four ways to be invalid: a byte that UTF-8 never uses, a two-byte character cut off at the
    // end, an overlong form of the slash, and a surrogate code point.
    for (const std::string& bad : {std::string("ok\xff"), std::string("ends mid \xc3"), std::string("\xc0\xaf"),
                                  std::string("\xed\xa0\x80")}) {
        try {
            qv::check_utf8(bad);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(bad);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("can't decode byte"), std::string::npos) << e.what();
        }
    }
    try {
        qv::check_utf8("ok\xff");
    } catch (const std::runtime_error& e) {
        // Positions count from zero: o is 0 and k is 1, so the bad byte is at 2. The loop above
        // asserts that this text throws at all.
        EXPECT_NE(std::string(e.what()).find("0xff in position 2"), std::string::npos) << e.what();
    }
}

}  // namespace
