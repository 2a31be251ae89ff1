// Where the Windows build keeps its files, and paths whose names the ANSI code page
// cannot spell: the core's UTF-8 texts must reach the file system as UTF-16.
#include "core/storage/csv_import.h"
#include "core/model/datastore.h"
#include "core/fileserver/served_file.h"
#include "core/storage/preferences_file.h"
#include "core/storage/preferences_writer.h"
#include "core/storage/results_export.h"
#include "core/rollout/kit_check.h"
#include "core/base/utf8_path.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// "Prüfung Ω 日本", written as UTF-8: ü is in the Western code page, Ω and 日本 are not.
const std::string odd_name = "Pr\xc3\xbc" "fung \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac";

class OddFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / qv::path_from_utf8("qv_storage_" + std::to_string(GetCurrentProcessId())) /
              qv::path_from_utf8(odd_name);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
    }
    fs::path dir;
};

qv::Preferences record_with_odd_kit() {
    qv::Preferences p;
    qv::UnitList units;
    auto u = std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip("127.0.0.2"));
    u->set_hostname("PANEL-" + odd_name);
    u->set_status("Success");
    units.push_back(u);
    p.set_main_list(units);
    p.set_firmware_path("C:\\Kits\\" + odd_name);
    p.set_firmware_filename(odd_name + ".kit");
    p.set_qrvl_password("p\xc3\xa4nel");
    return p;
}

TEST(StorageFolder, IsTheWideAppDataFolder) {
    // The folder of a user whose name the ANSI code page cannot spell.
    const std::wstring appdata = L"C:\\users\\\x0174\x03a9\\AppData\\Roaming";
    wchar_t* saved = _wgetenv(L"APPDATA");
    const std::wstring before = saved ? saved : L"";
    ASSERT_EQ(_wputenv_s(L"APPDATA", appdata.c_str()), 0);
    const fs::path got = qv::default_storage_path("Quorvel Updater");
    _wputenv_s(L"APPDATA", before.c_str());
    EXPECT_EQ(got, fs::path(appdata) / L"Quorvel Updater");
    EXPECT_EQ(qv::utf8_of(got), "C:\\users\\\xc5\xb4\xce\xa9\\AppData\\Roaming\\Quorvel Updater");
}

TEST(Utf8Path, RoundTripsEveryCharacter) {
    const std::vector<std::string> names = {odd_name, "plain.kit", "\xf0\x9f\x93\xa6 kit", "C:\\a\\b c\\d.kit"};
    for (const auto& n : names) {
        EXPECT_EQ(qv::utf8_of(qv::path_from_utf8(n)), n);
    }
    EXPECT_EQ(qv::path_from_utf8(odd_name).wstring(), L"Pr\x00fc" L"fung \x03a9 \x65e5\x672c");
}

TEST_F(OddFolder, PreferencesFileIsWrittenReplacedAndReadThere) {
    const fs::path file = dir / "Quorvel Updater" / "Quorvel_Updater.pkl";
    qv::Preferences first = record_with_odd_kit();
    qv::write_preferences_file(file, first);
    EXPECT_EQ(qv::read_preferences_file(file), first);

    // The second save replaces the first whole (MoveFileEx over an existing file).
    qv::Preferences second = first;
    second.set_http_port(8181);
    second.set_auto_port(false);
    qv::write_preferences_file(file, second);
    EXPECT_EQ(qv::read_preferences_file(file), second);
    EXPECT_EQ(qv::read_preferences_file(file).firmware_path(), "C:\\Kits\\" + odd_name);

    // Nothing but the file is left in its folder: no temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// Another program holds the file open without letting it be deleted (as some
// editors and virus scanners do): the save fails with a message and the old file
// stays whole.
TEST_F(OddFolder, ASaveBlockedByAnotherProgramFailsAndKeepsTheOldFile) {
    const fs::path file = dir / "Quorvel_Updater.pkl";
    const qv::Preferences first = record_with_odd_kit();
    qv::write_preferences_file(file, first);
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    qv::Preferences second = first;
    second.set_http_port(9999);
    try {
        qv::write_preferences_file(file, second);
        ADD_FAILURE() << "the save went through a file held open";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(odd_name), std::string::npos) << e.what();
    }
    CloseHandle(held);
    EXPECT_EQ(qv::read_preferences_file(file), first);
}

TEST_F(OddFolder, UnreadableFileIsKeptBesideItself) {
    const fs::path file = dir / "Quorvel_Updater.pkl";
    std::ofstream(file, std::ios::binary) << "{ not json";
    EXPECT_THROW(qv::read_preferences_file(file), std::runtime_error);
    const fs::path kept = qv::keep_unreadable_file(file);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.parent_path(), dir);
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

TEST_F(OddFolder, CsvFileIsImportedFromThere) {
    const fs::path file = dir / qv::path_from_utf8(odd_name + ".csv");
    std::ofstream(file, std::ios::binary) << "127.0.0.2,a\r\n127.0.0.3,b\r\n";
    const qv::CsvFirstFields rows = qv::read_csv_first_fields(file);
    EXPECT_TRUE(rows.complete()) << rows.error;
    EXPECT_EQ(rows.fields, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

    const qv::CsvFirstFields missing = qv::read_csv_first_fields(dir / "missing.csv");
    EXPECT_FALSE(missing.complete());
    EXPECT_NE(missing.error.find(odd_name), std::string::npos) << missing.error;
}

TEST_F(OddFolder, ServedFileGivesSizeAndTimeOfTheKit) {
    const fs::path kit = dir / qv::path_from_utf8(odd_name + ".kit");
    const std::string content(70000, 'k');
    std::ofstream(kit, std::ios::binary) << content;
    const auto file = qv::ServedFile::open(kit);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), content.size());
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(kit)).time_since_epoch());
    EXPECT_EQ(file->modified(), mtime.count());
    EXPECT_FALSE(qv::ServedFile::open(dir));  // a folder is not served
    EXPECT_FALSE(qv::ServedFile::open(dir / "missing.kit"));
}

// A kit picked in such a folder can be sent (a narrow path there read "No firmware
// kit is chosen" for every panel), and a report can be written into it.
TEST_F(OddFolder, KitCheckAndResultsExportFindTheFolder) {
    const fs::path kit = dir / qv::path_from_utf8(odd_name + " #2.kit");
    std::ofstream(kit, std::ios::binary) << "kit";
    const qv::KitCheck check = qv::check_kit(qv::utf8_of(dir), odd_name + " #2.kit");
    EXPECT_EQ(check.problem, qv::KitProblem::none);
    EXPECT_EQ(check.file, kit);
    EXPECT_EQ(qv::check_kit(qv::utf8_of(dir), odd_name + ".kit").problem, qv::KitProblem::missing);

    const fs::path report = dir / qv::path_from_utf8(odd_name + " results.csv");
    qv::ResultRow row;
    row.ip_address = "127.0.0.2";
    row.hostname = "PANEL-" + odd_name;
    row.status = "Success";
    qv::write_results(report, {row});
    std::ifstream in(report, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, qv::results_csv({row}));
    EXPECT_NE(content.find("PANEL-" + odd_name), std::string::npos);
}

}  // namespace

// Status changes during jobs are saved by the writer thread, not only at close: the
// first request after a quiet spell and one that comes within the pause both reach
// the disk while the program runs.
TEST_F(OddFolder, WriterSavesRequestsWithoutAClose) {
    const fs::path file = dir / "Quorvel Updater" / "Quorvel_Updater.pkl";
    fs::create_directories(file.parent_path());
    qv::Preferences record = record_with_odd_kit();
    std::mutex m;  // the record is changed here and read on the writer's side
    qv::PreferencesWriter writer(
        file, [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
        [&] {
            std::lock_guard lock(m);
            return record;
        },
        qv::PreferencesWriter::Options{});
    const auto saved_status = [&] {
        std::error_code ec;
        if (!fs::exists(file, ec)) return std::string();
        return qv::read_preferences_file(file).main_list().front()->status();
    };
    const auto wait_for_status = [&](const std::string& want) {
        for (int i = 0; i < 500 && saved_status() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return saved_status();
    };
    writer.request_save();
    EXPECT_EQ(wait_for_status("Success"), "Success");
    const auto set_status = [&](const std::string& status) {
        std::lock_guard lock(m);
        record.main_list().front()->set_status(status);
    };
    set_status("42%");
    writer.request_save();
    set_status("Rebooting");
    writer.request_save();
    EXPECT_EQ(wait_for_status("Rebooting"), "Rebooting");
}
