// What the file server reports about the downloads of one panel while a firmware
// update runs: the last share sent and whether the whole kit arrived, taken from the
// bus's "HTTP Progress" for the panel's addresses.
//
// Threading: the receiver runs on the file server's request threads (and on its
// ClosingWatch's thread); the worker that owns the watch reads under the same lock.
// The bus calls nothing once the watch is destroyed.
#pragma once

#include "core/base/signal_bus.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

class DownloadWatch {
public:
    // Listens for the downloads of the panel reached at any of `addresses`.
    DownloadWatch(SignalBus& bus, std::vector<std::string> addresses);

    // Whether the whole kit arrived, waiting at most `limit` for it when the
    // download has begun.
    bool complete(std::chrono::milliseconds limit);

    // What the file server saw, for the failure text of an update.
    std::string seen();

private:
    struct State {
        std::vector<std::string> addresses;
        std::mutex mutex;
        std::condition_variable changed;
        bool complete = false;
        std::string last_share;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv
