// What the program knows about the jobs of this run, unit by unit: the statuses
// each unit went through (the last 200 changes, with their times; a transfer's
// percentages count as one change, its latest), whether it has jobs
// waiting or running, how its last job ended and which job that was, and the
// run's counts for the summary strip.
//
// The SSH workers tell it when they take a job and how it ended ("Job Update");
// jobs reach the SSH queue through queue(), which also turns away a job for a
// unit that already has one of the same kind waiting.
//
// Threading: every operation may be called from any thread; the tracker's state is
// guarded by its own lock. The change callback runs on the thread that made the
// change, after the lock has been let go, once for every unit whose state changed.
#pragma once

#include "core/model/datastore.h"
#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// Where a unit stands in this run. A unit with a job running is running, else one
// with a job waiting is queued, else its last job's end decides.
enum class UnitJobState { none, queued, running, succeeded, failed, cancelled };

struct StatusRecord {
    LocalDateTime time;
    std::string status;
};

struct RolloutCounts {
    // Units by state, among the units asked about.
    std::size_t queued = 0, running = 0, succeeded = 0, failed = 0, cancelled = 0;
    // Jobs of the current wave: every job queued since the last moment nothing was
    // waiting or running, and how many of them have ended (or were cancelled).
    std::size_t wave_jobs = 0, wave_finished = 0;
    // Jobs waiting or running now, whatever their unit.
    std::size_t jobs_pending = 0;
};

class RolloutTracker {
public:
    static constexpr std::size_t history_limit = 200;

    // Hears of jobs only through job_update(); its owner connects it.
    RolloutTracker();
    // Connects to "Job Update" on `bus` for the tracker's lifetime.
    explicit RolloutTracker(SignalBus& bus);
    ~RolloutTracker();
    RolloutTracker(const RolloutTracker&) = delete;
    RolloutTracker& operator=(const RolloutTracker&) = delete;

    void set_on_change(std::function<void(const UnitPtr&)> on_change);

    // Puts a unit's job (["kind", unit, ...]) on `queue` unless a job of the same
    // kind for the same unit is still waiting there. Returns whether it was put.
    bool queue(JobQueue& queue, Job job);
    // The same for many jobs at once, in order (a selection of a thousand units);
    // returns how many were put.
    std::size_t queue_all(JobQueue& queue, std::vector<Job> jobs);

    // Takes the waiting jobs of these units out of `queue` (running jobs go on) and
    // returns the units that had any, in the order of `units`.
    UnitList cancel(JobQueue& queue, const UnitList& units);
    // The same for the waiting jobs for which `match` holds; the units in queue order.
    UnitList cancel_if(JobQueue& queue, const std::function<bool(const Job&)>& match);

    // A unit's job that waits outside the queue (a later wave, the pause before a
    // retry, a panel that is restarting): counted as waiting, as a queued job is.
    void hold(const UnitPtr& unit);
    // The job held for the unit goes on the queue (and is counted there) or is
    // dropped; `outcome`, when given, is how the unit's run ended instead.
    void release(const UnitPtr& unit, std::optional<UnitJobState> outcome = std::nullopt);

    // The unit's run ended in a failure that its last job did not report itself
    // (a verification that found the wrong firmware): `job` is what a retry repeats.
    void mark_failed(const Job& job);

    // Appends the unit's current status, with the time now, to its history. A
    // progress step ("42%") right after another replaces it, and a status the same
    // as the last one adds nothing: the history keeps changes of state and the
    // last percentage, not every step of a transfer.
    void record_status(const UnitPtr& unit);

    // The unit's statuses of this run, oldest first (at most history_limit).
    std::vector<StatusRecord> history(const UnitPtr& unit) const;
    // When its status last changed in this run, if it did.
    std::optional<LocalDateTime> last_change(const UnitPtr& unit) const;
    UnitJobState state(const UnitPtr& unit) const;
    // No job of the unit runs and its last one has ended (succeeded, failed or was
    // cancelled): what it ended with stands until the next job starts.
    bool job_ended(const UnitPtr& unit) const;
    // The job whose failure is the unit's last outcome, while it is (state failed).
    std::optional<Job> failed_job(const UnitPtr& unit) const;
    // Units among `units` by state, and the current wave's jobs.
    RolloutCounts counts(const UnitList& units) const;
    // Units of the list with a job waiting or running, by the kind of their latest
    // job ("update_firmware", "get_unit_info", "reboot"); a unit whose job waits
    // outside the queue before it ever was queued (a later wave) counts as an update.
    std::map<std::string, std::size_t> pending_by_kind(const UnitList& units) const;

    // Receiver of "Job Update" (also called directly by tests).
    void job_update(const Job& job, const std::string& state);

private:
    struct Entry {
        std::weak_ptr<QuorvelUnit> unit;
        std::deque<StatusRecord> history;
        std::size_t waiting = 0, running = 0;
        UnitJobState outcome = UnitJobState::none;
        std::string last_kind;  // of the latest job queued or taken
        // The failed job without its unit (a job holds its unit; the entry must
        // not keep a deleted unit alive).
        std::optional<Job> last_failed;
    };
    Entry& entry_locked(const UnitPtr& unit);
    const Entry* find_locked(const QuorvelUnit* unit) const;
    static UnitJobState state_of(const Entry& e);
    void changed(const UnitPtr& unit) const;

    mutable std::mutex mutex_;
    std::unordered_map<const QuorvelUnit*, Entry> entries_;
    std::size_t wave_jobs_ = 0, wave_finished_ = 0, jobs_pending_ = 0;
    std::size_t prune_at_ = 1024;
    std::function<void(const UnitPtr&)> on_change_;
    ReceiverLife life_;
};

// A unit's job on the SSH queue: its kind (the job's name) and unit.
UnitPtr job_unit(const Job& job);

// A job's kind in the user's words, as the menus name it: "Update Firmware", "Get
// Unit Information", "Reboot"; another kind as it is.
std::string job_title(const std::string& kind);

// Whether a status is one step of a transfer: a whole percentage ("42%").
bool is_progress_status(const std::string& status);

}  // namespace qv
