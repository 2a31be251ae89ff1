// Records what one signal of the bus delivers, in order, for the suites that watch a
// worker from outside; a test waits for the first n deliveries.
#pragma once

#include "core/base/signal_bus.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

template <class Item>
class BusRecorder {
public:
    BusRecorder(qv::SignalBus& bus, const char* signal, std::vector<std::string> takes,
                std::function<Item(const qv::Payload&)> extract) {
        bus.connect(signal, life_.weak(), std::move(takes), [this, extract = std::move(extract)](const qv::Payload& p) {
            std::lock_guard lock(mutex_);
            got_.push_back(extract(p));
            cv_.notify_all();
        });
    }
    ~BusRecorder() { life_.end(); }

    // The first n deliveries, waiting for them (the generous bound only keeps a
    // broken worker from hanging the suite).
    std::vector<Item> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<Item> all() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    qv::ReceiverLife life_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> got_;
};
