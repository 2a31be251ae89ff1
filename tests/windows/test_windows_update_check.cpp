// The update check of the Windows build trusts what Windows trusts: the server's
// certificate is checked against the Windows certificate store, not against a CA
// file. tests/windows/peers.sh serves an update on https://localhost:8443 with a
// certificate signed by a CA made for the run ($QV_PEERS_DIR/ca.pem), which no
// Windows store holds.
#include "core/update/auto_update.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv;

// By name: the certificate names the server as "localhost".
const std::string server = "https://localhost:8443";

std::string peers_file(const std::string& name) {
    const char* dir = std::getenv("QV_PEERS_DIR");
    return dir ? std::string("Z:") + dir + "/" + name : std::string();
}

struct Outcome {
    std::vector<std::string> urls;  // "Software Update" deliveries
    std::string console;
};

Outcome check_once() {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    Outcome out;
    std::mutex mutex;
    bus.connect(sig::software_update, owner, {"url"}, [&](const Payload& p) {
        std::lock_guard lock(mutex);
        out.urls.push_back(p.get<std::string>("url"));
    });
    std::ostringstream console;
    std::streambuf* saved = std::cout.rdbuf(console.rdbuf());
    {
        AutoUpdate check(bus, server, "Quorvel Updater", "v0.0.5");
        check.run();
    }
    std::cout.rdbuf(saved);
    out.console = console.str();
    return out;
}

// A server whose certificate chain does not end in a root that Windows trusts is
// refused before its answer counts, and nothing is offered. (peers.sh checks with
// curl and the run's CA that the server itself is sound.) Under Wine this rests on
// the program's own check: Wine's TLS layer lets such a server through.
TEST(UpdateCheckOnWindows, RefusesAServerThatWindowsDoesNotTrust) {
    if (peers_file("ca.pem").empty()) GTEST_SKIP() << "QV_PEERS_DIR is not set: run through scripts/test_windows.sh";
    for (int round = 0; round < 2; ++round) {
        const Outcome untrusted = check_once();
        EXPECT_TRUE(untrusted.urls.empty());
        EXPECT_EQ(untrusted.console.rfind("Error in update_check:  SSL certificate problem: ", 0), 0u)
            << untrusted.console;
        EXPECT_NE(untrusted.console.find("not trusted by Windows"), std::string::npos) << untrusted.console;
    }
}

}  // namespace
