// A bounded wait for something another thread brings about: polls `done` until it
// holds or the time runs out, and says which.
#pragma once

#include <chrono>
#include <thread>

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit, std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
