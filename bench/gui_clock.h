// How the GUI thread spends a stretch of time, seen from its event loop: GLib's
// main loop waits for events in one poll call per turn, so the time outside those
// calls is the time the thread was busy (handlers, posted work, drawing), and the
// longest stretch between two of them is the longest a click had to wait. A probe
// thread also posts a call to the window every few milliseconds and notes how long
// each waited to run.
//
// Threading: start() and stop() on the GUI thread; the hook runs there too.
#pragma once

#include <wx/app.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

class GuiClock {
public:
    using Clock = std::chrono::steady_clock;

    void start() {
        self() = this;
        busy_ = {};
        longest_ = {};
        turns_ = 0;
        longest_cpu_ = 0;
        cpu_at_return_ = thread_cpu_ns();
        sched_at_start_ = read_schedstat();
        started_ = Clock::now();
        last_return_ = started_;
        previous_ = g_main_context_get_poll_func(g_main_context_default());
        g_main_context_set_poll_func(g_main_context_default(), &GuiClock::timed_poll);
        probing_ = true;
        probe_ = std::thread([this] {
            while (probing_) {
                const auto posted = Clock::now();
                auto ran = std::make_shared<std::atomic<bool>>(false);
                wxTheApp->CallAfter([this, posted, ran] {
                    note_wait(Clock::now() - posted);
                    *ran = true;
                });
                // One probe at a time, so a busy thread is not flooded by them.
                while (probing_ && !*ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    void stop() {
        const auto now = Clock::now();
        busy_ += now - last_return_;
        longest_ = std::max(longest_, now - last_return_);
        wall_ = now - started_;
        const auto sched = read_schedstat();
        on_cpu_ = sched.first - sched_at_start_.first;
        waiting_for_cpu_ = sched.second - sched_at_start_.second;
        g_main_context_set_poll_func(g_main_context_default(), previous_);
        probing_ = false;
        probe_.join();
        // A probe call still waiting to run would touch a clock that is gone.
        wxTheApp->ProcessPendingEvents();
        self() = nullptr;
    }

    double wall_s() const { return std::chrono::duration<double>(wall_).count(); }
    double busy_s() const { return std::chrono::duration<double>(busy_).count(); }
    // From the scheduler's counts of the GUI thread (0 where the system keeps none).
    double on_cpu_s() const { return static_cast<double>(on_cpu_) / 1e9; }
    double waiting_for_cpu_s() const { return static_cast<double>(waiting_for_cpu_) / 1e9; }
    double longest_stall_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
    double longest_probe_wait_ms() const {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double, std::milli>(longest_wait_).count();
    }
    // The most CPU time the thread spent in one turn of the loop: the longest
    // single piece of GUI work, without the waits for a CPU around it.
    double longest_turn_cpu_ms() const { return static_cast<double>(longest_cpu_) / 1e6; }
    // Where that turn began and ended on the monotonic clock (seconds), to cut a
    // profile recorded with that clock (perf record -k CLOCK_MONOTONIC) to it.
    std::pair<double, double> longest_turn_span() const { return longest_cpu_span_; }
    // Turns of the main loop (returns from its poll).
    std::size_t turns() const { return turns_; }
    std::size_t probes() const {
        std::lock_guard lock(mutex_);
        return probes_;
    }

private:
    // Nanoseconds this thread ran, and waited to run, so far.
    static std::pair<long long, long long> read_schedstat() {
        std::ifstream in("/proc/thread-self/schedstat");
        long long run = 0, wait = 0;
        in >> run >> wait;
        return {run, wait};
    }

    static long long thread_cpu_ns() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    }

    static double mono_s() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    static GuiClock*& self() {
        static GuiClock* current = nullptr;
        return current;
    }

    static gint timed_poll(GPollFD* fds, guint count, gint timeout) {
        GuiClock* c = self();
        const auto enter = Clock::now();
        if (c) {
            c->busy_ += enter - c->last_return_;
            c->longest_ = std::max(c->longest_, enter - c->last_return_);
            const long long cpu = thread_cpu_ns() - c->cpu_at_return_;
            if (cpu > c->longest_cpu_) {
                c->longest_cpu_ = cpu;
                c->longest_cpu_span_ = {c->mono_at_return_, mono_s()};
            }
        }
        const gint r = g_poll(fds, count, timeout);
        if (c) {
            c->last_return_ = Clock::now();
            c->cpu_at_return_ = thread_cpu_ns();
            c->mono_at_return_ = mono_s();
            ++c->turns_;
        }
        return r;
    }

    void note_wait(Clock::duration d) {
        std::lock_guard lock(mutex_);
        longest_wait_ = std::max(longest_wait_, d);
        ++probes_;
    }

    GPollFunc previous_ = nullptr;
    std::pair<long long, long long> sched_at_start_{};
    long long on_cpu_ = 0, waiting_for_cpu_ = 0;
    Clock::time_point started_{}, last_return_{};
    Clock::duration busy_{}, longest_{}, wall_{};
    std::size_t turns_ = 0;
    long long longest_cpu_ = 0, cpu_at_return_ = 0;
    double mono_at_return_ = 0;
    std::pair<double, double> longest_cpu_span_{};
    std::atomic<bool> probing_{false};
    std::thread probe_;
    mutable std::mutex mutex_;
    Clock::duration longest_wait_{};
    std::size_t probes_ = 0;
};
