// The request handling of the file server: responses, log lines, paths and the
// progress of downloads, with libcurl, the curl program and raw sockets on 127.0.0.1.
#include "core/fileserver/delivery.h"
#include "core/fileserver/download_tracker.h"
#include "core/fileserver/request_parser.h"
#include "core/fileserver/http_server.h"
#include "support/http_test_support.h"
#include "core/base/utf8_path.h"
#include "support/eventually.h"
#include "support/system_state.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <future>
#include <regex>
#include <thread>

namespace {

using namespace qv;
using namespace qv::test;

// The text that closes the progress of a delivered download; tests check its place, its count and
// its absence.
const std::string complete = "Transfer Complete";

class RequestHandling : public ::testing::Test {
protected:
    RequestHandling() {
        write_file(dir.path() / "fw.kit", random_kit_bytes(100000));
        write_file(dir.path() / "empty.kit", "");
        write_file(dir.path() / "sub" / "inner.txt", "inner");
        write_file(dir.path() / "site" / "index.html", "<p>index</p>");
        write_file(dir.path() / "site2" / "index.htm", "<p>htm</p>");
        fs::create_directories(dir.path() / "nofiles");
        write_file(dir.path() / qv::path_from_utf8("\xc3\xa9.kit"), "accent");
    }
    ~RequestHandling() override { MyHTTPServer::wait_for_transfers(); }

    void serve(HTTPServerOptions options = {}) { served = std::make_unique<ServedFolder>(bus, rec, dir.path(), options); }

    // The response's status line, its header names in order and its body.
    struct Response {
        std::string status_line;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (k == name) return v;
            return "<none>";
        }
        std::vector<std::string> names() const {
            std::vector<std::string> out;
            for (const auto& h : headers) out.push_back(h.first);
            return out;
        }
    };
    // Splits a raw reply at its first blank line. A reply without one keeps its first 200 bytes as
    // the status line, so a failed comparison shows what came instead of a head.
    static Response parse(const std::string& raw) {
        Response r;
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) {
            r.status_line = raw.substr(0, 200);
            return r;
        }
        // Keeps the line end of the last header, so every line read below ends in a carriage
        // return that has to be cut off.
        std::istringstream head(raw.substr(0, end + 2));
        std::string line;
        std::getline(head, line);
        r.status_line = line.substr(0, line.size() - 1);
        while (std::getline(head, line) && line.size() > 1) {
            line.pop_back();
            const auto colon = line.find(": ");
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        r.body = raw.substr(end + 4);
        return r;
    }

    // The messages of the log lines recorded, each line checked for its frame.
    std::vector<std::string> log_messages() const {
        // The dot matches no line break, so a message that spilled onto a second line falls out of
        // the frame and fails the test. The message is group 2, because the month names take group
        // 1.
        static const std::regex frame(
            R"(^127\.0\.0\.1 - - \[\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4} \d{2}:\d{2}:\d{2}\] (.*)$)");
        std::vector<std::string> out;
        for (const auto& line : rec.logs()) {
            std::smatch m;
            if (!std::regex_match(line, m, frame)) {
                ADD_FAILURE() << "log line out of frame: " << line;
                continue;
            }
            out.push_back(m[2]);
        }
        return out;
    }

    // The order matters on destruction, which goes backwards: the server goes first, then the
    // recorder, the bus it listens to, and last the folder being served.
    TempDir dir;
    SignalBus bus;
    Recorder rec{bus};
    std::unique_ptr<ServedFolder> served;
};

TEST(DownloadPercent, QuotientFirstAndHalvesToEven) {
    struct Case {
        std::uint64_t written, total;
        long long percent;
    };
    // 16384 of 131072 is 12.5 and goes to the even 12, while 37.5 goes to 38. Five blocks of
    // 16384000 bytes are 0.5 and give 0, six are 0.6 and give 1. The last row shows that the
    // function itself has no upper bound; holding the share at 99 or 100 is left to its caller.
    for (const auto& c : std::vector<Case>{{16384, 131072, 12},   // 12.5
                                           {49152, 131072, 38},   // 37.5
                                           {81920, 131072, 62},   // 62.5
                                           {16384 * 5, 16384000, 0},  // 0.5
                                           {16384 * 6, 16384000, 1},
                                           {16384, 40000, 41},
                                           {16384, 16384, 100},
                                           {16384, 1, 1638400}})
        EXPECT_EQ(download_percent(c.written, c.total), c.percent) << c.written << "/" << c.total;
}

// Every size ends with one "100%" and one "Transfer Complete", sent when the last
// byte was taken and never before; no share above 100 is ever shown.
TEST_F(RequestHandling, ProgressOfOneDownloadByFileSize) {
    serve();
    auto pct = [](int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i <= to; ++i) v.push_back(std::to_string(i) + "%");
        return v;
    };
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        std::size_t size;
        std::vector<std::string> expected;  // every status text, in order
    };
    const std::vector<Case> table = {
        {0, {"100%", complete}},
        {1, {"100%", complete}},
        {16383, {"100%", complete}},
        {16384, {"100%", complete}},
        {16385, {"99%", "100%", complete}},  // 16384 of 16385 rounds to 100: held at 99
        {32768, {"50%", "100%", complete}},
        {32769, {"50%", "99%", "100%", complete}},
        {40000, {"41%", "82%", "100%", complete}},
        {131072, {"12%", "25%", "38%", "50%", "62%", "75%", "88%", "100%", complete}},
        {1000000, {}},  // checked by its shape below
        {1638400, with(pct(1, 100), {complete})},
        {1638401, with(pct(1, 100), {complete})},
        {16384000, with(pct(1, 100), {complete})},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.size);
        const std::string name = "size" + std::to_string(c.size) + ".kit";
        const std::string content = random_kit_bytes(c.size);
        write_file(dir.path() / name, content);
        rec.clear();
        const auto got = curl_fetch(served->url("/" + name));
        ASSERT_EQ(got.rc, CURLE_OK);
        EXPECT_EQ(got.code, 200);
        EXPECT_TRUE(got.body == content);
        MyHTTPServer::wait_for_transfers();
        std::vector<std::string> texts;
        for (const auto& [ip, text] : rec.progress()) {
            EXPECT_EQ(ip, "127.0.0.1");
            texts.push_back(text);
        }
        if (c.size != 1000000) {
            EXPECT_EQ(texts, c.expected);
            continue;
        }
        // 61 blocks of 16384 and one of 576: rising whole shares from 2 up to 99
        // (the 61st block, 99.94 %, is held at 99), then 100 and the completion.
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[0], "2%");
        EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
                  (std::vector<std::string>{"99%", "100%", complete}));
        for (std::size_t i = 1; i + 1 < texts.size(); ++i)
            EXPECT_LT(std::atoi(texts[i - 1].c_str()), std::atoi(texts[i].c_str())) << texts[i];
        EXPECT_EQ(std::count(texts.begin(), texts.end(), complete), 1);
    }
}

// What the system tells of a connection whose sending side is shut behind bytes the
// client has not all taken: they wait while it lives, every one is acknowledged once
// the client reads them, and they are lost when it resets instead.
TEST(Delivery, PendingUntilTheClientTakesEveryByteLostWhenItResets) {
    if (!acknowledgements_known()) GTEST_SKIP() << "this system does not tell what a client acknowledged";
    namespace ip = boost::asio::ip;
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the client resets" : "the client reads it all");
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
        ip::tcp::socket client(io);
        client.open(ip::tcp::v4());
        client.set_option(boost::asio::socket_base::receive_buffer_size(16384));
        client.connect(acceptor.local_endpoint());
        ip::tcp::socket server = acceptor.accept();
        // More than the client's window holds, and no more than the server's socket takes.
        server.non_blocking(true);
        const std::string bytes(1u << 20, 'k');
        std::size_t sent = 0;
        boost::system::error_code ec;
        while (sent < bytes.size() && !ec)
            sent += server.write_some(boost::asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        ASSERT_GT(sent, 65536u) << ec.message();
        server.shutdown(ip::tcp::socket::shutdown_send);
        const DeliveryState before = delivery_state(server.native_handle());
        EXPECT_EQ(before.delivery, Delivery::pending);
        EXPECT_GT(before.outstanding, 0u);
        if (reset) {
            client.set_option(boost::asio::socket_base::linger(true, 0));
            client.close();
            EXPECT_TRUE(
                eventually([&] { return delivery_state(server.native_handle()).delivery == Delivery::lost; }, 10s));
        } else {
            std::vector<char> buf(65536);
            std::size_t got = 0;
            for (;;) {
                const std::size_t n = client.read_some(boost::asio::buffer(buf), ec);
                got += n;
                if (ec) break;
            }
            EXPECT_EQ(ec, boost::asio::error::eof);
            EXPECT_EQ(got, sent);
            EXPECT_TRUE(eventually(
                [&] { return delivery_state(server.native_handle()).delivery == Delivery::acknowledged; }, 10s));
            EXPECT_EQ(delivery_state(server.native_handle()).outstanding, 0u);
        }
    }
}

// A tracker fed as the file server feeds it: one step per 16384 bytes taken, the
// rest with its own length, steps beyond the file (a file that grew), then the
// client's clean close, reported once.
TEST(HTTPDownloadTracker, NeverPastTheWholeAndCompleteOnce) {
    SignalBus bus;
    Recorder rec{bus};
    // Drives the tracker without a server. The shares are 16384 of 40000, or 40.96, then 81.92,
    // then the whole.
    HTTPDownloadTracker t(bus, 40000, "127.0.0.9");
    t.handle();
    t.handle();
    // The rest of the file: 40000 less two blocks of 16384.
    t.handle(7232);
    // A step past the end adds no bytes and no text, so the count below stays at 40000.
    t.handle();
    EXPECT_EQ(t.sizeWritten, 40000u);
    t.complete();
    // The second call must stay silent, or one download would be announced as complete twice.
    t.complete();
    EXPECT_EQ(rec.progress(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.9", "41%"},
                                                                                {"127.0.0.9", "82%"},
                                                                                {"127.0.0.9", "100%"},
                                                                                {"127.0.0.9", complete}}));
}

// A panel that gives up with the whole kit in its socket buffer, unread: the
// connection took every byte, yet the kit was not delivered.
TEST_F(RequestHandling, ClientThatResetsWithTheKitUnreadIsNoCompleteTransfer) {
    serve();
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket s(io);
    s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(served->port())));
    boost::asio::write(s, boost::asio::buffer(std::string("GET /fw.kit HTTP/1.0\r\n\r\n")));
    // 100000 bytes: 98 % after the sixth block, the seventh takes the rest.
    ASSERT_TRUE(rec.wait_progress([](const auto& p) { return !p.empty() && p.back().second == "98%"; }));
    // The connection has taken every byte once the server has closed its sending
    // side behind them (where the system tells the connection's state).
    const auto server_port = static_cast<unsigned short>(served->port()), client_port = s.local_endpoint().port();
    EXPECT_TRUE(eventually(
        [&] {
            const auto state = qv::test::tcp_state(server_port, client_port);
            return !qv::test::tcp_sockets() || state == qv::test::tcp_fin_wait1 || state == qv::test::tcp_fin_wait2;
        },
        10s));
    s.set_option(boost::asio::socket_base::linger(true, 0));
    s.close();
    MyHTTPServer::wait_for_transfers();
    std::vector<std::string> texts;
    for (const auto& [ip_text, text] : rec.progress()) texts.push_back(text);
    EXPECT_EQ(texts, (std::vector<std::string>{"16%", "33%", "49%", "66%", "82%", "98%"}));
}

// A panel that closes its sending side with its request (its end of the stream
// then came before the answer) and takes the kit: only when its TCP acknowledged
// every byte is the kit delivered. One that takes all but the tail and resets keeps
// its share, however early its end came.
TEST_F(RequestHandling, HalfClosedClientCountsCompleteOnlyWhenItsTCPTookEveryByte) {
    serve();
    namespace ip = boost::asio::ip;
    const std::size_t size = 8u << 20;
    write_file(dir.path() / "big.kit", random_kit_bytes(size));
    constexpr int tcp_last_ack = 0x09;  // our FIN sent behind the body, not yet acknowledged
    struct Case {
        const char* name;
        std::size_t unread;  // bytes of the body the client leaves
    };
    for (const Case& c : {Case{"takes it all and closes", 0}, Case{"leaves the last megabyte and resets", 1u << 20}}) {
        SCOPED_TRACE(c.name);
        if (c.unread > 0 && !acknowledgements_known()) {
            std::cout << "[   NOTE   ] this system does not tell what a client acknowledged: " << c.name
                      << " is not told apart from a clean close\n";
            continue;
        }
        rec.clear();
        boost::asio::io_context io;
        ip::tcp::socket s(io);
        s.open(ip::tcp::v4());
        // A small window: what the client leaves unread stays in the server's socket.
        s.set_option(boost::asio::socket_base::receive_buffer_size(16384));
        s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(served->port())));
        boost::asio::write(s, boost::asio::buffer(std::string("GET /big.kit HTTP/1.0\r\n\r\n")));
        s.shutdown(ip::tcp::socket::shutdown_send);
        std::string got;
        std::size_t head = std::string::npos;
        std::vector<char> buf(65536);
        boost::system::error_code ec;
        while (!ec && (head == std::string::npos || got.size() < head + size - c.unread)) {
            std::size_t want = buf.size();
            if (head != std::string::npos) want = std::min(want, head + size - c.unread - got.size());
            got.append(buf.data(), s.read_some(boost::asio::buffer(buf.data(), want), ec));
            if (head == std::string::npos && got.find("\r\n\r\n") != std::string::npos) head = got.find("\r\n\r\n") + 4;
        }
        ASSERT_NE(head, std::string::npos) << ec.message();
        ASSERT_EQ(got.size() - head, size - c.unread) << ec.message();
        if (c.unread == 0) {
            s.read_some(boost::asio::buffer(buf), ec);
            EXPECT_EQ(ec, boost::asio::error::eof);
            s.close();
        } else {
            // The server has sent its end behind the whole body, and bytes of it
            // wait unacknowledged in its socket.
            const auto server_port = static_cast<unsigned short>(served->port()), client_port = s.local_endpoint().port();
            EXPECT_TRUE(eventually(
                [&] {
                    for (const auto& t : qv::test::tcp_sockets().value_or(std::vector<qv::test::TcpSocket>{}))
                        if (t.local_port == server_port && t.remote_port == client_port)
                            return t.state == tcp_last_ack && t.send_queue > 0;
                    return false;
                },
                10s));
            s.set_option(boost::asio::socket_base::linger(true, 0));
            s.close();
        }
        MyHTTPServer::wait_for_transfers();
        std::vector<std::string> texts;
        for (const auto& [ip_text, text] : rec.progress()) texts.push_back(text);
        ASSERT_FALSE(texts.empty());
        if (c.unread == 0) {
            EXPECT_EQ(std::vector<std::string>(texts.end() - std::min<std::size_t>(texts.size(), 2), texts.end()),
                      (std::vector<std::string>{"100%", complete}));
        } else {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), complete), 0);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "100%"), 0);
            EXPECT_LE(std::atoi(texts.back().c_str()), 99) << texts.back();
        }
    }
}

TEST_F(RequestHandling, ResponseHeadsAndLogLines) {
    serve();
    const std::string big_line = "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n";
    const std::string long_header = "GET /fw.kit HTTP/1.0\r\nX-Long: " + std::string(70000, 'b') + "\r\n\r\n";
    std::string many_headers = "GET /fw.kit HTTP/1.0\r\n";
    for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    const std::vector<std::string> ok_head = {"Server", "Date", "Content-type", "Content-Length", "Last-Modified"};
    const std::vector<std::string> error_head = {"Server", "Date", "Connection", "Content-Type", "Content-Length"};
    const std::vector<std::string> moved_head = {"Server", "Date", "Location", "Content-Length"};

    struct Case {
        std::string request;
        std::string status_line;
        std::vector<std::string> head;
        std::vector<std::string> logs;  // the messages of the log lines
        std::string header_name = "", header_value = "";
        std::size_t body_size = std::string::npos;  // npos: not checked
    };
    const std::vector<Case> table = {
        {"GET /fw.kit HTTP/1.0\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", ok_head, {"\"GET /fw.kit HTTP/1.0\" 200 -"},
         "Content-type", "application/octet-stream", 100000},
        {"GET /fw.kit HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", ok_head,
         {"\"GET /fw.kit HTTP/1.1\" 200 -"}, "Content-Length", "100000", 100000},
        // A folded header line that holds only blanks (found by fuzzing).
        {"GET /fw.kit HTTP/1.0\r\nA: b\r\n\t\r\n\r\n", "HTTP/1.0 200 OK", ok_head,
         {"\"GET /fw.kit HTTP/1.0\" 200 -"}, "Content-Length", "100000", 100000},
        {"HEAD /fw.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head, {"\"HEAD /fw.kit HTTP/1.0\" 200 -"},
         "Content-Length", "100000", 0},
        {"GET /empty.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head, {"\"GET /empty.kit HTTP/1.0\" 200 -"},
         "Content-Length", "0", 0},
        {"GET /site/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head, {"\"GET /site/ HTTP/1.0\" 200 -"},
         "Content-type", "text/html", 12},
        {"GET /site2/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head, {"\"GET /site2/ HTTP/1.0\" 200 -"},
         "Content-type", "text/html", 10},
        {"GET /sub/inner.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head,
         {"\"GET /sub/inner.txt HTTP/1.0\" 200 -"}, "Content-type", "text/plain", 5},
        {"GET /\xc3\xa9.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ok_head,
         {"\"GET /\xc3\xa9.kit HTTP/1.0\" 200 -"}, "Content-Length", "6", 6},
        {"GET /sub HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", moved_head, {"\"GET /sub HTTP/1.0\" 301 -"},
         "Location", "/sub/", 0},
        {"GET /sub?a=1#f HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", moved_head,
         {"\"GET /sub?a=1#f HTTP/1.0\" 301 -"}, "Location", "/sub/?a=1#f", 0},
        {"GET //sub HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", moved_head, {"\"GET //sub HTTP/1.0\" 301 -"},
         "Location", "/sub/", 0},
        {"GET /missing.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 404 File not found", error_head,
         {"code 404, message File not found", "\"GET /missing.kit HTTP/1.0\" 404 -"}, "Connection", "close"},
        {"GET /nofiles/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 File not found", error_head,
         {"code 404, message File not found", "\"GET /nofiles/ HTTP/1.0\" 404 -"}},
        {"GET /fw.kit/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 File not found", error_head,
         {"code 404, message File not found", "\"GET /fw.kit/ HTTP/1.0\" 404 -"}},
        {"HEAD /missing.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 404 File not found", error_head,
         {"code 404, message File not found", "\"HEAD /missing.kit HTTP/1.0\" 404 -"}, "", "", 0},
        {"POST /fw.kit HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 501 Unsupported method ('POST')",
         error_head, {"code 501, message Unsupported method ('POST')", "\"POST /fw.kit HTTP/1.0\" 501 -"}},
        {"get /fw.kit HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Unsupported method ('get')", error_head,
         {"code 501, message Unsupported method ('get')", "\"get /fw.kit HTTP/1.0\" 501 -"}},
        {"GET /fw.kit HTTP/x\r\n\r\n", "HTTP/1.0 400 Bad request version ('HTTP/x')", error_head,
         {"code 400, message Bad request version ('HTTP/x')", "\"GET /fw.kit HTTP/x\" 400 -"}},
        {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad request syntax ('GARBAGE')", error_head,
         {"code 400, message Bad request syntax ('GARBAGE')", "\"GARBAGE\" 400 -"}},
        {"\r\n", "HTTP/1.0 400 Bad request syntax ('')", error_head,
         {"code 400, message Bad request syntax ('')", "\"\" 400 -"}},
        {"GET / HTTP/1.0 extra\r\n\r\n", "HTTP/1.0 400 Bad request version ('extra')", error_head,
         {"code 400, message Bad request version ('extra')", "\"GET / HTTP/1.0 extra\" 400 -"}},
        {"GET /fw.kit HTTP/2.0\r\n\r\n", "HTTP/1.0 505 Invalid HTTP version (2.0)", error_head,
         {"code 505, message Invalid HTTP version (2.0)", "\"GET /fw.kit HTTP/2.0\" 505 -"}},
        {"GET /%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad request path", error_head,
         {"code 400, message Bad request path", "\"GET /%zz HTTP/1.0\" 400 -"}},
        {"GET /fw.kit\x01 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 File not found", error_head,
         {"code 404, message File not found", "\"GET /fw.kit\\x01 HTTP/1.0\" 404 -"}},
        // The request line is logged whole, a NUL byte in it escaped as any control.
        {std::string("GET /fw.kit\0 HTTP/1.0\r\n\r\n", 25), "HTTP/1.0 400 Bad request path", error_head,
         {"code 400, message Bad request path", "\"GET /fw.kit\\x00 HTTP/1.0\" 400 -"}},
        {std::string("GET /fw.kit HTTP/1.0\0\x7f\x1b[2J\r\n\r\n", 30), "HTTP/1.0 400 Bad request version ('HTTP/1.0\\x00\\x7f\\x1b[2J')",
         error_head,
         {"code 400, message Bad request version ('HTTP/1.0\\x00\\x7f\\x1b[2J')",
          "\"GET /fw.kit HTTP/1.0\\x00\\x7f\\x1b[2J\" 400 -"}},
        {big_line, "HTTP/1.0 414 Request-URI Too Long", error_head,
         {"code 414, message Request-URI Too Long", "\"\" 414 -"}},
        {long_header, "HTTP/1.0 431 Line too long", error_head,
         {"code 431, message Line too long", "\"GET /fw.kit HTTP/1.0\" 431 -"}},
        {many_headers, "HTTP/1.0 431 Too many headers", error_head,
         {"code 431, message Too many headers", "\"GET /fw.kit HTTP/1.0\" 431 -"}},
    };
    static const std::regex date(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
    for (const auto& c : table) {
        SCOPED_TRACE(c.request.substr(0, 60));
        rec.clear();
        const Response r = parse(raw_exchange(served->port(), c.request));
        MyHTTPServer::wait_for_transfers();
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.names(), c.head);
        EXPECT_EQ(r.header("Server"), "QuorvelUpdater/0.0.5");
        EXPECT_TRUE(std::regex_match(r.header("Date"), date)) << r.header("Date");
        if (!c.header_name.empty()) {
            EXPECT_EQ(r.header(c.header_name), c.header_value);
        }
        if (c.body_size != std::string::npos) {
            EXPECT_EQ(r.body.size(), c.body_size);
        }
        if (r.status_line.find(" 200 ") == std::string::npos && c.body_size == std::string::npos) {
            EXPECT_NE(r.body.find("<html"), std::string::npos);
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        }
        EXPECT_EQ(log_messages(), c.logs);
        // Only a GET that reaches the body copy reports progress (an empty body too:
        // its whole was taken with the head).
        const bool copied = c.request.rfind("GET ", 0) == 0 && r.status_line == "HTTP/1.0 200 OK";
        if (copied) {
            EXPECT_FALSE(rec.progress().empty());
        } else {
            EXPECT_TRUE(rec.progress().empty());
        }
    }
    // Last-Modified is the file's time.
    const Response r = parse(raw_exchange(served->port(), "HEAD /fw.kit HTTP/1.0\r\n\r\n"));
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(dir.path() / "fw.kit")).time_since_epoch());
    EXPECT_EQ(r.header("Last-Modified"), http_date(mtime.count()));
}

TEST_F(RequestHandling, NoRequestReachesAFileOutsideTheFolder) {
    // The served folder is dir/served; the secret lies beside it.
    const fs::path root = dir.path() / "served";
    write_file(root / "fw.kit", "KIT");
    write_file(root / "sub" / "inner.txt", "inner");
    write_file(dir.path() / "secret.txt", "TOP SECRET");
#ifndef _WIN32
    // Windows lets only privileged users make symbolic links (and Wine none at all).
    fs::create_symlink(dir.path() / "secret.txt", root / "link");
    // Makes the whole parent folder reachable under the name "up". The links are judged by where
    // they lead: "link" and "up" leave the root and give 404, while "inlink" points to a file
    // inside and is served.
    fs::create_directory_symlink(dir.path(), root / "up");
    fs::create_symlink(root / "fw.kit", root / "inlink");
#endif
    // Built here rather than through serve, because the root must be the subfolder and not the
    // fixture's own folder.
    served = std::make_unique<ServedFolder>(bus, rec, root);

    // Requested below both as it stands and with one more slash in front; either way it is looked
    // up beneath the root, where no such file exists.
    const std::string abs = dir.path().string() + "/secret.txt";
    struct Case {
        std::string path;
        std::string code;
    };
    // The code tells how a path was read. A step upwards from the root is dropped, so
    // /../secret.txt looks for secret.txt inside the root and gives 404, while /%2e%2e/fw.kit
    // finds the kit. A component with a backslash or a drive letter is skipped; if nothing else
    // remains, the path means the root without its slash and gives 301. A NUL, a broken percent
    // escape or bytes that are no UTF-8 give 400.
    std::vector<Case> corpus = {
        {"/../secret.txt", "404"},
        {"/%2e%2e/secret.txt", "404"},
        {"/%2E%2E%2Fsecret.txt", "404"},
        {"/..%2Fsecret.txt", "404"},
        {"/sub/..%2F..%2Fsecret.txt", "404"},
        {"/sub/../../secret.txt", "404"},
        {"/..\\secret.txt", "301"},
        {"/..%5Csecret.txt", "301"},
        {"/sub%5C..%5C..%5Csecret.txt", "301"},  // one skipped component: the folder itself
        {"/" + abs, "404"},
        {abs, "404"},
        {"/C:/secret.txt", "404"},
        {"/C:%5C..%5Csecret.txt", "301"},
        {"/c:..%2Fsecret.txt", "404"},
        {"/fw.kit%00.txt", "400"},
        {"/%00", "400"},
        {"/%", "400"},
        {"/%4", "400"},
        {"/%c3%28", "400"},
        // Paths that stay inside are served.
        {"/fw.kit", "200"},
        {"/./fw.kit", "200"},
        {"/sub/../fw.kit", "200"},
        {"/%2e%2e/fw.kit", "200"},
        {"/C:/fw.kit", "200"},
        {"/%66w.kit", "200"},
        {"/fw.kit?x=../../secret.txt#f", "200"},
        {"/sub/inner.txt", "200"},
    };
#ifndef _WIN32
    // These rows need the links made above, which exist only on this side of the platform switch.
    corpus.insert(corpus.end(), {{"/link", "404"}, {"/up/secret.txt", "404"}, {"/up/", "404"}, {"/inlink", "200"}});
#endif
    for (const auto& c : corpus) {
        SCOPED_TRACE(c.path);
#ifdef _WIN32
        // No curl program on Windows: the request line goes out as written, as with --path-as-is.
        const std::string out = raw_exchange(served->port(), "GET " + c.path + " HTTP/1.0\r\n\r\n");
        const std::string status_line = out.substr(0, out.find("\r\n"));  // "HTTP/1.0 404 ..."
        // "HTTP/1.0 " takes nine characters, so the code is the three after them. A shorter reply
        // is compared whole and shows up in the failure.
        EXPECT_EQ(status_line.size() >= 12 ? status_line.substr(9, 3) : status_line, c.code) << out;
#else
        // --path-as-is keeps curl from resolving the dots itself, which would leave the server
        // nothing to decide. The -w format puts the status code on a line of its own behind the
        // body.
        const std::string out =
            curl_program("--path-as-is -o - -w '\\n%{http_code}' '" + served->url(c.path) + "'");
        // Searched from the end, because the body may hold line breaks too.
        EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.code) << out;
#endif
        // Checked for every path whatever its code, so a leak inside an error page or a redirect
        // would be noticed as well.
        EXPECT_EQ(out.find("TOP SECRET"), std::string::npos);
    }
    MyHTTPServer::wait_for_transfers();
}

TEST_F(RequestHandling, TwoDownloadsFromOneAddressAtOnce) {
    serve();
    const std::string content = random_kit_bytes(16384000);
    write_file(dir.path() / "two.kit", content);
    rec.clear();
    // Slowed to about a second each (more than the socket buffers hold) so that
    // they overlap.
    auto a = std::async(std::launch::async, [&] { return curl_fetch(served->url("/two.kit"), false, 16 << 20); });
    auto b = std::async(std::launch::async, [&] { return curl_fetch(served->url("/two.kit"), false, 16 << 20); });
    const auto ra = a.get();
    const auto rb = b.get();
    MyHTTPServer::wait_for_transfers();
    EXPECT_TRUE(ra.body == content);
    EXPECT_TRUE(rb.body == content);
    const auto progress = rec.progress();
    std::map<std::string, int> counts;
    for (const auto& [ip, text] : progress) {
        EXPECT_EQ(ip, "127.0.0.1");
        ++counts[text];
    }
    EXPECT_EQ(counts.size(), 101u);
    for (const auto& [text, n] : counts) EXPECT_EQ(n, 2) << text;
    // They ran at once: the second download's first step came before the first's end.
    std::vector<std::size_t> ones;
    for (std::size_t i = 0; i < progress.size(); ++i)
        if (progress[i].second == "1%") ones.push_back(i);
    const auto first_complete = std::find(progress.begin(), progress.end(), std::make_pair(std::string("127.0.0.1"), complete));
    ASSERT_EQ(ones.size(), 2u);
    EXPECT_LT(ones[1], static_cast<std::size_t>(first_complete - progress.begin()));
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"\"GET /two.kit HTTP/1.1\" 200 -", "\"GET /two.kit HTTP/1.1\" 200 -"}));
}

TEST_F(RequestHandling, ClientThatGoesAwayMidBodyEndsOnlyItsRequest) {
    serve();
    write_file(dir.path() / "large.kit", random_kit_bytes(16384000));
    testing::internal::CaptureStderr();
    {
        namespace ip = boost::asio::ip;
        boost::asio::io_context io;
        ip::tcp::socket s(io);
        s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(served->port())));
        boost::asio::write(s, boost::asio::buffer(std::string("GET /large.kit HTTP/1.0\r\n\r\n")));
        std::vector<char> some(200000);
        boost::asio::read(s, boost::asio::buffer(some));
        s.set_option(boost::asio::socket_base::linger(true, 0));  // a reset, as a panel that loses power
        s.close();
    }
    MyHTTPServer::wait_for_transfers();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
    const auto progress = rec.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(std::find(progress.begin(), progress.end(), std::make_pair(std::string("127.0.0.1"), complete)),
              progress.end());
    // The server goes on.
    const auto after = curl_fetch(served->url("/fw.kit"));
    EXPECT_EQ(after.code, 200);
    EXPECT_EQ(after.body.size(), 100000u);
}

TEST_F(RequestHandling, SilentClientIsLetGoAfterTheTimeLimit) {
    // The first value is the limit for a client that sends nothing, here 300 ms, far below the 5 s
    // that the exchange below allows.
    serve(HTTPServerOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(1000)});
    // One client sends nothing at all, the other stops in the middle of its request line; both are
    // dropped in the same way.
    for (const auto& request : {std::string(), std::string("GET /fw.kit HT")}) {
        SCOPED_TRACE(request);
        rec.clear();
        const std::string reply = raw_exchange(served->port(), request, 5s);
        EXPECT_EQ(reply, "");  // closed by the server, without an answer
        MyHTTPServer::wait_for_transfers();
        // This is the only line: no request was read in full, so there is none to log.
        EXPECT_EQ(log_messages(), std::vector<std::string>{"Request timed out: timed out"});
    }
}

// Sends `parts` in separate writes, then closes the sending side, and returns all
// that comes back until the server closes (at most `limit`).
std::string half_closed_exchange(int port, const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket s(io);
    s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    s.set_option(ip::tcp::no_delay(true));
    for (const auto& part : parts) {
        boost::asio::write(s, boost::asio::buffer(part));
        std::this_thread::sleep_for(20ms);  // separate segments, as a slow client sends them
    }
    s.shutdown(ip::tcp::socket::shutdown_send);
    return read_to_end(io, s, limit);
}

#ifndef _WIN32
// python3's http.server, the static-file server that ours answers like, serving the
// same folder on a loopback port of its own for as long as the object lives.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const fs::path& folder) {
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor probe(
                io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
            port_ = probe.local_endpoint().port();
        }
        const std::string port = std::to_string(port_), dir = folder.string();
        const char* argv[] = {"python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                              "--directory", dir.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "python3", &quiet, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&quiet);
        if (pid_) eventually([&] { return serving(); }, 10s, 20ms);
    }
    ~PythonHttpServer() {
        if (!pid_) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool serving() const {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
        return !ec;
    }
    int port() const { return port_; }

private:
    unsigned short port_ = 0;
    pid_t pid_ = 0;
};
#endif

// A client that sends its request in pieces and then closes its sending side is
// answered on what it sent, at once: the end of the stream ends the request.
TEST_F(RequestHandling, RequestCutShortByTheClientIsAnsweredAtOnce) {
    // The time limit is far beyond the wait below: an answer comes from the end of
    // the stream, not from the limit.
    serve(HTTPServerOptions{std::chrono::milliseconds(60000), std::chrono::milliseconds(1000)});
    const std::string kit = random_kit_bytes(100000);
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::string status_line;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases = {
        {"request line in two writes, header line unended", {"GET /fw.kit HT", "TP/1.0\r\nHost: x"},
         "HTTP/1.0 200 OK", {"\"GET /fw.kit HTTP/1.0\" 200 -"}},
        {"header line in two writes, no blank line", {"GET /fw.kit HTTP/1.0\r\nHo", "st: x\r\n"},
         "HTTP/1.0 200 OK", {"\"GET /fw.kit HTTP/1.0\" 200 -"}},
        {"request line cut in its version", {"GET /fw.kit HT", "TP/1"}, "HTTP/1.0 400 Bad request version ('HTTP/1')",
         {"code 400, message Bad request version ('HTTP/1')", "\"GET /fw.kit HTTP/1\" 400 -"}},
        {"request line without line end", {"GET /fw.kit HTTP/1.0"}, "HTTP/1.0 200 OK",
         {"\"GET /fw.kit HTTP/1.0\" 200 -"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        const std::string reply = half_closed_exchange(served->port(), c.parts, 15s);
        MyHTTPServer::wait_for_transfers();
        const Response r = parse(reply);
        EXPECT_EQ(r.status_line, c.status_line) << reply.substr(0, 300);
        if (c.status_line == "HTTP/1.0 200 OK") {
            EXPECT_TRUE(r.body == kit) << "body of " << r.body.size() << " bytes";
        }
        EXPECT_EQ(log_messages(), c.logs);
    }
#ifndef _WIN32
    // python3's http.server answers each of them at once too, and serves the kit where
    // ours does. (Its answer to a malformed version is a bare page without a status
    // line; ours keeps the status line.)
    PythonHttpServer python(dir.path());
    ASSERT_TRUE(python.serving()) << "python3 -m http.server did not start";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("python3 http.server: ") + c.name);
        const std::string reply = half_closed_exchange(python.port(), c.parts, 15s);
        EXPECT_FALSE(reply.empty());
        EXPECT_EQ(reply.find("<<no end>>"), std::string::npos);
        if (c.status_line == "HTTP/1.0 200 OK") {
            const Response r = parse(reply);
            EXPECT_EQ(r.status_line, c.status_line);
            EXPECT_TRUE(r.body == kit) << "body of " << r.body.size() << " bytes";
        }
    }
#endif
}

// A log line is one line of UTF-8 text: control characters and bytes that are no
// UTF-8 are escaped, other text stays as it came.
TEST(LogText, EscapesControlsAndNonUTF8Only) {
    // Bytes are escaped one by one, so a character that is refused shows as several escapes. Valid
    // text after bad bytes is kept: two stray bytes are escaped, the accented letter behind them
    // is not. The control character C2 85 is escaped while the no-break space C2 A0 stays, and the
    // two Unicode line separators are escaped because a viewer may break the line there. The NUL
    // case needs its length of 8, or the literal would end early.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /fw.kit HTTP/1.0", "GET /fw.kit HTTP/1.0"},
        {"/\xc3\xa4rger.kit", "/\xc3\xa4rger.kit"},                                  // U+00E4
        {"/\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80.kit", "/\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80.kit"},
        {"a\nb\rc\td\x01\x1f\x7f", "a\\x0ab\\x0dc\\x09d\\x01\\x1f\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"C1 \xc2\x85\xc2\x9b, NBSP \xc2\xa0", "C1 \\xc2\\x85\\xc2\\x9b, NBSP \xc2\xa0"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
        {"latin-1 \xe4", "latin-1 \\xe4"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"stray \x80\xbf then \xc3\xa9", "stray \\x80\\xbf then \xc3\xa9"},
    };
    for (const auto& [text, logged] : cases) EXPECT_EQ(escape_for_log(text), logged) << text;
}

TEST(TranslatePath, StaysBelowTheRoot) {
    // This folder is not created here; the results follow from the text of the request alone.
    const fs::path root = "/srv/kit";
    // No path means that the request is refused; slash tells whether the request ended in one.
    struct Case {
        std::string request;
        std::optional<std::string> path;
        bool slash = false;
    };
    // The query and fragment go first, then escapes are decoded, then components are walked.
    // /a%2f..%2f..%2fx becomes a, back to the root, a step up that is dropped, and x. A component
    // with a backslash is dropped whole, so /a\b/c leaves c. One character and a colon count as a
    // drive, even 9:, so /a:b leaves only the root, while ab:c is an ordinary name.
    const std::vector<Case> table = {
        {"/fw.kit", "/srv/kit/fw.kit"},
        {"/a/b/", "/srv/kit/a/b", true},
        {"/a/../b", "/srv/kit/b"},
        {"/../../etc/passwd", "/srv/kit/etc/passwd"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/srv/kit/etc/passwd"},
        {"/a%2f..%2f..%2fx", "/srv/kit/x"},
        {"/..\\..\\x", "/srv/kit"},
        {"/a\\b/c", "/srv/kit/c"},
        {"/C:/x", "/srv/kit/x"},
        {"/C:x/y", "/srv/kit/y"},
        {"/9:x/y", "/srv/kit/y"},
        {"/a:b", "/srv/kit"},
        {"/ab:c", "/srv/kit/ab:c"},
        {"/x?y=/../z#w", "/srv/kit/x"},
        {"/%41", "/srv/kit/A"},
        {"/%c3%a9", "/srv/kit/\xc3\xa9"},
        {"/%00", std::nullopt},
        {"/%0", std::nullopt},
        {"/%g0", std::nullopt},
        {"/%ff", std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.request);
        const auto t = translate_path(c.request, root);
        // Stops at a mismatch, since the lines below read both values.
        ASSERT_EQ(t.has_value(), c.path.has_value());
        if (!t) continue;
        // As paths: Windows writes the separators the other way round.
        EXPECT_EQ(t->path, qv::path_from_utf8(*c.path));
        // The path comes back without its closing slash, so this flag is the only trace that /a/b/
        // was asked for and not /a/b.
        EXPECT_EQ(t->trailing_slash, c.slash);
    }
}

TEST(GuessType, CommonExtensionsAndOctetStreamOtherwise) {
    // The case of the extension does not matter, and only the last one counts, so a.tar.gz is
    // gzip. A name without an extension gets the same type as an unknown one.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"fw.kit", "application/octet-stream"}, {"a.html", "text/html"}, {"a.HTM", "text/html"},
        {"a.txt", "text/plain"},   {"a.png", "image/png"},   {"a.json", "application/json"},
        {"a.zip", "application/zip"}, {"noext", "application/octet-stream"}, {"a.tar.gz", "application/gzip"}};
    for (const auto& [name, type] : table) EXPECT_EQ(guess_type(name), type) << name;
}

}  // namespace
