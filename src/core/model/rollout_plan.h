// How a run of jobs goes: in waves (a first wave of some units, then waves of
// others, the next one started only when the last one ended with at most a set
// share failed), how often a job that failed for a cause that can pass is tried
// again and after what pause, and whether an update is verified by reading the
// panel's firmware again once it answers. The defaults are one wave, no limit, two
// tries more, no verification. The user's choice is kept with the preferences.
//
// Threading: a plain value; copied between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace qv {

struct RolloutPlan {
    std::size_t first_wave = 0;                // units in the first wave; 0: all in one wave
    std::size_t wave_size = 0;                 // units in each later wave; 0: all that are left
    std::optional<unsigned> max_failed_percent;  // a wave with more failed stops the run; none: no limit
    unsigned retries = 2;                      // tries after the first, for causes that can pass
    std::chrono::milliseconds retry_pause{5000};  // before the first retry; each later one waits twice as long
    bool verify = false;                       // read the firmware again after an update
    std::chrono::milliseconds verify_limit{std::chrono::minutes(10)};  // how long a panel may take to answer again
    std::chrono::milliseconds verify_interval{std::chrono::seconds(5)};  // between looks at a panel that does not answer

    bool operator==(const RolloutPlan&) const = default;
};

}  // namespace qv
