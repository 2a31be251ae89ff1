// Fixture of the engine suites: a settings folder of the test's own, the engine
// with no SSH workers and no host ticker unless a test asks, what it tells its face
// recorded, and helpers that play the part of the workers and the file server.
#pragma once

#include "core/engine/engine.h"

#include "core/host/adapter_reader.h"
#include "core/storage/preferences_file.h"
#include "support/eventually.h"
#include "support/kit_bytes.h"
#include "support/temp_dir.h"

#include "panel_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <random>

namespace enginetest {


using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::Job;
using qv::UnitList;
using qv::UnitPtr;

inline UnitPtr unit(const std::string& ip) { return std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)); }

inline std::string sha256_of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

// Adapters the test sets; every reading is counted.
struct TestAdapters : qv::AdapterReader {
    std::mutex mutex;
    std::vector<qv::InterfaceConfig> adapters;
    std::atomic<int> reads{0};
    std::vector<qv::InterfaceConfig> read() override {
        ++reads;
        std::lock_guard lock(mutex);
        return adapters;
    }
};

inline qv::InterfaceConfig loopback_adapter() {
    qv::InterfaceConfig a;
    a.index = 1;
    a.ip_enabled = true;
    a.description = "loopback";
    a.ip_addresses = {"127.0.0.1"};
    a.subnet_addresses = {"255.0.0.0"};
    return a;
}

// What the engine tells its face, recorded.
struct Heard : qv::EngineListener {
    std::mutex mutex;
    std::map<const qv::QuorvelUnit*, int> changes;
    std::vector<qv::TextMap> reports;
    std::vector<std::string> lines;
    int cleared = 0;
    std::vector<std::string> offered;
    std::string chosen;
    int readings = 0;  // address lists heard

    void unit_changed(const UnitPtr& u) override {
        std::lock_guard lock(mutex);
        ++changes[u.get()];
    }
    void server_status(const qv::TextMap& r) override {
        std::lock_guard lock(mutex);
        reports.push_back(r);
    }
    void log_line(const std::string& t) override {
        std::lock_guard lock(mutex);
        lines.push_back(t);
    }
    void log_cleared() override {
        std::lock_guard lock(mutex);
        ++cleared;
    }
    void addresses_changed(const std::vector<std::string>& o, const std::string& c) override {
        std::lock_guard lock(mutex);
        offered = o;
        chosen = c;
        ++readings;
    }
    int readings_heard() {
        std::lock_guard lock(mutex);
        return readings;
    }
    int changes_of(const UnitPtr& u) {
        std::lock_guard lock(mutex);
        return changes[u.get()];
    }
    bool has_line(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Every delivery of one signal, in order.
class Sends {
public:
    Sends(qv::SignalBus& bus, const char* signal, std::vector<std::string> takes = {"data"}) {
        bus.connect(signal, life_.weak(), std::move(takes), [this](const qv::Payload& p) {
            std::lock_guard lock(mutex_);
            got_.push_back(p);
        });
    }
    ~Sends() { life_.end(); }
    std::vector<qv::Payload> all() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::size_t count() { return all().size(); }

private:
    qv::ReceiverLife life_;
    std::mutex mutex_;
    std::vector<qv::Payload> got_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { saved_cout_ = std::cout.rdbuf(console_.rdbuf()); }
    void TearDown() override {
        if (engine_) {
            engine_->unsubscribe(heard_);
            engine_->shutdown();
        }
        engine_.reset();
        sim_.stop();
        std::cout.rdbuf(saved_cout_);
    }

    fs::path storage() const { return root_ / "storage"; }
    fs::path file() const { return storage() / "Quorvel_Updater.pkl"; }

    qv::EngineOptions options() {
        qv::EngineOptions o;
        o.storage_folder = storage();
        o.update_check = false;
        o.adapter_reader = adapters_;
        o.firewall_program = (root_ / "no-netsh").string();  // no firewall reading on this machine
        o.ssh_workers = 0;
        o.refresh_interval = 0ms;
        return o;
    }

    qv::Engine& make(qv::EngineOptions o) {
        if (engine_) engine_->unsubscribe(heard_);
        engine_.reset();  // lets the settings folder's lock go first
        engine_ = std::make_unique<qv::Engine>(std::move(o));
        {
            std::lock_guard lock(heard_.mutex);
            heard_.readings = 0;  // of this engine only
        }
        engine_->subscribe(heard_);
        return *engine_;
    }
    // The engine's end (its last save included), before a test writes the next file.
    void finish() {
        if (engine_) engine_->unsubscribe(heard_);
        engine_.reset();
    }
    qv::Engine& start(qv::EngineOptions o) {
        make(std::move(o)).start();
        return *engine_;
    }
    // The interface monitor's first reading has reached the engine, so that a reading
    // the test sends after it is the last one heard.
    void wait_for_first_reading() {
        ASSERT_TRUE(eventually([&] { return heard_.readings_heard() >= 1; }, 10s));
    }

    void save_units(const std::vector<std::string>& ips, const std::function<void(qv::Preferences&)>& more = {}) {
        qv::Preferences p;
        UnitList units;
        for (const auto& ip : ips) units.push_back(unit(ip));
        p.set_main_list(units);
        if (more) more(p);
        qv::write_preferences_file(file(), p);
    }
    qv::Preferences saved() { return qv::read_preferences_file(file()); }

    // What an SSH worker sends as it takes a job and as the job ends.
    void report_start(const Job& job) {
        engine_->bus().send(qv::sig::job_update, qv::Payload{{"job", job}, {"state", std::string("started")}});
    }
    void report_end(const Job& job, qv::JobEnd end, const std::string& text) {
        engine_->bus().send(qv::sig::job_update, qv::Payload{{"job", job},
                                                             {"state", std::string(qv::job_end_state(end))},
                                                             {"outcome", qv::JobOutcome{end, text}}});
        const auto u = qv::job_arg<UnitPtr>(job, 1);
        u->set_status(text);
        engine_->bus().send(qv::sig::status_update, qv::Payload{{"data", u}});
    }
    // A worker's whole job: taken off the queue, then ended.
    Job run_next(qv::JobEnd end, const std::string& text) {
        auto job = engine_->ssh_queue().get();
        EXPECT_TRUE(job.has_value());
        report_start(*job);
        report_end(*job, end, text);
        return *job;
    }
    void transfer(const std::string& address, const std::string& text) {
        // The file server reports on its request threads.
        std::thread([&] {
            engine_->bus().send(qv::sig::http_progress,
                                qv::Payload{{"status", std::pair<std::string, std::string>(address, text)}});
        }).join();
    }
    void serve_port(const std::string& port) {
        engine_->bus().send(qv::sig::server_status, qv::Payload{{"data", qv::TextMap{{"port", port}}}});
    }
    static std::vector<std::string> statuses(const UnitList& units) {
        std::vector<std::string> out;
        for (const auto& u : units) out.push_back(u->status());
        return out;
    }

    qv::test::TempDir temp_{"qv-engine"};
    const fs::path root_ = temp_.path();
    std::shared_ptr<TestAdapters> adapters_ = std::make_shared<TestAdapters>();
    Heard heard_;
    std::unique_ptr<qv::Engine> engine_;
    panel_sim::Simulator sim_;
    std::ostringstream console_;
    std::streambuf* saved_cout_ = nullptr;
};

}  // namespace enginetest
