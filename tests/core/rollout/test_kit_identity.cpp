// The identity of a picked kit: size and SHA-256, read on a thread of its own.
#include "core/rollout/kit_identity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KitIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-kit-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path make_kit(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (auto& b : bytes) b = static_cast<char>(random());
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // sha256sum (coreutils) is the peer the digest is compared with.
    static std::string sha256sum(const fs::path& p) {
        const std::string cmd = "sha256sum '" + p.string() + "'";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) return {};
        char buf[128] = {};
        const std::size_t n = std::fread(buf, 1, 64, pipe);
        ::pclose(pipe);
        return std::string(buf, n);
    }
    fs::path dir_;
};

TEST_F(KitIdentity, SizeAndDigestMatchSha256sum) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 17}) {
        SCOPED_TRACE(size);
        const fs::path kit = make_kit("fw_" + std::to_string(size) + ".kit", size);
        const qv::KitIdentity id = qv::identify_kit(kit);
        EXPECT_EQ(id.size, size);
        EXPECT_EQ(id.file_name, kit.filename().string());
        EXPECT_EQ(id.sha256, sha256sum(kit));
        EXPECT_EQ(qv::kit_identity_line(id),
                  "Kit " + kit.filename().string() + ": " + std::to_string(size) + " bytes, SHA-256 " + id.sha256);
    }
    EXPECT_THROW(qv::identify_kit(dir_ / "missing.kit"), std::runtime_error);
}

TEST_F(KitIdentity, TheIdentifierReportsOnItsOwnThreadAndTheLatestKitWins) {
    const fs::path big = make_kit("big.kit", 48u << 20), small = make_kit("small.kit", 1000);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    auto done = [&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    };
    {
        qv::KitIdentifier identifier;
        identifier.identify(big, done);
        identifier.identify(small, done);  // picked again before the first was read
        identifier.identify(dir_ / "gone.kit", done);
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] {
            return !lines.empty() && lines.back().find("gone.kit") != std::string::npos;
        }));
    }
    // The small kit's line may or may not have come before it was replaced; the big
    // kit, stopped part way, reports nothing; the missing file says why.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Kit gone.kit: cannot be identified: cannot open", 0), 0u) << lines.back();
    for (const auto& l : lines) EXPECT_EQ(l.find("big.kit"), std::string::npos) << l;
    for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());

    // The destructor stops and waits for a reading under way: nothing is reported
    // once it has returned.
    std::size_t reported = 0;
    {
        qv::KitIdentifier identifier;
        identifier.identify(big, done);
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard lock(m);
        reported = lines.size();
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(m);
    EXPECT_EQ(lines.size(), reported);
}

}  // namespace
