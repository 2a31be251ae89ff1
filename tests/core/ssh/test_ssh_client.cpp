// The store of known panel keys: forgetting the key of one address.
#include "core/ssh/ssh_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ForgetPanelKey, RemovesEveryEntryOfThatAddressOnly) {
    const qv::test::TempDir temp("qv-forget");
    const fs::path& dir = temp.path();
    const fs::path file = dir / qv::known_panel_keys_file;
    {
        // The inner block closes the stream, so the entries are flushed to disk before
        // forget_panel_key reads the file.
        std::ofstream out(file);
        out << "# panels of the lobby\n"
               "127.0.0.2 ssh-ed25519 AAAAkeyA\n"
               "127.0.0.20 ssh-ed25519 AAAAkeyB\n"
               "[127.0.0.2]:2222 ssh-ed25519 AAAAkeyC\n"
               "10.0.0.1,127.0.0.2 ssh-rsa AAAAkeyD\n"
               "@revoked 127.0.0.2 ssh-ed25519 AAAAkeyE\n"
               "[127.0.0.22]:22 ssh-ed25519 AAAAkeyF\n";
    }
    // The four are the plain entry, the one with port 2222, the @revoked one and the shared line,
    // which counts although it only loses this name and stays for 10.0.0.1. The addresses ending
    // in .20 and .22 catch a match by mere prefix.
    EXPECT_EQ(qv::forget_panel_key(file, "127.0.0.2"), 4);
    EXPECT_EQ(read_all(file),
              "# panels of the lobby\n"
              "127.0.0.20 ssh-ed25519 AAAAkeyB\n"
              "10.0.0.1 ssh-rsa AAAAkeyD\n"
              "[127.0.0.22]:22 ssh-ed25519 AAAAkeyF\n");
    EXPECT_EQ(qv::forget_panel_key(file, "127.0.0.2"), 0);
    // A store that does not exist yet counts as holding no entry, and forgetting must not create
    // it.
    EXPECT_EQ(qv::forget_panel_key(dir / "missing", "127.0.0.2"), 0);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
