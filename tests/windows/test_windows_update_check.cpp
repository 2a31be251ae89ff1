// The update check of the Windows build trusts what Windows trusts: libcurl with
// Schannel checks the server's certificate against the Windows certificate store,
// not against a CA file. tests/windows/peers.sh serves an update on
// https://127.0.0.1:8443 with a certificate signed by a CA made for the run
// ($QV_PEERS_DIR/ca.pem); the test puts that CA into the user's trusted roots and
// takes it out again.
#include "auto_update.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv;

const std::string server = "https://127.0.0.1:8443";

std::string peers_file(const std::string& name) {
    const char* dir = std::getenv("QV_PEERS_DIR");
    return dir ? std::string("Z:") + dir + "/" + name : std::string();
}

std::vector<BYTE> der_of_pem(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return {};
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return {};
    der.resize(size);
    return der;
}

// The CA among the current user's trusted roots for the life of the object.
class TrustedRoot {
public:
    explicit TrustedRoot(const std::vector<BYTE>& der) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_ && CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                       &added_))
            return;
        added_ = nullptr;
    }
    ~TrustedRoot() {
        if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
        if (store_) CertCloseStore(store_, 0);
    }
    bool ok() const { return added_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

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

TEST(UpdateCheckOnWindows, TrustsTheWindowsCertificateStoreOnly) {
    const std::string ca_file = peers_file("ca.pem");
    if (ca_file.empty()) GTEST_SKIP() << "QV_PEERS_DIR is not set: run through scripts/test_windows.sh";
    std::ifstream in(ca_file);
    const std::string pem(std::istreambuf_iterator<char>(in), {});
    const auto der = der_of_pem(pem);
    ASSERT_FALSE(der.empty()) << "no certificate in " << ca_file;

    // Not yet trusted by Windows: the check fails with one console line and offers nothing.
    const Outcome untrusted = check_once();
    EXPECT_TRUE(untrusted.urls.empty());
    EXPECT_EQ(untrusted.console.rfind("Error in update_check: ", 0), 0u) << untrusted.console;

    {
        TrustedRoot root(der);
        ASSERT_TRUE(root.ok()) << "cannot add the CA to the user's trusted roots: " << GetLastError();
        const Outcome trusted = check_once();
        EXPECT_EQ(trusted.console, "");
        EXPECT_EQ(trusted.urls, std::vector<std::string>{server + "/updates/quorvel_updater"});
    }

    // Taken out again, the CA is no longer trusted.
    const Outcome removed = check_once();
    EXPECT_TRUE(removed.urls.empty());
    EXPECT_EQ(removed.console.rfind("Error in update_check: ", 0), 0u) << removed.console;
}

}  // namespace
