/*
 * Checks how a server's version answer is parsed, ordered against the program's own version and
 * turned into either one update offer or one console line. The first tests call the parser, the
 * comparison and the address building directly. The others run whole checks over loopback, against
 * an openssl s_server with a throwaway CA or against a listener that never answers. run_check()
 * carries most of these: it subscribes to the bus, captures stdout, starts and joins the check,
 * and returns what was offered and printed. The tests on the openssl server share one instance and
 * its one version file, so a test that depends on the answer writes it before its check.
 */
#include "core/update/auto_update.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- The version grammar and its order -------------------------------------------

enum class Offer { invalid, older, same, newer };

struct VersionCase {
    const char* answer;  // the server's whole answer, first character included
    // How the answer stands to 0.0.5 once its first character is gone; invalid means that the
    // parser must throw.
    Offer against_v005;
};

// Against the program's own "v0.0.5"; the server's first character is dropped.
const VersionCase version_cases[] = {
    {"v0.0.6", Offer::newer},
    {"v0.0.5", Offer::same},
    {"v0.0.5b1", Offer::older},
    {"v0.1", Offer::newer},
    {"v0.0.6a1", Offer::newer},
    {"v0.0.6\n", Offer::newer},
    {"v0.0.6\r\n", Offer::invalid},
    {"0.0.6", Offer::invalid},  // loses its first digit: ".0.6"
    {"v0.0.5a1", Offer::older},
    {"v0.0", Offer::older},
    {"v0.0.5\n", Offer::same},
    {"v00.000.0005", Offer::same},  // leading zeros do not count
    {"v0.0.10", Offer::newer},      // numbers, not texts: 10 > 5
    {"v0.0.99999999999999999999999999", Offer::newer},
    {"V1.0", Offer::newer},  // any first character
    {"\xc3\xa9" "1.0", Offer::newer},  // a first character of two bytes
    {"v0.0.6.1", Offer::invalid},
    {"v0.0.6 ", Offer::invalid},
    {"v 0.0.6", Offer::invalid},
    {"v0.0.6\n\n", Offer::invalid},
    {"v0.0.6c1", Offer::invalid},
    {"v0.0.6a", Offer::invalid},
    {"v0.0.6-rc1", Offer::invalid},
    {"v0..6", Offer::invalid},
    {"v.0.6", Offer::invalid},
    {"v1", Offer::invalid},
    {"v", Offer::invalid},
    {"", Offer::invalid},
    {"<html><body>404 Not Found</body></html>", Offer::invalid},
};

// Drops one character, not one byte: the table's \xc3\xa9 is a single character of two bytes,
// known here by its lead byte \xc3, the only one handled. An empty answer is passed on as it is,
// since substr(1) on it would throw.
std::string_view after_first(std::string_view s) { return s.empty() ? s : s.substr(s[0] == '\xc3' ? 2 : 1); }

TEST(StrictVersion, TableOfServerAnswersAgainstV005) {
    const qv::StrictVersion own = qv::parse_strict_version("0.0.5");
    for (const auto& c : version_cases) {
        // PrintToString escapes control characters, so a failure shows whether the answer ended in
        // \n or \r\n.
        SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
        // Stays empty when the parser throws, which is how the invalid rows are recognised below.
        // Only std::invalid_argument is caught; another type of exception fails the test.
        std::optional<qv::StrictVersion> v;
        try {
            v = qv::parse_strict_version(after_first(c.answer));
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("invalid version number '", 0), 0u) << e.what();
        }
        if (c.against_v005 == Offer::invalid) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value());
        const auto order = qv::compare_versions(*v, own);
        // For "v0.0.5b1" the parser sees 0.0.5b1, a pre-release that sorts before 0.0.5, so the
        // order is negative and the result is older.
        const Offer got = order < 0 ? Offer::older : order > 0 ? Offer::newer : Offer::same;
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.against_v005));
    }
}

// Compares each pair in both directions, so an order that contradicts itself when the sides are
// swapped fails as well.
TEST(StrictVersion, OrderOfPairs) {
    struct Pair {
        const char *a, *b;
        int order;
    };
    // A missing third number counts as 0, so 1.2 equals 1.2.0. The numbers decide before the
    // pre-release tag does: 1.2.1a1 is above 1.2, though 1.2a1 is below it. Tag numbers compare as
    // numbers, so b10 is above b9 and b01 equals b1.
    const Pair pairs[] = {
        {"1.2", "1.2.0", 0},   {"1.2a1", "1.2", -1},    {"1.2a2", "1.2b1", -1}, {"1.2b1", "1.2b2", -1},
        {"1.2b10", "1.2b9", 1}, {"1.10", "1.9", 1},      {"2.0", "1.99.99", 1},  {"1.2.0a1", "1.2a1", 0},
        {"1.2.1a1", "1.2", 1}, {"0.0.6a1", "0.0.5", 1}, {"1.0b01", "1.0b1", 0},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
        const auto a = qv::parse_strict_version(p.a);
        const auto b = qv::parse_strict_version(p.b);
        const auto ab = qv::compare_versions(a, b);
        const auto ba = qv::compare_versions(b, a);
        EXPECT_EQ(ab < 0 ? -1 : ab > 0 ? 1 : 0, p.order);
        EXPECT_EQ(ba < 0 ? -1 : ba > 0 ? 1 : 0, -p.order);
    }
}

TEST(AutoUpdateAddresses, BuiltFromServerAndProgramName) {
    qv::SignalBus bus;
    qv::AutoUpdate check(bus, "https://updates.example.test", "Quorvel Updater", "v0.0.5");
    EXPECT_EQ(check.version_address(), "https://updates.example.test/updates/quorvel_updater/current_version");
    EXPECT_EQ(check.download_page(), "https://updates.example.test/updates/quorvel_updater");
    // Blanks at the ends go, each inner run of blanks and tabs becomes one underscore, and letters
    // become lower case.
    EXPECT_EQ(qv::update_name("  Quorvel \t  Updater  "), "quorvel_updater");
    EXPECT_EQ(qv::update_name("Quorvel"), "quorvel");
}

// ---- The whole check against an HTTPS server on loopback --------------------------

int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A free port on 127.0.0.1, as the system hands it out.
int free_port() {
    // The zeroed address asks for port 0, so the kernel picks a free one, which getsockname then
    // reads back. The port is released before the return, so another process can take it before
    // the caller binds it; UpdateServer makes several attempts for that reason.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Tests only that a TCP connection is accepted. No TLS is spoken, and the connection is closed at
// once.
bool can_connect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl
// program; `openssl s_server -WWW` serves the files of www/ over TLS with them.
class UpdateServer {
public:
    // Makes the certificates, then starts the server. Nothing is thrown on failure: ok turns
    // false, and the fixture's SetUp reports it.
    UpdateServer() {
        www = dir / "www";
        fs::create_directories(www / "updates" / "quorvel_updater");
        const std::string d = dir.string();
        // -nodes leaves the private keys unencrypted, so openssl never stops to ask for a pass
        // phrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before openssl reads it. The certificate names the IP address and no DNS name, which the
        // "host name" case relies on.
        std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
        // The order matters: signing server.pem needs the CA's key and certificate and the
        // server's request from the commands before it. The && chain stops at the first command
        // that fails.
        ok = run_quietly("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + d +
                         "/ca.pem -days 2 -subj /CN=QvTestCA -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign,cRLSign") == 0 &&
             run_quietly("openssl req " + ec + "-keyout " + d + "/server.key -out " + d +
                         "/server.csr -subj /CN=127.0.0.1") == 0 &&
             run_quietly("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                         "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf") == 0 &&
             // A second CA that signed nothing here: trusting it must not help.
             run_quietly("openssl req -x509 " + ec + "-keyout " + d + "/other.key -out " + d +
                         "/other.pem -days 2 -subj /CN=QvOtherCA") == 0;
        // Each attempt takes a new port. pid becomes positive only when a started server accepts
        // connections, which ends the loop.
        for (int attempt = 0; ok && attempt < 5 && pid <= 0; ++attempt) start_server();
        ok = ok && pid > 0;
    }

    // Waiting for the child reaps it and makes sure it has ended before temp, destroyed after this
    // body, goes with the folder being served.
    ~UpdateServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Replaces the whole version file; the temporary stream closes it before the return, so a
    // check started afterwards reads the new body. Binary mode keeps \r\n as given.
    void answer(const std::string& body) const {
        std::ofstream(www / "updates" / "quorvel_updater" / "current_version", std::ios::binary) << body;
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
    std::string ca_file() const { return (dir / "ca.pem").string(); }
    std::string other_ca_file() const { return (dir / "other.pem").string(); }

    // Has to come before dir, which takes its path from it.
    qv::test::TempDir temp{"qv-update"};
    const fs::path dir = temp.path();
    fs::path www;
    int port = 0;
    pid_t pid = -1;
    bool ok = false;

private:
    // Forks one s_server and sets pid only if it accepts connections within five seconds.
    // Otherwise the child has been reaped on return and pid is still -1, so the constructor can
    // try again.
    void start_server() {
        port = free_port();
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
        const pid_t child = ::fork();
        if (child == 0) {
            // -WWW serves paths relative to the working directory, so the child moves there and
            // the test's own directory stays as it was. _exit leaves without running the exit
            // handlers or flushing the buffers copied from the test process.
            if (::chdir(www.c_str()) != 0) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
                     cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Set inside the polling condition, so that the code after it knows why the wait ended.
        // When ended is true, waitpid has already reaped the child and it must not be waited for
        // again; when neither is set, the time ran out and the child is killed.
        bool serving = false, ended = false;
        eventually(
            [&] { return (serving = can_connect(port)) || (ended = ::waitpid(child, nullptr, WNOHANG) == child); }, 5s,
            50ms);
        if (serving) {
            pid = child;
            return;
        }
        if (ended) return;  // the port was taken meanwhile: try another
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
};

// A listener on loopback that accepts connections into its backlog and never
// answers: the TLS handshake waits for ever.
class SilentServer {
public:
    // accept() is never called: the kernel completes the TCP connection by itself, so the client
    // gets as far as the TLS handshake and then hears nothing.
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
    // A client has connected and waits in the backlog (at most `limit`).
    bool wait_for_client(std::chrono::milliseconds limit) const {
        // A listening socket becomes readable when a connection waits to be accepted. poll gives 0
        // on time-out and -1 on error, so only 1 counts as a client.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    int fd = -1;
    int port = 0;
};

struct Outcome {
    std::vector<std::pair<std::string, std::string>> offers;  // (message, url) of "Software Update"
    std::string console;
};

// Runs one check from start to end and returns when it is over. Subscribing and capturing come
// before start(), so that no offer or line is missed.
Outcome run_check(const std::string& server_url, qv::AutoUpdateOptions options,
                  const std::string& version = "v0.0.5") {
    qv::SignalBus bus;
    qv::ReceiverLife life;
    Outcome out;
    std::mutex m;
    bus.connect(qv::sig::software_update, life.weak(), {"message", "url"}, [&](const qv::Payload& p) {
        // The lock lets the handler be called from another thread. The offers are read without it,
        // but only after join().
        std::lock_guard lock(m);
        out.offers.emplace_back(p.get<std::string>("message"), p.get<std::string>("url"));
    });
    testing::internal::CaptureStdout();
    {
        qv::AutoUpdate check(bus, server_url, "Quorvel Updater", version, std::move(options));
        check.start();
        check.join();
    }
    // Read after the inner block, so anything printed while the check is being destroyed is
    // captured too.
    out.console = testing::internal::GetCapturedStdout();
    return out;
}

// One server serves the whole suite, so the certificates are made only once.
class UpdateCheck : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new UpdateServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test uses a server that did
    // not start.
    void SetUp() override { ASSERT_TRUE(server->ok) << "the openssl program could not make the test server"; }

    qv::AutoUpdateOptions trusted() const {
        qv::AutoUpdateOptions o;
        o.ca_file = server->ca_file();
        o.timeout = 10s;
        return o;
    }

    static UpdateServer* server;
};
UpdateServer* UpdateCheck::server = nullptr;

// Ends in two blanks. The tests look for it with rfind(..., 0), which matches only at the very
// start of the output.
const std::string error_line = "Error in update_check:  ";

TEST_F(UpdateCheck, ServerAnswersDecideTheOffer) {
    struct Case {
        std::string answer;
        bool offer;
        std::string console_part;  // empty: no console line at all
    };
    // The messages quote the answer without its first character: "0.0.6" is reported as '.0.6',
    // and the HTML page loses its "<". Line ends appear escaped, which keeps the report on one
    // line. The last answer is 1,048,576 bytes long, well over the limit of 65,536.
    const Case cases[] = {
        {"v0.0.6", true, ""},
        {"v0.0.6\n", true, ""},
        {"v0.1", true, ""},
        {"v0.0.5", false, ""},
        {"v0.0.5b1", false, ""},
        {"v0.0.6\r\n", false, "invalid version number '0.0.6\\r\\n'"},
        {"0.0.6", false, "invalid version number '.0.6'"},
        {"", false, "invalid version number ''"},
        {"<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head></html>\n", false,
         "invalid version number '!DOCTYPE html>"},
        {std::string(1 << 20, '9'), false, "longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, or the longest answer would put a megabyte into the failure text.
        SCOPED_TRACE(testing::PrintToString(c.answer.substr(0, 40)));
        server->answer(c.answer);
        const Outcome out = run_check(server->url(), trusted());
        if (c.offer) {
            // Exactly one offer: a repeated signal fails as well, and the indexing below needs the
            // element.
            ASSERT_EQ(out.offers.size(), 1u);
            EXPECT_EQ(out.offers[0].first, "update");
            EXPECT_EQ(out.offers[0].second, server->url() + "/updates/quorvel_updater");
        } else {
            EXPECT_TRUE(out.offers.empty());
        }
        if (c.console_part.empty()) {
            EXPECT_EQ(out.console, "");
        } else {
            EXPECT_EQ(out.console.rfind(error_line, 0), 0u) << out.console;
            EXPECT_NE(out.console.find(c.console_part), std::string::npos) << out.console;
            EXPECT_EQ(std::count(out.console.begin(), out.console.end(), '\n'), 1) << "one console line";
        }
    }
}

TEST_F(UpdateCheck, MissingVersionFileGivesTheConsoleLine) {
    // s_server answers a missing file with an error text, as a web server answers a
    // wrong path with an error page: the status is not examined, the body fails.
    const Outcome out = run_check(server->url() + "/nothing-here", trusted());
    EXPECT_TRUE(out.offers.empty());
    EXPECT_EQ(out.console.rfind(error_line + "invalid version number", 0), 0u) << out.console;
}

TEST_F(UpdateCheck, CertificatesThatDoNotVerifyAreRefused) {
    // A version that would be offered, so an empty offer list shows that the connection was
    // refused and not that the answer was too old.
    server->answer("v0.0.6");
    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
        std::string console_part;
    };
    const Case cases[] = {
        // The system's store does not know the test CA.
        {"system store", server->url(), "", "certificate"},
        {"another CA", server->url(), server->other_ca_file(), "certificate"},
        // Right CA, but the certificate names 127.0.0.1 only.
        {"host name", "https://localhost:" + std::to_string(server->port), server->ca_file(), "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::AutoUpdateOptions o;
        o.ca_file = c.ca_file;
        o.timeout = 10s;
        const Outcome out = run_check(c.url, o);
        EXPECT_TRUE(out.offers.empty());
        EXPECT_EQ(out.console.rfind(error_line, 0), 0u) << out.console;
        EXPECT_NE(out.console.find(c.console_part), std::string::npos) << out.console;
    }
}

TEST_F(UpdateCheck, PlainHttpIsNotUsed) {
    server->answer("v0.0.6");
    // Same address and port as the working server, with only the scheme changed.
    const Outcome out = run_check("http://127.0.0.1:" + std::to_string(server->port), trusted());
    EXPECT_TRUE(out.offers.empty());
    EXPECT_EQ(out.console.rfind(error_line, 0), 0u) << out.console;
}

TEST_F(UpdateCheck, BadProgramVersionGivesTheConsoleLine) {
    server->answer("v0.0.6");
    // The program's own version loses its first character too, so the message names '0.0.5-dev'.
    // The server's answer is valid, which leaves the own version as the cause.
    const Outcome out = run_check(server->url(), trusted(), "v0.0.5-dev");
    EXPECT_TRUE(out.offers.empty());
    EXPECT_EQ(out.console, error_line + "invalid version number '0.0.5-dev'\n");
}

TEST(UpdateCheckSilentServer, TimeOutEndsTheCheckWithTheConsoleLine) {
    SilentServer silent;
    qv::AutoUpdateOptions o;
    // Short, because the test has to sit through the whole time-out.
    o.timeout = 2s;
    const Outcome out = run_check(silent.url(), o);
    EXPECT_TRUE(out.offers.empty());
    EXPECT_EQ(out.console.rfind(error_line, 0), 0u) << out.console;
    EXPECT_NE(out.console.find("timed out"), std::string::npos) << out.console;
}

TEST(UpdateCheckSilentServer, OwnerStopsAWaitingCheckWithoutAConsoleLine) {
    SilentServer silent;
    qv::SignalBus bus;
    testing::internal::CaptureStdout();
    {
        // The default time-out of 30 s would outlast the test if stop() did not
        // end the wait; it would then also print the time-out line checked below.
        qv::AutoUpdate check(bus, silent.url(), "Quorvel Updater", "v0.0.5");
        check.start();
        // Without this wait, stop() could come before the check had connected, and the test would
        // not show that a waiting check can be stopped.
        EXPECT_TRUE(silent.wait_for_client(30s)) << "the check never connected";
        // Has to come before join(), which would otherwise sit out the time-out.
        check.stop();
        check.join();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The check is a temporary, destroyed at the end of the statement that starts it, without stop()
// or join() from the owner. The empty output shows that this early end is not reported as an
// error.
TEST(UpdateCheckSilentServer, DestroyingAStartedCheckEndsItsThread) {
    SilentServer silent;
    qv::SignalBus bus;
    testing::internal::CaptureStdout();
    { qv::AutoUpdate(bus, silent.url(), "Quorvel Updater", "v0.0.5").start(); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
