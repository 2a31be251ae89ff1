// The unit-information patterns, the reading of a firmware update's progress, the
// UTF-8 check of a panel's output and the check of a firmware URL, on texts as a
// panel prints them and as the window builds them.
#include "core/ssh/panel_console.h"

#include <gtest/gtest.h>

namespace {

// The leading line break matters: the host name and MAC lines are recognised only after one. A
// case below cuts off these first two characters to put an address line in front.
const std::string worked_example =
    "\r\nv2.4.15\r\nHost Name    PANEL-12\r\nMAC Address  00:60:9f:a1:b2:c3\r\n";

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct InfoCase {
    const char* name;
    std::string text;
    std::string firmware, hostname, mac;
};

class ParseUnitInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ParseUnitInfo, FillsTheThreeFields) {
    const auto& c = GetParam();
    // Starts from a unit with a known status, so that a parse that touched the status would show.
    qv::QuorvelUnit unit = qv::QuorvelUnit::with_ip("127.0.0.2");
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
        InfoCase{"ip_before_version", "\r\n192.168.1.50\r\n" + worked_example.substr(2), "v2.4.15", "PANEL-12",
                 "00:60:9f:a1:b2:c3"},
        InfoCase{"ip_after_mac_changes_nothing", worked_example + "IP Address   192.168.1.50\r\n", "v2.4.15",
                 "PANEL-12", "00:60:9f:a1:b2:c3"},
        InfoCase{"ip_alone_is_no_version", "10.0.0.5", "Not Found", "Not Found", "Not Found"},
        InfoCase{"ip_then_version_on_one_line", "IP 192.168.1.50 firmware v3.0.1", "v3.0.1", "Not Found",
                 "Not Found"},
        InfoCase{"five_numbers_are_no_version", "1.2.345.6.7", "Not Found", "Not Found", "Not Found"},
        InfoCase{"first_of_two_back_to_back", "v1.2.3v4.5.6", "v1.2.3", "Not Found", "Not Found"},
        InfoCase{"numbers_of_any_length", "4.4.120", "4.4.120", "Not Found", "Not Found"},
        InfoCase{"first_number_of_two_digits", "12.3.4", "12.3.4", "Not Found", "Not Found"},
        InfoCase{"sentence_ends_after_version", "Firmware 2.4.15.\r\n", "2.4.15", "Not Found", "Not Found"},
        InfoCase{"dots_only", "1a2b3", "Not Found", "Not Found", "Not Found"},
        InfoCase{"no_carriage_return_for_a_dot", "1\r2\r3", "Not Found", "Not Found", "Not Found"},
        InfoCase{"no_line_feed_for_a_dot", "1\n2\n3", "Not Found", "Not Found", "Not Found"},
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

// Fields the text does not mention are overwritten too, so details from an earlier reading cannot
// linger beside new ones.
TEST(ParseUnitInfoFields, ReplacesEarlierValues) {
    qv::QuorvelUnit unit;
    unit.set_unit_info("old", "old", "old");
    qv::parse_unit_info(unit, "\r\nHost Name  X \r\n");
    EXPECT_EQ(unit.firmware(), "Not Found");
    EXPECT_EQ(unit.hostname(), "X");
    EXPECT_EQ(unit.mac_address(), "Not Found");
}

// The shown list holds one entry for each block, empty where the block completes no percentage.
// The last percentage is kept without the characters shown in front of it.
struct ProgressCase {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::optional<std::string>> shown;  // per block
    bool complete;
    std::string last_percent;
};

// GoogleTest finds this by the type's namespace, so it must stay beside the struct. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ReadingWebuProgress : public ::testing::TestWithParam<ProgressCase> {};

// What is shown is the percent sign with the three characters before it, or the whole number when
// that is longer, as in 100.0%. Characters are counted and not bytes: l, é and 7 make three,
// although é takes two bytes.
TEST_P(ReadingWebuProgress, EveryPercentageCountsTheLatestIsShown) {
    const auto& c = GetParam();
    qv::WebuProgress progress;
    std::vector<std::optional<std::string>> shown;
    // One object reads all the blocks in order, because a number may be split between them and the
    // earlier part has to be remembered.
    for (const auto& block : c.blocks) shown.push_back(progress.feed(block));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(progress.complete(), c.complete);
    EXPECT_EQ(progress.last_percent(), c.last_percent);
}

// In the split case the first block ends in "1" and shows 99%; the next brings "00%", and only the
// two joined give 100% and completion. Output after 100% in the same block does not undo it, and
// 1100% does not count as 100%. Letters before the sign are shown, but leave the last percentage
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingWebuProgress,
    ::testing::Values(
        ProgressCase{"downloading_42", {"Downloading:  42%"}, {" 42%"}, false, "42%"},
        ProgressCase{"two_blanks_5", {"x:  5%"}, {"  5%"}, false, "5%"},
        ProgressCase{"at_the_start_of_the_output", {"42%"}, {"42%"}, false, "42%"},
        ProgressCase{"hundred_at_start", {"100%"}, {"100%"}, true, "100%"},
        ProgressCase{"latest_of_a_block", {"50% done, 60%"}, {" 60%"}, false, "60%"},
        ProgressCase{"hundred_after_99_in_one_block",
                     {"Downloading:  99%\r\nDownloading: 100%\r\n"}, {"100%"}, true, "100%"},
        ProgressCase{"hundred_split_across_blocks",
                     {"Downloading:  99%\r\nDownloading: 1", "00%\r\n"}, {" 99%", "100%"}, true, "100%"},
        ProgressCase{"percent_sign_in_the_next_block", {"Downloading:  4", "2", "%"},
                     {std::nullopt, std::nullopt, " 42%"}, false, "42%"},
        ProgressCase{"hundred_then_more_output", {"Downloading: 100%\r\nInstalling...\r\n"}, {"100%"}, true,
                     "100%"},
        ProgressCase{"line_end_kept", {"\r\n 5%"}, {"\n 5%"}, false, "5%"},
        ProgressCase{"counted_in_characters", {"T\xc3\xa9l\xc3\xa9" "7%"}, {"l\xc3\xa9" "7%"}, false, "7%"},
        ProgressCase{"decimals_whole", {"##### 99.5%\r###### 100.0%"}, {"100.0%"}, true, "100.0%"},
        ProgressCase{"a_thousand_is_not_a_hundred", {"  1100%"}, {"1100%"}, false, "1100%"},
        ProgressCase{"no_percent", {"Downloading"}, {std::nullopt}, false, ""},
        ProgressCase{"letters_taken_as_they_are", {"abcd%"}, {"bcd%"}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Progress readings and blank lines are left out, and the text remaining is what the panel said
// last. It may follow a percentage without a line break, or stand before the progress line, as the
// 404 message does. Progress alone gives an empty string.
TEST(ReadingWebuProgress, LastWordsAreWhatFollowsTheProgress) {
    struct Case {
        std::vector<std::string> blocks;
        std::string words;
    };
    for (const auto& c : std::vector<Case>{
             {{"Downloading:  17%", "Error: kit rejected"}, "Error: kit rejected"},
             {{"Downloading:  17%\r\n", "Download failed: Couldn't connect to server\r\n", "\r\n"},
              "Download failed: Couldn't connect to server"},
             {{"Downloading:  42%\r\nDownloading:  43%\r\n"}, ""},
             {{"webu: 404 Not Found\r\nDownloading:  0%"}, "webu: 404 Not Found"}}) {
        qv::WebuProgress progress;
        for (const auto& b : c.blocks) progress.feed(b);
        EXPECT_EQ(progress.last_words(), c.words) << ::testing::PrintToString(c.blocks);
    }
}

// A character cut by a block's end is held back until its remaining bytes arrive. Positions count
// from the start of the whole stream: in "abc", "d\xc3", "(" the bad byte is number 4, and the
// error names the byte that opened the character, not the bracket that broke it. An overlong form
// (c0 af) and a surrogate (ed a0 80) are refused as well.
TEST(Utf8Stream, JoinsCharactersThatBlocksSplitAndNamesTheFirstBadByte) {
    struct Case {
        std::vector<std::string> blocks;
        std::string text;   // the whole characters, when the output is good
        std::string error;  // part of the error, when it is not
    };
    for (const auto& c : std::vector<Case>{
             {{"v2.4.15 \xc3", "\xa9\r\n"}, "v2.4.15 \xc3\xa9\r\n", ""},
             {{"\xe2\x82", "\xac"}, "\xe2\x82\xac", ""},
             {{"\xf0\x9f", "\x98", "\x80!"}, "\xf0\x9f\x98\x80!", ""},
             {{"", "Downloading:  42% \xc3\xa9\xe2\x82\xac"}, "Downloading:  42% \xc3\xa9\xe2\x82\xac", ""},
             {{"ok\xff"}, "", "byte 0xff in position 2"},
             {{"abc", "d\xc3", "("}, "", "byte 0xc3 in position 4"},
             {{"ends mid \xc3"}, "", "byte 0xc3 in position 9"},
             {{"\xc0\xaf"}, "", "byte 0xc0 in position 0"},
             {{"x", "\xed\xa0\x80"}, "", "byte 0xed in position 1"}}) {
        SCOPED_TRACE(::testing::PrintToString(c.blocks));
        // A new stream for each row, so positions start again at 0 and no held bytes carry over.
        qv::Utf8Stream stream;
        std::string text;
        try {
            for (const auto& b : c.blocks) text += stream.feed(b);
            // Only this call can tell that the output ended in the middle of a character; feed has
            // to assume that more may come.
            stream.finish();
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "") << "accepted";
            EXPECT_EQ(text, c.text);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(c.error, "") << e.what();
            // Only this part of the message is compared; any wording around it is free.
            EXPECT_NE(std::string(e.what()).find("'utf-8' codec can't decode " + c.error), std::string::npos)
                << e.what();
        }
    }
}

// An empty result means the URL is usable. Ports 1 to 65535 are accepted, so 0 and 65536 fail, and
// 80a fails although it starts with digits. A missing port is an error of its own and is not
// filled in with a default. A bare host and a lone slash both count as naming no kit.
TEST(FirmwareUrl, NamesWhatThePanelWouldLack) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"http://127.0.0.1:8080/fw.kit", std::nullopt},
        {"http://10.1.2.3:1/my%20kit.kit", std::nullopt},
        {"http://:8080/fw.kit", "names no PC address"},
        {"http://127.0.0.1:/fw.kit", "names no port"},
        {"http://127.0.0.1/fw.kit", "names no port"},
        {"http://127.0.0.1:0/fw.kit", "names no usable port"},
        {"http://127.0.0.1:65536/fw.kit", "names no usable port"},
        {"http://127.0.0.1:80a/fw.kit", "names no usable port"},
        {"http://127.0.0.1:8080/", "names no kit file"},
        {"http://127.0.0.1:8080", "names no kit file"},
        {"", "does not begin with http://"},
    };
    for (const auto& [url, problem] : table) EXPECT_EQ(qv::firmware_url_problem(url), problem) << url;
}

}  // namespace

// A console's echo of the typed line is no answer, in however many blocks it comes;
// what cannot be its beginning is given out, and what came before it is the
// console's own.
TEST(CommandEcho, IsTakenOutOfTheAnswer) {
    const std::string command = "webu http://127.0.0.1:8000/TP-100%20kit%20%232.kit";
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::string answer;  // everything given out, the held rest flushed
        bool seen;
        std::string before;
    };
    const std::vector<Case> table = {
        {"one_block", {command + "\r\nDownloading:  5%\r\n"}, "Downloading:  5%\r\n", true, ""},
        {"line_end_in_a_block_of_its_own", {command, "\r", "\nDownloading:  5%\r\n"}, "Downloading:  5%\r\n", true,
         ""},
        {"three_blocks", {command.substr(0, 9), command.substr(9, 20), command.substr(29) + "\r\n 7%"}, " 7%", true,
         ""},
        {"after_the_prompt", {"PANEL-10> ", command + "\r\n", "Download failed\r\nPANEL-10> "},
         "PANEL-10> Download failed\r\nPANEL-10> ", true, "PANEL-10> "},
        {"prompt_in_the_same_block", {"PANEL-10> " + command + "\n 9%"}, " 9%", true, "PANEL-10> "},
        {"long_line_broken_by_the_console", {command.substr(0, 30) + "\r\n" + command.substr(30) + "\r\nok"}, "ok",
         true, ""},
        {"no_echo", {"Downloading:  5%\r\n", "Downloading: 100%\r\n"}, "Downloading:  5%\r\nDownloading: 100%\r\n",
         false, "Downloading:  5%\r\nDownloading: 100%\r\n"},
        {"words_like_its_beginning", {"webu: no such kit\r\n", "w"}, "webu: no such kit\r\nw", false,
         "webu: no such kit\r\nw"},
        {"a_second_echo_is_answer", {command + "\r\n" + command}, command, true, ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        qv::CommandEcho echo(command);
        std::string answer;
        for (const auto& b : c.blocks) answer += echo.feed(b);
        answer += echo.flush();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(echo.seen(), c.seen);
        EXPECT_EQ(echo.before(), c.before);
    }
    // Until it can no longer be the echo, a beginning of it is held back.
    qv::CommandEcho echo(command);
    EXPECT_EQ(echo.feed("Ready.\r\nwebu http://127.0.0.1:8000/TP-100"), "Ready.\r\n");
    EXPECT_EQ(echo.feed("%20kit%20%232.kit\r\n"), "");
    EXPECT_TRUE(echo.seen());
}

// The prompt is the line a console waits on; shown again after a line end of the
// answer, it ends the answer, and the lines quoted are those before it.
TEST(ReadingWebuProgress, PromptShownAgainAndTheLastLinesBeforeIt) {
    EXPECT_EQ(qv::console_prompt("\r\nQuorvel Panel Console\r\nReady.\r\nPANEL-10> "), "PANEL-10>");
    EXPECT_EQ(qv::console_prompt("\r\nQuorvel Panel Console\r\nReady.\r\n"), "");
    EXPECT_EQ(qv::console_prompt("PANEL-10>"), "PANEL-10>");
    struct Case {
        std::vector<std::string> blocks;
        bool again;
        std::string lines;
    };
    for (const auto& c : std::vector<Case>{
             {{"Download failed: HTTP 404\r\nPANEL-10> "}, true, "Download failed: HTTP 404"},
             {{"Downloading:  17%\r\n", "webu: kit rejected\r\n", "bad signature\r\n", "PANEL-10>"}, true,
              "webu: kit rejected / bad signature"},
             {{"a\r\nb\r\nc\r\nd\r\nPANEL-10> "}, true, "b / c / d"},
             {{"PANEL-10> "}, false, ""},  // no line end of the answer came yet
             {{"Downloading:  17%\r\nPANEL-10> Downloading:  18%"}, false, ""},
             {{"Error\r\nPANEL-1"}, false, "Error / PANEL-1"}}) {
        qv::WebuProgress progress;
        progress.expect_prompt("PANEL-10>");
        for (const auto& b : c.blocks) progress.feed(b);
        EXPECT_EQ(progress.prompt_again(), c.again) << ::testing::PrintToString(c.blocks);
        EXPECT_EQ(progress.last_lines(), c.lines) << ::testing::PrintToString(c.blocks);
    }
    qv::WebuProgress no_prompt;
    no_prompt.feed("Download failed\r\n\r\n");
    EXPECT_FALSE(no_prompt.prompt_again());
}

TEST(FirmwareUrl, PathAsThePanelRequestsIt) {
    EXPECT_EQ(qv::url_path("http://127.0.0.1:8000/TP-100%20kit.kit"), "/TP-100%20kit.kit");
    EXPECT_EQ(qv::url_path("http://127.0.0.1:8000"), "");
}
