/*
 * Saves preference records in a temporary folder, reads them back, and checks what survives, what
 * is refused and what is left on disk. full_record supplies fixed values, and some tests find
 * those values in the encoded text and swap them to make damaged or edited files. write_raw puts
 * such text in place without going through the writer. The StorageNames tests stand apart: they
 * check how the file name and folder are derived, and change the process environment to do it.
 */
#include "core/storage/preferences_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PreferencesFile : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the folder is writable again by the time
    // temp goes. The error_code overload keeps a failure here from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);  // a test took them away
    }
    // Creates the folder itself, as a test may call this before anything has been saved. Opening
    // the stream truncates the file, so nothing of an earlier content stays behind the new one.
    void write_raw(const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    // The order of these three matters: dir is initialised from temp, and file from dir.
    qv::test::TempDir temp{"qv-prefs"};
    const fs::path dir = temp.path();
    const fs::path file = dir / "Quorvel Updater" / "Quorvel_Updater.pkl";
};

// Sets its values explicitly, the update times included, so that two calls give records that
// compare equal. BadFilesGiveAClearError and HandEditedButWellFormedFileLoads search the encoded
// form for literal pieces of it, such as the port, the end address and the second unit's time; a
// value changed here has to be changed there too.
qv::Preferences full_record() {
    qv::Preferences p;
    qv::UnitList units;
    for (int i = 0; i < 3; ++i) {
        auto u = std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip("10.0.0." + std::to_string(i + 1)));
        // The index goes into both the seconds and the last microsecond digit: i = 1 gives
        // 01.123451. A reader that dropped the fraction would return another time.
        u->set_last_update(qv::from_iso("2026-12-15T14:05:0" + std::to_string(i) + ".12345" + std::to_string(i)));
        u->set_mac_address("00:60:9f:a1:b2:c" + std::to_string(i));
        u->set_serial_number("SN" + std::to_string(i));
        u->set_hostname("PANEL-" + std::to_string(i));
        u->set_firmware("v2.4.1" + std::to_string(i));
        u->set_status(i == 0 ? "Success" : "Transfer Complete");
        units.push_back(u);
    }
    p.set_main_list(units);
    // Quotes and a non-ASCII letter, so that a round trip also covers escaping in a path.
    p.set_firmware_path("/srv/kits/Überraschung \"quoted\"");
    p.set_firmware_filename("update 1.kit");
    p.set_check_for_updates(false);
    p.set_qrvl_username("dud");
    p.set_qrvl_password("pänel-pw");
    p.set_auto_port(false);
    p.set_http_port(8080);
    p.set_start_ip("10.0.0.1");
    p.set_end_ip("10.0.0.50");
    return p;
}

TEST(StorageNames, FromTheProgramName) {
    EXPECT_EQ(qv::storage_file_name("Quorvel Updater"), "Quorvel_Updater.pkl");
    EXPECT_EQ(qv::storage_file_name("  Quorvel   Updater "), "Quorvel_Updater.pkl");
    setenv("APPDATA", "/tmp/appdata-x", 1);
    EXPECT_EQ(qv::default_storage_path("Quorvel Updater"), fs::path("/tmp/appdata-x/Quorvel Updater"));
    // APPDATA has to go before the next check, as it would win over XDG_CONFIG_HOME; the same
    // holds for XDG_CONFIG_HOME before the check on HOME.
    unsetenv("APPDATA");
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-x", 1);
    EXPECT_EQ(qv::default_storage_path("Quorvel Updater"), fs::path("/tmp/xdg-x/Quorvel Updater"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(qv::default_storage_path("Quorvel Updater"), fs::path(getenv("HOME")) / ".config/Quorvel Updater");
}

// The folder comes from the first of APPDATA, XDG_CONFIG_HOME and HOME (with
// .config) that is set and not empty, its bytes kept as they stand: UTF-8 or not.
TEST(StorageNames, TheFolderFromTheEnvironmentKeepsItsBytes) {
    const char* home = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv has changed HOME.
    const std::optional<std::string> home_was = home ? std::optional<std::string>(home) : std::nullopt;
    using Value = std::optional<std::string>;
    struct Case {
        // An absent value means the variable is unset, an empty string that it is set to nothing.
        // Both must make the search move on to the next variable.
        Value appdata, xdg, home;
        std::string folder;
    };
    // The literal is split before "fung" because f is a hex digit and would join the escape. The
    // second string is not valid UTF-8, so a conversion on the way would fail or change it.
    const std::string utf8 = "/tmp/Pr\xc3\xbc" "fung \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac", latin1 = "/tmp/\xe9t\xe9";
    // Expected when no variable gives a folder: the path is then built on the current directory.
    const std::string here = fs::absolute(".").native();
    const std::vector<Case> cases = {
        {utf8, "/x", "/h", utf8 + "/Quorvel Updater"},
        {latin1, std::nullopt, std::nullopt, latin1 + "/Quorvel Updater"},
        {"", utf8, "/h", utf8 + "/Quorvel Updater"},
        {std::nullopt, "", utf8, utf8 + "/.config/Quorvel Updater"},
        {std::nullopt, std::nullopt, "", here + "/Quorvel Updater"},
    };
    const auto set = [](const char* name, const Value& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        set("APPDATA", c.appdata);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        // Compares the path's own string, byte for byte. A failed EXPECT does not leave the loop,
        // so HOME is still put back below.
        EXPECT_EQ(qv::default_storage_path("Quorvel Updater").native(), c.folder);
    }
    set("APPDATA", std::nullopt);
    set("XDG_CONFIG_HOME", std::nullopt);
    set("HOME", home_was);
}

TEST_F(PreferencesFile, FullRecordRoundTrips) {
    const qv::Preferences p = full_record();
    qv::write_preferences_file(file, p);
    const qv::Preferences back = qv::read_preferences_file(file);
    EXPECT_EQ(back, p);
    // The getter used here gives the plain password, while qrvl_password() gives the token; the
    // checks below look for both in the file's text.
    EXPECT_EQ(back.get_qrvl_password(), "pänel-pw");
    EXPECT_EQ(back.main_list()[2]->last_update(), p.main_list()[2]->last_update());  // microseconds kept
    // The password is stored only as its token.
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("pänel-pw"), std::string::npos);
    EXPECT_NE(text.find(p.qrvl_password()), std::string::npos);
}

TEST_F(PreferencesFile, AwkwardTextSurvivesTheFile) {
    qv::Preferences p;
    // A quote, a backslash and control characters, which JSON does not allow unescaped inside a
    // string.
    auto u = std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip("a\"b\\c\n\r\t\x01\x1f end"));
    u->set_hostname("\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9");  // valid multi-byte text stays as it is
    p.set_main_list({u});
    qv::write_preferences_file(file, p);
    EXPECT_EQ(qv::read_preferences_file(file), p);

    // Bytes that are not UTF-8 (a CSV in another code page) are kept as U+FFFD, and
    // the file stays writable and readable.
    u->set_ip_address(std::string("10.0.0.1\xe9\xff", 10));
    // Each invalid byte gets a replacement of its own: the encoded surrogate ed a0 80 becomes
    // three U+FFFD and the overlong c0 af two. The unit is the one already in p's list, so p needs
    // no new list before it is written again.
    u->set_hostname("\xed\xa0\x80 \xc0\xaf");
    qv::write_preferences_file(file, p);
    const auto back = qv::read_preferences_file(file).main_list().at(0);
    EXPECT_EQ(back->ip_address(), "10.0.0.1\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(back->hostname(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(PreferencesFile, SaveReplacesWholeAndLeavesNoTemporaryFiles) {
    qv::write_preferences_file(file, full_record());
    qv::Preferences empty;
    // A default record over a full one: text left from the longer file would break the parse or
    // the comparison.
    qv::write_preferences_file(file, empty);
    EXPECT_EQ(qv::read_preferences_file(file), empty);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(PreferencesFile, BadFilesGiveAClearError) {
    const std::string good = qv::encode_preferences(full_record());
    // Swaps one piece of the good text. If the piece is not found, the EXPECT names it and
    // replace() throws at that position, so a case cannot go on with an undamaged record.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const struct {
        const char* what;
        std::string content;
        // A word the message must contain; for a bad field it is the field's name, so that the
        // error tells where the fault lies.
        const char* in_error;
    } cases[] = {
        {"empty", "", "parse"},
        {"truncated", good.substr(0, good.size() / 2), "parse"},
        {"not JSON", "\x80\x04\x95 pickled bytes", "parse"},
        {"an array", "[1,2,3]", "preferences record"},
        {"wrong type", replace("\"auto_port\": false", "\"auto_port\": \"no\""), "auto_port"},
        {"missing field", replace("\"end_ip\": \"10.0.0.50\"", "\"other\": 1"), "end_ip"},
        {"unit not an object", replace("\"main_list\": [", "\"main_list\": [7,"), "unit"},
        {"bad date", replace("2026-12-15T14:05:01.123451", "yesterday"), "last_update"},
        {"port as text", replace("\"http_port\": 8080", "\"http_port\": \"8080\""), "http_port"},
        {"unknown format", replace("\"format\": 1", "\"format\": 9"), "format"},
    };
    for (const auto& c : cases) {
        write_raw(c.content);
        try {
            qv::read_preferences_file(file);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.in_error), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // A missing file is an error as well, not a default record.
    fs::remove(file);
    EXPECT_THROW(qv::read_preferences_file(file), std::runtime_error);
}

TEST_F(PreferencesFile, HandEditedButWellFormedFileLoads) {
    std::string text = qv::encode_preferences(full_record());
    // 17 is the length of the text replaced: 11 for the quoted name, 1 for the colon, 1 for the
    // space and 4 for the digits.
    text.replace(text.find("\"http_port\": 8080"), 17, "\"http_port\":    9000");
    write_raw(text);
    EXPECT_EQ(qv::read_preferences_file(file).http_port(), 9000);
}

TEST_F(PreferencesFile, UnreadableFileIsKeptBesideIt) {
    write_raw("garbage the user may still want");
    const fs::path backup = qv::keep_unreadable_file(file);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(backup.parent_path(), file.parent_path());
    std::ifstream in(backup);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "garbage the user may still want");
    EXPECT_NE(qv::keep_unreadable_file(file), backup);  // a second keep never overwrites the first
    // With nothing to keep, the result is an empty path and not an exception.
    EXPECT_TRUE(qv::keep_unreadable_file(dir / "missing.pkl").empty());
}

TEST_F(PreferencesFile, FolderThatCannotBeCreatedFailsCleanly) {
    if (::geteuid() == 0) {
        // root ignores permissions: put a plain file where the folder's parent should be
        std::ofstream(dir / "blocker") << "x";
        EXPECT_THROW(qv::write_preferences_file(dir / "blocker" / "Quorvel Updater" / "f.pkl", qv::Preferences()),
                     std::runtime_error);
    } else {
        // Without write permission no folder can be made inside dir. TearDown gives the permission
        // back.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(qv::write_preferences_file(file, qv::Preferences()), std::runtime_error);
    }
}

TEST_F(PreferencesFile, KillDuringSavesLeavesALoadableFile) {
    // A child saves two different records over and over; it is killed at random
    // moments and the file must always load as one of the two.
    const qv::Preferences a = full_record();
    // Differs from a in port and list, so a mixture of the two would equal neither. The 2000 units
    // make its save longer, which gives the kill more chance to land inside one.
    qv::Preferences b = full_record();
    b.set_http_port(9999);
    qv::UnitList many;
    for (int i = 0; i < 2000; ++i) many.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip("10.1.0.1")));
    b.set_main_list(many);
    // Saved before the first child starts, so there is a file to load even if that child dies
    // before it finishes a save.
    qv::write_preferences_file(file, a);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Starts with b, then alternates. The loop has no exit, which keeps the child from
            // running on into the rest of the test.
            for (int i = 0;; ++i) qv::write_preferences_file(file, i % 2 ? a : b);
        }
        ::usleep(20000 + round * 7000);  // the moment of the kill, another each round
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Read after waitpid, when the child is gone and can no longer write. A half-written file
        // would make this throw.
        const qv::Preferences loaded = qv::read_preferences_file(file);
        EXPECT_TRUE(loaded == a || loaded == b) << "round " << round;
    }
}

}  // namespace
