// The server controller and the life of a server instance, driven through the bus as
// the main window drives them, with real clients on 127.0.0.1.
#include "core/fileserver/closing_watch.h"
#include "core/fileserver/connection.h"
#include "core/fileserver/http_server.h"
#include "core/fileserver/request_threads.h"
#include "support/eventually.h"
#include "support/http_test_support.h"
#include "support/system_state.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace qv;
using namespace qv::test;
using json = nlohmann::json;

const TextMap starting = log_map("Server starting....");
const TextMap stopping = log_map("Server stopping....");
const TextMap stopped_log = log_map("Server stopped, no new requests will be served.");
const TextMap started = {{"server", "started"}};
const TextMap stopped = {{"server", "stopped"}};

std::vector<TextMap> serving_reports(int port) {
    const std::string p = std::to_string(port);
    return {starting, log_map("Server started on port " + p + " ...."), started, {{"port", p}}};
}
const std::vector<TextMap> closing_reports = {stopping, stopped_log, stopped};

int port_of(const std::vector<TextMap>& all) {
    for (const auto& m : all)
        if (m.count("port")) return std::stoi(m.at("port"));
    return -1;
}

bool has_port(const std::vector<TextMap>& all) { return port_of(all) >= 0; }

bool has_final_stop(const std::vector<TextMap>& all) { return !all.empty() && all.back() == stopped; }

std::vector<TextMap> concat(std::vector<TextMap> a, const std::vector<TextMap>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HTTPServerControl : public ::testing::Test {
protected:
    HTTPServerControl() {
        write_file(dir.path() / "fw.kit", random_kit_bytes(100000));
    }
    ~HTTPServerControl() override { MyHTTPServer::wait_for_transfers(); }

    void start(long long port) { bus.send(sig::server_control, {{"data", json{{"server", "start"}, {"port", port}, {"directory", dir.path().string()}}}}); }
    void stop() { bus.send(sig::server_control, {{"data", json{{"server", "stop"}}}}); }

    TempDir dir;
    SignalBus bus;
    Recorder rec{bus};
    HTTPServerOptions options{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000)};
};

TEST_F(HTTPServerControl, StartOnPortZeroServesAndStopReportsInOrder) {
    MyHTTPServer server(bus, options);
    server.start();
    start(0);
    ASSERT_TRUE(rec.wait_statuses([](const auto& all) { return all.size() >= 4; }));
    const int port = port_of(rec.statuses());
    ASSERT_GT(port, 0);
    EXPECT_EQ(rec.statuses(), serving_reports(port));

    const auto got = curl_fetch("http://127.0.0.1:" + std::to_string(port) + "/fw.kit");
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body.size(), 100000u);

    rec.clear();
    stop();  // returns once the closing reports are out
    EXPECT_EQ(rec.statuses(), closing_reports);
    EXPECT_EQ(server.myserver(), nullptr);

    rec.clear();
    stop();  // nothing current: nothing happens
    EXPECT_TRUE(rec.statuses().empty());
    EXPECT_NE(curl_fetch("http://127.0.0.1:" + std::to_string(port) + "/fw.kit").rc, CURLE_OK);
}

TEST_F(HTTPServerControl, FailedStartsReportPortUnavailableThenStopped) {
    // Another program holds a port on all addresses.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    const int held = holder.local_endpoint().port();

    // The system's description of the error, once, and what it concerns.
    struct Case {
        const char* what;
        long long port;
        std::string directory;
        std::vector<std::string> messages;  // the message is one of them
        bool exact;                         // or holds one of them
    };
    // Linux's texts are known whole; on Windows (Wine) only their telling part is.
#ifdef _WIN32
    const bool exact = false;
    // Winsock's own text, or its number where the system has no text for it (Wine).
    const std::vector<std::string> in_use = {"normally permitted", "10048"};
    const auto text = [](const std::string&, const std::string& part) { return std::vector<std::string>{part}; };
#else
    const bool exact = true;
    const std::vector<std::string> in_use = {"Address already in use"};
    const auto text = [](const std::string& whole, const std::string&) { return std::vector<std::string>{whole}; };
#endif
    const std::string gone = (dir.path() / "gone").string();
    const std::string file = (dir.path() / "fw.kit").string();
    const std::vector<Case> cases = {
        {"port in use", held, dir.path().string(), in_use, exact},
        {"port 65536", 65536, dir.path().string(), {"bind(): port must be 0-65535."}, true},
        {"port -1", -1, dir.path().string(), {"bind(): port must be 0-65535."}, true},
        {"missing folder", 0, gone, text("'" + gone + "': No such file or directory", "No such file or directory"),
         exact},
        {"a file, not a folder", 0, file, text("'" + file + "': Not a directory", "Not a directory"), exact},
    };
    MyHTTPServer server(bus, options);
    server.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        bus.send(sig::server_control, {{"data", json{{"server", "start"}, {"port", c.port}, {"directory", c.directory}}}});
        ASSERT_TRUE(rec.wait_statuses(has_final_stop));
        const auto all = rec.statuses();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0], starting);
        EXPECT_EQ(all[1].at("error"), "port unavailable");
        const std::string& message = all[1].at("message");
        EXPECT_TRUE(std::any_of(c.messages.begin(), c.messages.end(), [&](const std::string& m) {
            return c.exact ? message == m : message.find(m) != std::string::npos;
        })) << message;
        EXPECT_EQ(all[2], stopped);
        // The display queue asks for a stop after the error: the failed instance is
        // forgotten without a report.
        rec.clear();
        stop();
        EXPECT_TRUE(rec.statuses().empty());
        EXPECT_EQ(server.myserver(), nullptr);
    }
    // A start right after a failed one (without the stop in between) just starts.
    bus.send(sig::server_control, {{"data", json{{"server", "start"}, {"port", held}, {"directory", dir.path().string()}}}});
    ASSERT_TRUE(rec.wait_statuses(has_final_stop));
    rec.clear();
    start(0);
    ASSERT_TRUE(rec.wait_statuses(has_port));
    EXPECT_EQ(rec.statuses(), serving_reports(port_of(rec.statuses())));
}

TEST_F(HTTPServerControl, RestartOnTheSameFixedPortReportsTheOldInstanceFirst) {
    MyHTTPServer server(bus, options);
    server.start();
    start(0);
    ASSERT_TRUE(rec.wait_statuses(has_port));
    const int port = port_of(rec.statuses());
    rec.clear();
    start(port);  // the same port, while the old instance serves it
    ASSERT_TRUE(rec.wait_statuses([](const auto& all) { return all.size() >= 7; }));
    EXPECT_EQ(rec.statuses(), concat(closing_reports, serving_reports(port)));
    EXPECT_EQ(curl_fetch("http://127.0.0.1:" + std::to_string(port) + "/fw.kit").code, 200);
}

TEST_F(HTTPServerControl, StopWithNothingCurrentAndRequestsWithoutAStartOrStopChangeNothing) {
    MyHTTPServer server(bus, options);
    server.start();
    for (const json& data : {json{{"server", "stop"}}, json::object(), json{{"server", "restart"}}, json{{"server", 1}},
                             json{{"port", 0}}, json::array(),
                             json{{"server", "start"}, {"directory", dir.path().string()}}})
        bus.send(sig::server_control, {{"data", data}});
    EXPECT_TRUE(rec.statuses().empty());
    EXPECT_EQ(server.myserver(), nullptr);
}

TEST_F(HTTPServerControl, StopThatArrivesBeforeTheBindEndsTheServeLoopAtOnce) {
    MyHTTPServer server(bus, options);
    server.start();
    // Hold the new instance between "Server starting...." and its bind until the
    // controller's stop has reached it.
    std::promise<void> starting_seen;
    std::atomic<bool> held{false};
    rec.on_status = [&](const TextMap& m) {
        if (m != starting || held.exchange(true)) return;
        starting_seen.set_value();
        eventually(
            [&] {
                const auto current = server.myserver();
                return current && current->stop_requested();
            },
            10s, 5ms);
    };
    start(0);
    starting_seen.get_future().wait();
    std::thread stopper([&] { stop(); });
    stopper.join();
    const auto all = rec.statuses();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all, concat(serving_reports(port_of(all)), closing_reports));
    // Nothing was served: no request log line.
    EXPECT_EQ(server.myserver(), nullptr);
}

TEST_F(HTTPServerControl, InstanceStoppedWhileStartingNeverAcceptsAConnection) {
    MyHTTPThread instance(bus, 0, dir.path(), options);
    std::string reply;
    std::thread client;
    rec.on_status = [&](const TextMap& m) {
        if (m == starting) instance.request_stop();
        // A client that connects once the port is bound is never served.
        if (m.count("port")) {
            client = std::thread([&, port = std::stoi(m.at("port"))] {
                reply = raw_exchange(port, "GET /fw.kit HTTP/1.0\r\n\r\n", 5s);
            });
        }
    };
    instance.start();
    instance.wait_until_ended();
    EXPECT_EQ(instance.state(), MyHTTPThread::State::Stopped);
    const auto all = rec.statuses();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all, concat(serving_reports(port_of(all)), closing_reports));
    EXPECT_TRUE(client.joinable());
    if (client.joinable()) client.join();
    EXPECT_EQ(reply.find("HTTP/1.0"), std::string::npos);
    for (const auto& line : rec.logs()) EXPECT_EQ(line.find("GET"), std::string::npos) << line;
}

TEST_F(HTTPServerControl, InstanceReceivesShutdownItselfWhileItExists) {
    {
        MyHTTPThread instance(bus, 0, dir.path(), options);
        EXPECT_EQ(bus.receiver_count(sig::shutdown), 1u);
        instance.start();
        ASSERT_TRUE(rec.wait_statuses(has_port));
        rec.clear();
        bus.send(sig::shutdown);  // returns once the instance has ended
        EXPECT_EQ(instance.state(), MyHTTPThread::State::Stopped);
        EXPECT_EQ(rec.statuses(), closing_reports);
        rec.clear();
        bus.send(sig::shutdown);  // already stopped: returns at once, sends nothing
        EXPECT_TRUE(rec.statuses().empty());
    }
    // Destroyed: the bus no longer calls it.
    bus.send(sig::shutdown);
    EXPECT_EQ(bus.receiver_count(sig::shutdown), 0u);
    EXPECT_TRUE(rec.statuses().empty());
}

TEST_F(HTTPServerControl, ShutdownWithNothingCurrentEndsTheControllerSilently) {
    MyHTTPServer server(bus, options);
    server.start();
    bus.send(sig::shutdown);
    EXPECT_TRUE(server.shutdown_now());
    EXPECT_TRUE(rec.statuses().empty());
    // After a failed start too.
    MyHTTPServer second(bus, options);
    second.start();
    second.start_server(-1, dir.path().string());
    ASSERT_TRUE(rec.wait_statuses(has_final_stop));
    rec.clear();
    bus.send(sig::shutdown);
    EXPECT_TRUE(rec.statuses().empty());
    EXPECT_EQ(second.myserver(), nullptr);
}

TEST_F(HTTPServerControl, DownloadsInProgressOutliveRestartAndShutdown) {
    const std::string content = random_kit_bytes(16 * 1024 * 1024);
    write_file(dir.path() / "big.kit", content);
    MyHTTPServer server(bus, options);
    server.start();
    start(0);
    ASSERT_TRUE(rec.wait_statuses(has_port));
    const std::string first_url = "http://127.0.0.1:" + std::to_string(port_of(rec.statuses())) + "/big.kit";

    // Two slow downloads (about four seconds each, far more than socket buffers hold).
    auto first = std::async(std::launch::async, [&] { return curl_fetch(first_url, false, 4 << 20); });
    ASSERT_TRUE(rec.wait_progress([](const auto& p) { return !p.empty(); }));
    rec.clear();
    start(0);  // a restart while the download runs
    ASSERT_TRUE(rec.wait_statuses(has_port));
    const auto restart_reports = rec.statuses();
    const std::string second_url = "http://127.0.0.1:" + std::to_string(port_of(restart_reports)) + "/big.kit";
    auto second = std::async(std::launch::async, [&] { return curl_fetch(second_url, false, 4 << 20); });
    ASSERT_TRUE(rec.wait_progress([](const auto& p) {
        return std::count(p.begin(), p.end(), std::make_pair(std::string("127.0.0.1"), std::string("1%"))) >= 1;
    }));

    bus.send(sig::shutdown);  // returns once the instance has stopped accepting
    EXPECT_EQ(RequestThreads::process().running(), 2u);  // both downloads still run
    EXPECT_TRUE(server.shutdown_now());
    EXPECT_EQ(server.myserver(), nullptr);
    EXPECT_NE(curl_fetch(second_url).rc, CURLE_OK);  // no new connection is served

    MyHTTPServer::wait_for_transfers();  // what the entry point does after the window closed
    EXPECT_EQ(RequestThreads::process().running(), 0u);
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.rc, CURLE_OK);
    EXPECT_EQ(b.rc, CURLE_OK);
    EXPECT_TRUE(a.body == content);
    EXPECT_TRUE(b.body == content);
    // The instances' own reports: the restart's, then the shutdown's closing ones.
    std::vector<TextMap> instance_reports;
    for (const auto& m : rec.statuses())
        if (!(m.count("log") && m.at("log").rfind("127.0.0.1", 0) == 0)) instance_reports.push_back(m);
    EXPECT_EQ(instance_reports, concat(concat(closing_reports, serving_reports(port_of(restart_reports))), closing_reports));
    const auto progress = rec.progress();
    EXPECT_EQ(std::count(progress.begin(), progress.end(), std::make_pair(std::string("127.0.0.1"), std::string("100%"))), 2);
}

TEST(RequestThreads, BeyondTheLimitWorkWaitsForAFreeThreadInArrivalOrder) {
    RequestThreads registry(3);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> order;
    for (int i = 0; i < 10; ++i)
        registry.start([&, i] {
            std::unique_lock lock(m);
            order.push_back(i);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 3; }));
    }
    // start() decided at once, for each piece, whether it runs or waits: the counts
    // say it without waiting to see whether a fourth begins.
    EXPECT_EQ(registry.running(), 3u);
    EXPECT_EQ(registry.waiting(), 7u);
    // One thread from here on: the waiting work then starts strictly one after another,
    // so the order seen is the order taken from the queue, not the order in which
    // several new threads happen to be scheduled.
    registry.set_limit(1);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    registry.join_all();
    EXPECT_EQ(registry.running(), 0u);
    EXPECT_EQ(registry.waiting(), 0u);
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(std::vector<int>(order.begin() + 3, order.end()), (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(RequestThreads, JoinAllWaitsForEveryThreadStarted) {
    RequestThreads registry;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i)
        registry.start([&] {
            std::this_thread::sleep_for(50ms);  // work that takes a while is what join_all() must wait for
            ++done;
        });
    registry.join_all();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(registry.running(), 0u);
}

// ---- the server under many connections ----

std::size_t thread_count() { return qv::test::thread_count().value_or(0); }

// Samples the process's thread count until destroyed; max() is the most seen.
class ThreadSampler {
public:
    ThreadSampler() : thread_([this] {
        while (!stop_) {
            const std::size_t n = thread_count();
            std::size_t seen = max_;
            while (n > seen && !max_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(1ms);  // the sampling period
        }
    }) {}
    ~ThreadSampler() {
        stop_ = true;
        thread_.join();
    }
    std::size_t max() const { return max_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> max_{0};
    std::thread thread_;
};

class ServerUnderLoad : public ::testing::Test {
protected:
    ServerUnderLoad() { write_file(dir.path() / "fw.kit", random_kit_bytes(100000)); }
    ~ServerUnderLoad() override {
        MyHTTPServer::wait_for_transfers();
        RequestThreads::process().set_limit(http_request_threads);
    }

    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(served->port())};
    }
    static std::size_t timed_out_lines(const std::vector<TextMap>& statuses) {
        return static_cast<std::size_t>(std::count_if(statuses.begin(), statuses.end(), [](const TextMap& m) {
            const auto it = m.find("log");
            if (it == m.end()) return false;
            const std::string& l = it->second;
            return l.size() > 28 && l.compare(l.size() - 28, 28, "Request timed out: timed out") == 0;
        }));
    }
    std::size_t timed_out_lines() const { return timed_out_lines(rec.statuses()); }

    TempDir dir;
    SignalBus bus;
    Recorder rec{bus};
    std::unique_ptr<ServedFolder> served;
};

TEST_F(ServerUnderLoad, SilentConnectionsHoldNoThreadAndStarveNoDownload) {
    {
        // Where a socket cannot change hands between two io_contexts (Windows before
        // 8.1, and Wine), each connection gets its request thread at once, as it did
        // before waiting connections were held on the serving thread.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket probe(io, boost::asio::ip::tcp::v4());
        boost::system::error_code ec;
        const auto native = probe.release(ec);
        if (ec) GTEST_SKIP() << "sockets cannot change hands here: " << ec.message();
        boost::asio::ip::tcp::socket again(io);
        again.assign(boost::asio::ip::tcp::v4(), native, ec);  // closed with `again`
    }
    served = std::make_unique<ServedFolder>(bus, rec, dir.path(), HTTPServerOptions{3000ms, 1000ms});
    const std::size_t threads_before = thread_count();
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        idle.back()->connect(endpoint());
        // Every sixth sends part of a request line and nothing more.
        if (i % 6 == 0) boost::asio::write(*idle.back(), boost::asio::buffer(std::string("GET /fw.kit HT")));
    }
    // The server has taken them in: none waits in the listening socket's queue.
    const auto port = static_cast<unsigned short>(served->port());
    EXPECT_TRUE(eventually([&] { return qv::test::accept_queue_length(port).value_or(0) == 0; }, 10s));
    EXPECT_LE(thread_count(), threads_before) << "waiting connections cost no request thread";

    const auto download = curl_fetch(served->url("/fw.kit"));
    EXPECT_EQ(download.code, 200);
    EXPECT_EQ(download.body.size(), 100000u);
    EXPECT_EQ(timed_out_lines(), 0u) << "the download did not wait for the silent ones to time out";

    // Their time runs out: each is let go as a silent client always was, through a
    // bounded number of request threads.
    ThreadSampler sampler;
    ASSERT_TRUE(rec.wait_statuses([&](const auto& all) { return timed_out_lines(all) == 300; }, 20s))
        << timed_out_lines();
    MyHTTPServer::wait_for_transfers();
    // The request threads, the sampler's own, and the closing watch's, which the
    // download's end started.
    EXPECT_LE(sampler.max(), threads_before + http_request_threads + 1 + 1);
    for (auto& s : idle) {
        char c;
        boost::system::error_code ec;
        EXPECT_EQ(s->read_some(boost::asio::buffer(&c, 1), ec), 0u);
        EXPECT_EQ(ec, boost::asio::error::eof) << "closed by the server without an answer";
    }
}

TEST_F(ServerUnderLoad, AStalledDownloadHoldsOnlyItsOwnConnection) {
    RequestThreads::process().set_limit(2);
    write_file(dir.path() / "big.kit", random_kit_bytes(48 << 20));
    served = std::make_unique<ServedFolder>(bus, rec, dir.path(), HTTPServerOptions{4000ms, 1000ms});
    // A panel that asks for the kit and then takes nothing more.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket stalled(io);
    stalled.open(boost::asio::ip::tcp::v4());
    stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stalled.connect(endpoint());
    boost::asio::write(stalled, boost::asio::buffer(std::string("GET /big.kit HTTP/1.0\r\n\r\n")));
    ASSERT_TRUE(rec.wait_progress([](const auto& p) { return !p.empty(); }));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto download = curl_fetch(served->url("/fw.kit"));
        EXPECT_EQ(download.code, 200);
        EXPECT_EQ(download.body.size(), 100000u);
        // The thread that served it ends a moment after the answer's last byte.
        eventually([] { return RequestThreads::process().running() <= 1; }, 5s);
        EXPECT_EQ(RequestThreads::process().running(), 1u) << "the stalled one still holds its own thread";
    }
    stalled.close();
    MyHTTPServer::wait_for_transfers();
}

TEST_F(ServerUnderLoad, ABurstOfRequestsBeyondTheThreadLimitIsServedWhole) {
    RequestThreads::process().set_limit(4);
    served = std::make_unique<ServedFolder>(bus, rec, dir.path(), HTTPServerOptions{5000ms, 1000ms});
    const std::size_t threads_before = thread_count();
    ThreadSampler sampler;
    // A hundred clients at once, all on this one thread.
    boost::asio::io_context io;
    struct Client {
        explicit Client(boost::asio::io_context& io) : socket(io) {}
        void read_more() {
            socket.async_read_some(boost::asio::buffer(buf), [this](const boost::system::error_code& ec, std::size_t n) {
                reply.append(buf.data(), n);
                if (!ec) {
                    read_more();
                    return;
                }
                // At the end of the answer a client closes, as curl and wget do.
                boost::system::error_code ignored;
                socket.close(ignored);
            });
        }
        boost::asio::ip::tcp::socket socket;
        std::string reply;
        std::array<char, 65536> buf{};
    };
    std::vector<std::unique_ptr<Client>> clients;
    const std::string request = "GET /fw.kit HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>(io));
        Client* c = clients.back().get();
        c->socket.async_connect(endpoint(), [c, &request](const boost::system::error_code& ec) {
            if (ec) return;
            boost::asio::async_write(c->socket, boost::asio::buffer(request),
                                     [c](const boost::system::error_code& e, std::size_t) {
                                         if (!e) c->read_more();
                                     });
        });
    }
    io.run_for(30s);
    int whole = 0;
    for (const auto& c : clients)
        if (c->reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && c->reply.size() > 100000 &&
            c->reply.compare(c->reply.size() - 100000, 100000, random_kit_bytes(100000)) == 0)
            ++whole;
    EXPECT_EQ(whole, 100);
    MyHTTPServer::wait_for_transfers();
    // Four request threads and the sampler's own beside what ran before, and the
    // closing watch's thread, which the process's first whole answer starts.
    EXPECT_LE(sampler.max(), threads_before + 4 + 1 + 1);
}

// Clients that take the whole answer and then keep the connection open (where
// curl, wget and the panels close it) wait for their end on the closing watch, not
// on request threads: downloads go on beside them, and each is complete once its
// client closes cleanly.
TEST_F(ServerUnderLoad, ClientsThatKeepTheConnectionAfterTheAnswerHoldNoRequestThread) {
    if (!sockets_can_change_hands()) GTEST_SKIP() << "sockets cannot change hands here";
    RequestThreads::process().set_limit(2);
    served = std::make_unique<ServedFolder>(bus, rec, dir.path(), HTTPServerOptions{30000ms, 1000ms});
    const std::string body = random_kit_bytes(100000);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> lingering;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
        s->connect(endpoint());
        boost::asio::write(*s, boost::asio::buffer(std::string("GET /fw.kit HTTP/1.0\r\n\r\n")));
        std::string reply;
        std::array<char, 65536> buf{};
        while (reply.size() < body.size() || reply.compare(reply.size() - body.size(), body.size(), body) != 0)
            reply.append(buf.data(), s->read_some(boost::asio::buffer(buf)));
        lingering.push_back(std::move(s));
    }
    eventually([] { return RequestThreads::process().running() == 0 && ClosingWatch::process().watched() >= 3; }, 10s);
    EXPECT_EQ(RequestThreads::process().running(), 0u) << "a lingering client holds a request thread";
    EXPECT_EQ(ClosingWatch::process().watched(), 3u);

    const auto download = curl_fetch(served->url("/fw.kit"));
    EXPECT_EQ(download.code, 200);
    EXPECT_TRUE(download.body == body);
    auto completes = [](const std::vector<std::pair<std::string, std::string>>& p) {
        return std::count_if(p.begin(), p.end(), [](const auto& e) { return e.second == "Transfer Complete"; });
    };
    EXPECT_TRUE(rec.wait_progress([&](const auto& p) { return completes(p) == 1; })) << "curl's download";

    // Two close cleanly, one gives up with a reset.
    lingering[0]->close();
    lingering[1]->set_option(boost::asio::socket_base::linger(true, 0));
    lingering[1]->close();
    lingering[2]->shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    MyHTTPServer::wait_for_transfers();
    EXPECT_EQ(ClosingWatch::process().watched(), 0u);
    EXPECT_EQ(completes(rec.progress()), 2 + 1);
    lingering[2]->close();
}

}  // namespace
