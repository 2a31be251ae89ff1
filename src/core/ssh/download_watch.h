// What the file server reports about the downloads of one panel while a firmware
// update runs: the last share sent, whether the whole kit arrived, and an error
// answer to the panel's request for the kit, taken from the bus's "HTTP Progress"
// and "Server Status" for the panel's addresses.
//
// Threading: the receivers run on the file server's request threads (and on its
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
    // Listens for the downloads of the panel reached at any of `addresses`;
    // `kit_path` is the path of the job's firmware URL ("/TP-100%20kit.kit").
    DownloadWatch(SignalBus& bus, std::vector<std::string> addresses, std::string kit_path = {});

    // Whether the whole kit arrived, waiting at most `limit` for it when the
    // download has begun.
    bool complete(std::chrono::milliseconds limit);

    // What the file server saw, for the failure text of an update.
    std::string seen();

    // The file server's error answer to this panel's request for the kit ("the file
    // server answered 404 (File not found) for /TP-100%20kit.kit"); "" for none.
    std::string refusal();

private:
    struct State {
        std::vector<std::string> addresses;
        std::string kit_path;  // percent-decoded
        std::mutex mutex;
        std::condition_variable changed;
        bool complete = false;
        std::string last_share;
        std::string refusal;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv
