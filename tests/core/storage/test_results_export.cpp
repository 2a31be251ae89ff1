// The rollout report: its bytes as a spreadsheet reads them, the round trip through
// the CSV import, and the one-step replacement of the file.
#include "core/storage/csv_import.h"
#include "core/storage/preferences_file.h"
#include "core/storage/results_export.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

qv::LocalDateTime at(const std::string& iso) { return qv::from_iso(iso); }

// Binary mode brings the byte-order mark and each \r\n back unchanged. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ResultsExport : public ::testing::Test {
protected:
    // Must stay above dir_, which is initialised from it: members are built in the order they are
    // declared.
    qv::test::TempDir temp_{"qv-export"};
    const fs::path dir_ = temp_.path();
};

TEST_F(ResultsExport, RowsAsASpreadsheetReadsThem) {
    struct Case {
        const char* name;
        qv::ResultRow row;
        // The expected record with its closing \r\n but without the byte-order mark, which the
        // loop puts in front.
        std::string line;
    };
    const std::string login =
        "Authentication failed. -- If the username and password is correct, the panel maybe out of connections. "
        "Reboot panel to correct.";
    // The plain row shows that fractions of a second are cut off, not rounded: 14:05:09.999999
    // becomes 14:05:09. In the formula row the apostrophe goes inside the quotes, before the
    // doubled ones, while +1 gets an apostrophe and needs no quotes. The -- in the login text is
    // not at its start, so that text is quoted for its comma and gets no apostrophe.
    const std::vector<Case> cases{
        {"plain", {"10.0.0.2", "PANEL-2", "00:60:9f:00:01:02", "v2.4.2", "Success", at("2026-03-04T14:05:09.999999")},
         "10.0.0.2,PANEL-2,00:60:9f:00:01:02,v2.4.2,Success,2026-03-04T14:05:09\r\n"},
        {"a failure text with commas is quoted whole",
         {"10.0.0.3", "", "", "", "Unable to update firmware: a, b", at("2026-03-04T00:00:00")},
         "10.0.0.3,,,,\"Unable to update firmware: a, b\",2026-03-04T00:00:00\r\n"},
        {"quotes are doubled, line ends kept inside quotes",
         {"10.0.0.4", "say \"hi\"", "", "", "line one\nline two", at("2026-03-04T00:00:01")},
         "10.0.0.4,\"say \"\"hi\"\"\",,,\"line one\nline two\",2026-03-04T00:00:01\r\n"},
        {"the login hint is not a formula", {"10.0.0.5", "", "", "", login, at("2026-03-04T00:00:02")},
         "10.0.0.5,,,,\"" + login + "\",2026-03-04T00:00:02\r\n"},
        {"text a spreadsheet would run as a formula is written as text",
         {"10.0.0.6", "=HYPERLINK(\"http://x\")", "+1", "-2", "@SUM(A1)", at("2026-03-04T00:00:03")},
         "10.0.0.6,\"'=HYPERLINK(\"\"http://x\"\")\",'+1,'-2,'@SUM(A1),2026-03-04T00:00:03\r\n"},
        {"UTF-8 text as it is", {"10.0.0.7", "Raum Größe", "", "", " 42%", at("2026-12-31T23:59:59")},
         "10.0.0.7,Raum Größe,,, 42%,2026-12-31T23:59:59\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::results_csv({c.row}), "\xEF\xBB\xBF" + c.line);
    }
    // With no rows the report is the byte-order mark alone, as there is no header line.
    EXPECT_EQ(qv::results_csv({}), "\xEF\xBB\xBF");
}

TEST_F(ResultsExport, TheReportImportsAgainAsTheSameUnitList) {
    std::vector<qv::ResultRow> rows;
    std::vector<std::string> ips;
    // Each third unit, 13 of the 40, gets a text with a comma, quotes and a line end. A reader
    // that ended a record at every line end would return 53 first fields in place of 40.
    for (int i = 1; i <= 40; ++i) {
        const std::string ip = "192.168.7." + std::to_string(i);
        ips.push_back(ip);
        rows.push_back({ip, "PANEL-" + std::to_string(i), "00:60:9f:00:07:" + std::to_string(10 + i), "v2.4." + std::to_string(i),
                        i % 3 ? "Success" : "Connection refused, \"port 22\"\r\nsecond line", qv::local_now()});
    }
    const fs::path file = dir_ / "report.csv";
    qv::write_results(file, rows);
    const auto bytes = read(file);
    ASSERT_EQ(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    // The comparison with ips also shows that the byte-order mark does not stick to the first
    // address.
    const qv::CsvFirstFields back = qv::read_csv_first_fields(file);
    EXPECT_TRUE(back.complete()) << back.error;
    EXPECT_EQ(back.fields, ips);
}

// Python's csv module, a reader nobody here wrote, reads the same fields back.
TEST_F(ResultsExport, PythonsCsvReaderReadsTheFields) {
    if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
    const std::vector<qv::ResultRow> rows{
        {"10.0.0.1", "Größe, \"A\"", "m", "v1", "multi\nline", at("2026-01-02T03:04:05")},
        {"10.0.0.2", "", "", "", "=1+1", at("2026-01-02T03:04:06")},
    };
    const fs::path file = dir_ / "r.csv", out = dir_ / "fields.txt";
    qv::write_results(file, rows);
    // The utf-8-sig codec drops the byte-order mark, and newline='' leaves line ends to the csv
    // module, so the one inside a quoted field survives. repr() turns all rows into one text to
    // compare.
    const std::string cmd = "python3 -c \"import csv,sys; r=list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', "
                            "newline=''))); open(sys.argv[2],'w',encoding='utf-8').write(repr(r))\" " +
                            file.string() + " " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // repr() writes a line end as a backslash and an n, and changes to double quotes for the cell
    // that begins with an apostrophe.
    EXPECT_EQ(read(out),
              "[['10.0.0.1', 'Größe, \"A\"', 'm', 'v1', 'multi\\nline', '2026-01-02T03:04:05'], "
              "['10.0.0.2', '', '', '', \"'=1+1\", '2026-01-02T03:04:06']]");
}

TEST_F(ResultsExport, AFailedWriteLeavesTheOldReportWhole) {
    const fs::path file = dir_ / "report.csv";
    qv::write_results(file, {{"10.0.0.1", "", "", "", "Success", qv::local_now()}});
    const std::string before = read(file);
    // A folder in place of the file cannot be replaced by a file.
    EXPECT_THROW(qv::write_results(dir_, {{"10.0.0.2", "", "", "", "x", qv::local_now()}}), std::runtime_error);
    // A missing parent folder is an error too; the write does not create it.
    EXPECT_THROW(qv::write_results(dir_ / "missing" / "r.csv", {}), std::runtime_error);
    EXPECT_EQ(read(file), before);
    // Replacing an earlier report leaves nothing of it behind, and no temporary files.
    qv::write_results(file, {{"10.0.0.3", "", "", "", "Success", qv::local_now()}});
    EXPECT_EQ(qv::read_csv_first_fields(file).fields, std::vector<std::string>{"10.0.0.3"});
    // Counts everything in dir_, so a leftover temporary file or a newly made "missing" folder
    // would raise it above 1.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// The report is the user's to pass on: its permissions are those the user's other
// files get (the umask), while the preferences, which hold the enciphered password,
// stay the owner's alone.
TEST_F(ResultsExport, TheReportIsReadableAsTheUsersOtherFilesAre) {
    struct Case {
        mode_t umask;
        fs::perms report;
    };
    using P = fs::perms;
    // The report's mode is 0666 less the umask: 022 gives 0644, 002 gives 0664 and 077 gives 0600.
    const Case cases[] = {
        {022, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {002, P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read},
        {077, P::owner_read | P::owner_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        // The umask belongs to the whole process, so it is put back right after the two writes.
        const mode_t before = ::umask(c.umask);
        const fs::path report = dir_ / "report.csv", prefs = dir_ / "Quorvel_Updater.pkl";
        qv::write_results(report, {{"10.0.0.1", "", "", "", "Success", qv::local_now()}});
        qv::write_preferences_file(prefs, qv::Preferences());
        ::umask(before);
        EXPECT_EQ(fs::status(report).permissions(), c.report);
        EXPECT_EQ(fs::status(prefs).permissions(), P::owner_read | P::owner_write);
        // Both files go before the next pass, so that each umask acts on newly created files.
        fs::remove(report);
        fs::remove(prefs);
    }
}

}  // namespace
