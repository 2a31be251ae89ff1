// The identity of a picked kit: size and SHA-256, read on a thread of its own.
#include "core/rollout/kit_identity.h"
#include "core/base/utf8_path.h"
#include "core/base/utf8_text.h"
#include "support/eventually.h"
#include "support/kit_bytes.h"
#include "support/system_state.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KitIdentity : public ::testing::Test {
protected:
    fs::path make_kit(const std::string& name, std::size_t size) {
        const fs::path p = dir_ / name;
        qv::test::write_file(p, qv::test::random_kit_bytes(size, size));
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
    qv::test::TempDir temp_{"qv-kit"};
    const fs::path dir_ = temp_.path();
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

// A kit in a folder and under a name that no ANSI code page spells whole: the log
// lines name it in UTF-8, the file itself and why a missing one cannot be read.
TEST_F(KitIdentity, ANameBeyondAnyCodePageIsNamedInUtf8) {
    const std::string folder = "Pr\xc3\xbc" "fung \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac", name = "TP-100 kit #2.kit";
    const fs::path kit = dir_ / qv::path_from_utf8(folder) / qv::path_from_utf8(name);
    qv::test::write_file(kit, qv::test::random_kit_bytes(1000));
    const qv::KitIdentity id = qv::identify_kit(kit);
    EXPECT_EQ(id.file_name, name);
    EXPECT_EQ(qv::kit_identity_line(id), "Kit " + name + ": 1000 bytes, SHA-256 " + sha256sum(kit));

    const fs::path gone = kit.parent_path() / qv::path_from_utf8("\xce\xa9 gone.kit");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    {
        qv::KitIdentifier identifier;
        for (const fs::path& file : {kit, gone}) {
            identifier.identify(file, [&](const std::string& line) {
                std::lock_guard lock(m);
                lines.push_back(line);
                cv.notify_all();
            });
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return lines.size() == (file == kit ? 1u : 2u); }));
        }
    }
    EXPECT_EQ(lines[0], qv::kit_identity_line(id));
    EXPECT_EQ(lines[1], "Kit \xce\xa9 gone.kit: cannot be identified: cannot open '" + dir_.string() + "/" + folder +
                            "/\xce\xa9 gone.kit': No such file or directory");
    for (const auto& line : lines) EXPECT_TRUE(qv::valid_utf8(line)) << line;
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

    // The destructor stops and waits for a reading under way: once it has returned,
    // no thread of the identifier is left that could report anything.
    const auto threads_before = qv::test::thread_count();
    std::size_t lines_before = 0;
    {
        std::lock_guard lock(m);
        lines_before = lines.size();
    }
    {
        qv::KitIdentifier identifier;
        identifier.identify(big, done);
        // Under way: the kit is open, or already read whole on a fast machine.
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(m);
                return qv::test::file_open(big).value_or(true) || lines.size() > lines_before;
            },
            30s));
    }
    EXPECT_EQ(qv::test::thread_count(), threads_before) << "the reading outlived its identifier";
    EXPECT_FALSE(qv::test::file_open(big).value_or(false)) << "the kit is still open";
    std::lock_guard lock(m);
    for (std::size_t i = lines_before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], qv::kit_identity_line(qv::identify_kit(big))) << "only a reading that ended may report";
}

}  // namespace
