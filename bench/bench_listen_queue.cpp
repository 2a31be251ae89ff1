// What the file server's listen queue costs when many panels connect at once: N
// clients open their connections in the same instant (one thread, all connects in
// flight together), each asks for a 64 KiB file and reads the answer to its end.
// The time from the connect to the last byte is taken per request, for listen
// queues of 5 (the queue of the platform's threaded HTTP server), 128 and the
// system's most, rounds interleaved in one run.
//
// A connection that finds the queue full is not refused: its SYN is dropped and the
// client tries again after a second (then 3 s, 7 s ...), which shows as requests
// of a second or more.
//
// Usage: bench_listen_queue [rounds=5]   (loopback only)
#include "core/fileserver/http_server.h"
#include "core/fileserver/threading_simple_server.h"
#include "core/base/signal_bus.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
    std::vector<double> ms;  // per completed request
    int failed = 0;
};

// N requests started together; each one's time from its connect to its last byte.
Round burst(unsigned short port, int clients, std::size_t body) {
    namespace asio = boost::asio;
    asio::io_context io;
    struct Client {
        explicit Client(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::array<char, 65536> buf{};
        std::size_t got = 0;
        Clock::time_point start;
        double ms = -1;
    };
    const std::string request = "GET /kit.bin HTTP/1.0\r\n\r\n";
    std::vector<std::unique_ptr<Client>> all;
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    for (int i = 0; i < clients; ++i) all.push_back(std::make_unique<Client>(io));
    for (auto& c : all) {
        Client* p = c.get();
        p->start = Clock::now();
        p->socket.async_connect(server, [p, &request](const boost::system::error_code& ec) {
            if (ec) return;
            asio::async_write(p->socket, asio::buffer(request), [p](const boost::system::error_code& e, std::size_t) {
                if (e) return;
                struct Reader {
                    Client* c;
                    void operator()(const boost::system::error_code& r, std::size_t n) const {
                        c->got += n;
                        if (r) {
                            if (r == asio::error::eof)
                                c->ms = std::chrono::duration<double, std::milli>(Clock::now() - c->start).count();
                            // Closed at once, as curl and wget do: the server counts a
                            // download whole only once the client has closed its end.
                            boost::system::error_code ignored;
                            c->socket.close(ignored);
                            return;
                        }
                        c->socket.async_read_some(asio::buffer(c->buf), *this);
                    }
                };
                p->socket.async_read_some(asio::buffer(p->buf), Reader{p});
            });
        });
    }
    io.run_for(std::chrono::seconds(60));
    Round r;
    for (const auto& c : all) {
        if (c->ms >= 0 && c->got > body)
            r.ms.push_back(c->ms);
        else
            ++r.failed;
    }
    return r;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const fs::path dir = fs::temp_directory_path() / ("qv_bench_listen_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::size_t body = 64 * 1024;
    std::ofstream(dir / "kit.bin", std::ios::binary) << std::string(body, 'k');

    const int most = static_cast<int>(boost::asio::socket_base::max_listen_connections);
    const std::vector<int> queues = {5, 128, most};
    qv::SignalBus bus;  // nobody listens: the server's reports go nowhere
    std::printf("listen queue cost: requests started together on 127.0.0.1, a 64 KiB answer each; %d rounds, "
                "%u hardware threads\n",
                rounds, std::thread::hardware_concurrency());
    for (const int clients : {20, 500}) {
        std::map<int, Round> all;
        for (int round = 0; round < rounds; ++round) {
            for (const int queue : queues) {
                qv::HTTPServerOptions o;
                o.listen_backlog = queue;
                qv::ThreadingSimpleServer server(bus, 0, dir, o);
                std::thread serving([&] { server.serve_forever(); });
                const Round r = burst(server.server_port(), clients, body);
                server.shutdown();
                serving.join();
                server.server_close();
                qv::MyHTTPServer::wait_for_transfers();
                auto& sum = all[queue];
                sum.ms.insert(sum.ms.end(), r.ms.begin(), r.ms.end());
                sum.failed += r.failed;
            }
        }
        std::printf("%4d clients  %12s %9s %9s %9s %11s %7s\n", clients, "listen queue", "median", "p99", "max",
                    ">= 900 ms", "failed");
        for (const int queue : queues) {
            const Round& r = all[queue];
            const auto slow = std::count_if(r.ms.begin(), r.ms.end(), [](double v) { return v >= 900; });
            std::printf("%13s %12d %7.1fms %7.1fms %7.1fms %10.1f%% %7d\n", "", queue, percentile(r.ms, 0.5),
                        percentile(r.ms, 0.99), percentile(r.ms, 1.0),
                        r.ms.empty() ? 0.0 : 100.0 * static_cast<double>(slow) / static_cast<double>(r.ms.size()),
                        r.failed);
        }
    }
    fs::remove_all(dir);
    return 0;
}
