// The Windows build's SSH workers and file server against the Linux panel simulator
// (tools/panel_sim), which tests/windows/peers.sh starts beside Wine: panels on
// 127.0.0.2 to 127.0.0.4 port 22 with the password "dud", and one on 127.0.0.9 that
// refuses every password. Wine programs share the machine's loopback.
#include "support/http_test_support.h"
#include "core/model/datastore.h"
#include "core/fileserver/http_server.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_jobs.h"
#include "core/base/utf8_path.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> panels = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const std::string refusing_panel = "127.0.0.9";
// A storage folder and a kit folder whose names the ANSI code page cannot spell.
const std::string odd_name = "Pr\xc3\xbc" "fung \xce\xa9";

bool is_intermediate(const std::string& s) {
    static const std::set<std::string> steps = {"Getting Details", "Requesting Panel Details", "Updating Firmware",
                                                "Sending webu command", "Rebooting Unit"};
    return steps.count(s) || (!s.empty() && s.back() == '%' && s.size() <= 8);
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = fs::temp_directory_path() / qv::path_from_utf8("qv_fleet_" + std::to_string(GetCurrentProcessId())) /
                   qv::path_from_utf8(odd_name);
        fs::create_directories(storage_);
        prefs_.set_qrvl_password("dud");
        bus_.connect(sig::status_update, owner_, {"data"}, [this](const Payload& p) {
            const auto unit = p.get<UnitPtr>("data");
            std::lock_guard lock(mutex_);
            statuses_[unit].push_back(unit->status());
            changed_.notify_all();
        });
        for (int i = 0; i < 4; ++i) {
            workers_.push_back(std::make_unique<SSHJobs>(queue_, prefs_, bus_, storage_ / known_panel_keys_file));
            workers_.back()->start();
        }
    }
    void TearDown() override {
        queue_.close();
        workers_.clear();
        std::error_code ec;
        fs::remove_all(storage_.parent_path(), ec);
    }

    static UnitPtr unit(const std::string& ip) { return std::make_shared<QuorvelUnit>(QuorvelUnit::with_ip(ip)); }

    // Waits until each unit has set its job's last status; gives them all.
    std::map<UnitPtr, std::vector<std::string>> wait_final(const std::vector<UnitPtr>& units) {
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, 120s, [&] {
            for (const auto& u : units) {
                const auto& s = statuses_[u];
                if (s.empty() || is_intermediate(s.back())) return false;
            }
            return true;
        });
        EXPECT_TRUE(done) << "a job did not end";
        return statuses_;
    }

    fs::path storage_;
    SignalBus bus_;
    JobQueue queue_;
    Preferences prefs_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::vector<std::unique_ptr<SSHJobs>> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<UnitPtr, std::vector<std::string>> statuses_;
};

TEST_F(Fleet, QueriesFillTheRecordsAndKeepTheKeysInTheStorageFolder) {
    std::vector<UnitPtr> units;
    for (const auto& ip : panels) units.push_back(unit(ip));
    for (const auto& u : units) queue_.put(Job{std::string("get_unit_info"), u});
    auto all = wait_final(units);
    for (const auto& u : units) {
        SCOPED_TRACE(u->ip_address());
        EXPECT_EQ(all[u].back(), "Success");
        EXPECT_EQ(u->firmware(), "v2.4.15");
        EXPECT_FALSE(u->hostname().empty());
        EXPECT_EQ(u->mac_address().size(), 17u) << u->mac_address();
    }
    // Each panel's first key is on record, in the folder with the odd name.
    std::ifstream in(storage_ / known_panel_keys_file);
    const std::string keys(std::istreambuf_iterator<char>(in), {});
    for (const auto& ip : panels) EXPECT_NE(keys.find(ip), std::string::npos) << ip << " in\n" << keys;

    // A second round checks the keys on record and goes through again.
    std::vector<UnitPtr> again;
    for (const auto& ip : panels) again.push_back(unit(ip));
    for (const auto& u : again) queue_.put(Job{std::string("get_unit_info"), u});
    all = wait_final(again);
    for (const auto& u : again) EXPECT_EQ(all[u].back(), "Success") << u->ip_address();
}

TEST_F(Fleet, ARefusedPasswordBecomesTheUnitsStatus) {
    const auto u = unit(refusing_panel);
    queue_.put(Job{std::string("get_unit_info"), u});
    auto all = wait_final({u});
    EXPECT_EQ(all[u].back(),
              "Authentication failed. -- If the username and password is correct, the panel maybe out of "
              "connections. Reboot panel to correct.");
}

// The kit lies in a folder with the odd name and is served by the Windows build's
// own file server; each panel fetches it with webu, and the server's progress for
// each panel's address reaches 100 %.
TEST_F(Fleet, UpdatesFetchTheKitFromTheWindowsFileServer) {
    const fs::path kit_folder = storage_ / qv::path_from_utf8("kits " + odd_name);
    // No blank in the name: the panel reads its command line up to the first one.
    const std::string kit_name = "fw-Pr\xc3\xbc" "fung.kit";
    test::write_file(kit_folder / qv::path_from_utf8(kit_name), test::pattern_bytes(3 * 1024 * 1024 + 123));
    test::Recorder server_reports(bus_);
    test::ServedFolder served(bus_, server_reports, kit_folder);
    ASSERT_GT(served.port(), 0);

    std::vector<UnitPtr> units;
    for (const auto& ip : panels) units.push_back(unit(ip));
    // The name goes out as it stands, as the firmware URL is built.
    const std::string url = "http://127.0.0.1:" + std::to_string(served.port()) + "/" + kit_name;
    for (const auto& u : units) queue_.put(Job{std::string("update_firmware"), u, url});
    auto all = wait_final(units);
    for (const auto& u : units) EXPECT_EQ(all[u].back(), "Success") << u->ip_address();

    const auto progress = server_reports.progress();
    for (const auto& ip : panels) {
        const bool whole = std::any_of(progress.begin(), progress.end(),
                                       [&](const auto& p) { return p.first == ip && p.second == "100%"; });
        EXPECT_TRUE(whole) << ip << " never reached 100% at the server";
    }
    MyHTTPServer::wait_for_transfers();
}

}  // namespace
