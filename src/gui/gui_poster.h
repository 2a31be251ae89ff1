// Hands work from any thread to the GUI thread (wxWidgets' CallAfter), in the order
// in which it was handed over, until the window that owns the poster goes away.
//
// Threading: post() from any thread; close() on the GUI thread. After close() no
// further work is posted, and work already posted but not yet run is dropped, so
// nothing runs on a window that is closing or destroyed.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class GuiPoster {
public:
    explicit GuiPoster(wxEvtHandler& target) : target_(&target), gate_(std::make_shared<Gate>()) {}
    GuiPoster(const GuiPoster&) = delete;
    GuiPoster& operator=(const GuiPoster&) = delete;
    ~GuiPoster() { close(); }

    void post(std::function<void()> work) {
        if (!gate_->open) return;
        // Held while posting, so that close() returns only when no post to the
        // window is under way. Only close() takes it on the GUI thread.
        std::lock_guard lock(gate_->mutex);
        if (!gate_->open) return;
        target_->CallAfter([gate = gate_, work = std::move(work)] {
            if (gate->open) work();
        });
    }

    void close() {
        // Cleared before locking, so posters that come later do not compete for the lock.
        gate_->open = false;
        std::lock_guard lock(gate_->mutex);
    }

    bool is_open() const { return gate_->open; }

private:
    struct Gate {
        std::mutex mutex;
        std::atomic<bool> open{true};
    };
    wxEvtHandler* target_;
    std::shared_ptr<Gate> gate_;
};
