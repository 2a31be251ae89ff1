// The engine's bookkeeping of its runs: each unit's place (wave, step, tries, what
// it waits for) and each run's waves and state. Private to the engine's sources.
//
// Threading: touched only under the engine's progress lock.
#pragma once

#include "core/engine/engine.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

struct Engine::Member {
    enum class Step { read_version, main, verify };
    UnitPtr unit;
    std::size_t wave = 0;
    Step step = Step::main;
    unsigned tries = 0;     // retries made of the current step
    bool held = false;      // waiting outside the queue (a later wave, a pause)
    bool in_queue = false;  // its job waits on the queue or runs
    bool running = false;   // a worker has taken its job
    bool done = false;
    bool failed = false;
    bool cancelled = false;
    bool not_started = false;  // the run stopped before its wave
    Scheduler::Id timer = 0;
    std::string url;  // the update's URL, as it was when the update was queued
    std::string before;
    std::optional<std::string> expected;
    std::chrono::steady_clock::time_point verify_deadline{};
};

struct Engine::Run {
    std::uint64_t id = 0;
    std::string kind;
    RolloutPlan plan;
    std::vector<Member> members;
    std::vector<std::size_t> wave_counts;  // members per wave
    std::vector<std::size_t> wave_left;    // members per wave not yet done
    // The member of each unit that is not done, by its place in `members`.
    std::unordered_map<const QuorvelUnit*, std::size_t> active;
    std::size_t wave = 0;                  // the wave under way
    RunState state = RunState::running;
    bool waiting_for_resume = false;       // a wave ended while paused, and passed
    std::size_t retries = 0;
    std::size_t succeeded = 0, failed = 0, cancelled = 0, not_started = 0;
    std::string stop_text;

    Member* member_of(const UnitPtr& unit) {
        const auto it = active.find(unit.get());
        return it == active.end() ? nullptr : &members[it->second];
    }
    bool wave_done(std::size_t w) const { return w >= wave_left.size() || wave_left[w] == 0; }
    // The member's end, in the run's counts; once only.
    void mark_done(Member& m) {
        if (m.done) return;
        m.done = true;
        if (m.not_started) ++not_started;
        else if (m.cancelled) ++cancelled;
        else if (m.failed) ++failed;
        else ++succeeded;
        active.erase(m.unit.get());
        if (m.wave < wave_left.size() && wave_left[m.wave] > 0) --wave_left[m.wave];
    }
};

}  // namespace qv
