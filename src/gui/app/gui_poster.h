// Hands work from any thread to the GUI thread (wxWidgets' CallAfter), in the order
// in which it was handed over, until the window that owns the poster goes away.
//
// Threading: post() from any thread; close() on the GUI thread. After close() no
// further work is posted, and work already posted but not yet run is dropped, so
// nothing runs on a window that is closing or destroyed.
#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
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

// Runs a piece of GUI work when asked from any thread, at most once per interval
// while the asks keep coming: the first ask after a quiet interval wakes the GUI
// thread at once, and the asks that come while the work ran recently are answered
// together by one timer tick at the interval's end. The GUI thread then wakes about
// once an interval however often it is asked, rather than once per ask. The work
// takes everything asked for up to its start (asks made while it runs are answered
// by the next tick).
//
// Threading: ask() from any thread; the work runs on the GUI thread. Construct and
// destroy on the GUI thread, before the poster goes away.
class PacedWork {
public:
    PacedWork(GuiPoster& poster, std::chrono::milliseconds interval, std::function<void()> work)
        : poster_(poster), interval_(interval), work_(std::move(work)) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { tick(); });
    }
    PacedWork(const PacedWork&) = delete;
    PacedWork& operator=(const PacedWork&) = delete;
    ~PacedWork() { timer_.Stop(); }

    void ask() {
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
            if (armed_) return;  // a run is posted or the timer will tick
            armed_ = true;
        }
        poster_.post([this] { run(); });
    }

private:
    // GUI thread.
    void run() {
        {
            std::lock_guard lock(mutex_);
            asked_ = false;
        }
        work_();
        timer_.StartOnce(static_cast<int>(interval_.count()));
    }
    void tick() {
        if (!poster_.is_open()) return;  // the window is closing
        {
            std::lock_guard lock(mutex_);
            if (!asked_) {
                armed_ = false;  // quiet for an interval: the next ask posts
                return;
            }
        }
        run();
    }

    GuiPoster& poster_;
    const std::chrono::milliseconds interval_;
    const std::function<void()> work_;
    wxTimer timer_;
    std::mutex mutex_;
    bool asked_ = false;
    bool armed_ = false;  // a run is posted or running, or the timer is set
};
