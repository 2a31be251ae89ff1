// Helpers of the file server suites: a recorder of the server's signals, a served
// folder on a loopback port, and real clients (libcurl, the curl program, a raw
// socket for bytes no well-behaved client sends). Everything talks to 127.0.0.1 only.
#pragma once

#include "core/fileserver/http_server.h"
#include "core/base/signal_bus.h"
#include "support/kit_bytes.h"
#include "support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every "Server Status" map and "HTTP Progress" pair, in the order sent.
class Recorder {
public:
    explicit Recorder(SignalBus& bus) {
        bus.connect(sig::server_status, life_.weak(), {"data"}, [this](const Payload& p) {
            const auto& data = p.get<TextMap>("data");
            std::function<void(const TextMap&)> hook;
            {
                std::lock_guard lock(mutex_);
                statuses_.push_back(data);
                hook = on_status;
            }
            changed_.notify_all();
            if (hook) hook(data);
        });
        bus.connect(sig::http_progress, life_.weak(), {"status"}, [this](const Payload& p) {
            {
                std::lock_guard lock(mutex_);
                progress_.push_back(p.get<std::pair<std::string, std::string>>("status"));
            }
            changed_.notify_all();
        });
    }
    ~Recorder() { life_.end(); }

    std::vector<TextMap> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<std::pair<std::string, std::string>> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& m : statuses())
            if (m.count("log")) out.push_back(m.at("log"));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        statuses_.clear();
        progress_.clear();
    }
    // Waits (at most `limit`) until `done` holds of the status maps recorded.
    bool wait_statuses(const std::function<bool(const std::vector<TextMap>&)>& done,
                       std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(statuses_); });
    }
    bool wait_status(const TextMap& m, std::chrono::milliseconds limit = 10s) {
        return wait_statuses([&](const auto& all) { return std::find(all.begin(), all.end(), m) != all.end(); },
                             limit);
    }
    bool wait_progress(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done,
                       std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(progress_); });
    }

    // Runs on the sender's thread after each status is recorded.
    std::function<void(const TextMap&)> on_status;

private:
    ReceiverLife life_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TextMap> statuses_;
    std::vector<std::pair<std::string, std::string>> progress_;
};

inline TextMap log_map(const std::string& line) { return {{"log", line}}; }

// The Windows fleet suite's name for the kit bytes.
inline std::string pattern_bytes(std::size_t size) { return random_kit_bytes(size); }

// One server instance serving a folder on a port the system chose.
class ServedFolder {
public:
    ServedFolder(SignalBus& bus, Recorder& recorder, const fs::path& dir, HTTPServerOptions options = {})
        : instance_(bus, 0, dir, options) {
        instance_.start();
        EXPECT_TRUE(recorder.wait_statuses([](const auto& all) {
            return std::any_of(all.begin(), all.end(), [](const TextMap& m) { return m.count("port") != 0; });
        }));
        for (const auto& m : recorder.statuses())
            if (m.count("port")) port_ = std::stoi(m.at("port"));
    }
    ~ServedFolder() { instance_.shutdown_signal(); }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    MyHTTPThread instance_;
    int port_ = 0;
};

struct CurlResult {
    CURLcode rc = CURLE_OK;
    long code = 0;
    std::vector<std::string> header_lines;
    std::string body;
};

inline size_t curl_keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
inline size_t curl_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * count;
}

// One request with libcurl. `max_speed` (bytes per second) slows the download so
// that something can happen while it runs.
inline CurlResult curl_fetch(const std::string& url, bool head = false, curl_off_t max_speed = 0) {
    static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)init;
    CurlResult r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curl_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.header_lines);
    if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (max_speed) curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, max_speed);
    r.rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
    curl_easy_cleanup(c);
    return r;
}

// All that comes on `s` until the server closes, at most `limit`; "<<no end>>" is
// appended when the server did not close in time.
inline std::string read_to_end(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s,
                               std::chrono::milliseconds limit) {
    std::string out;
    char buf[65536];
    bool done = false;
    std::function<void()> read_more = [&] {
        s.async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t n) {
            out.append(buf, n);
            if (e) done = true;
            else read_more();
        });
    };
    read_more();
    io.run_for(limit);
    if (!done) out += "<<no end>>";
    return out;
}

// Sends `request` as it stands on a fresh connection and returns all that comes back
// until the server closes (at most `limit`).
inline std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds limit = 10s) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return "<<" + ec.message() + ">>";
    boost::asio::write(s, boost::asio::buffer(request), ec);
    return read_to_end(io, s, limit);
}

#ifndef _WIN32
// The output of the curl program given these arguments (shell-quoted by the caller).
inline std::string curl_program(const std::string& args) {
    std::string out;
    FILE* p = popen(("curl -s --noproxy '*' --max-time 20 " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
#endif

}  // namespace qv::test
