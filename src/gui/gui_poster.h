// Hands work from any thread to the GUI thread (wxWidgets' CallAfter), in the order
// in which it was handed over, until the window that owns the poster goes away.
//
// Threading: post() from any thread; close() on the GUI thread. After close() no
// further work is posted, and work already posted but not yet run is dropped, so
// nothing runs on a window that is closing or destroyed.
#pragma once

#include <wx/event.h>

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
        std::lock_guard lock(gate_->mutex);
        if (!gate_->open) return;
        target_->CallAfter([gate = gate_, work = std::move(work)] {
            {
                std::lock_guard run_lock(gate->mutex);
                if (!gate->open) return;
            }
            work();
        });
    }

    void close() {
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }

    bool is_open() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->open;
    }

private:
    struct Gate {
        std::mutex mutex;
        bool open = true;
    };
    wxEvtHandler* target_;
    std::shared_ptr<Gate> gate_;
};
