#include "core/rollout/rollout_tracker.h"

#include <cstdint>

#include <algorithm>
#include <unordered_set>

namespace qv {

// The unit is the job's second element. The pointer form of any_cast gives null for another type
// instead of throwing, so a job without a unit yields nullptr.
UnitPtr job_unit(const Job& job) {
    if (job.size() < 2) return nullptr;
    const auto* unit = std::any_cast<UnitPtr>(&job[1]);
    return unit ? *unit : nullptr;
}

std::string job_title(const std::string& kind) {
    if (kind == "update_firmware") return "Update Firmware";
    if (kind == "get_unit_info") return "Get Unit Information";
    if (kind == "reboot") return "Reboot";
    return kind;
}

bool is_progress_status(const std::string& status) {
    if (status.size() < 2 || status.back() != '%') return false;
    for (std::size_t i = 0; i + 1 < status.size(); ++i)
        if (status[i] < '0' || status[i] > '9') return false;
    return true;
}

RolloutTracker::RolloutTracker() = default;

RolloutTracker::RolloutTracker(SignalBus& bus) {
    bus.connect(sig::job_update, life_.weak(), {"job", "state"}, [this](const Payload& p) {
        job_update(p.get<Job>("job"), p.get<std::string>("state"));
    });
}

RolloutTracker::~RolloutTracker() { life_.end(); }

void RolloutTracker::set_on_change(std::function<void(const UnitPtr&)> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
}

RolloutTracker::Entry& RolloutTracker::entry_locked(const UnitPtr& unit) {
    if (entries_.size() >= prune_at_) {
        // Units deleted from the list leave their entries behind; let them go.
        std::erase_if(entries_, [](const auto& item) { return item.second.unit.expired(); });
        prune_at_ = std::max<std::size_t>(1024, 2 * entries_.size());
    }
    Entry& e = entries_[unit.get()];
    // A record that has gone may have left its address to this one: start afresh.
    if (e.unit.lock() != unit) e = Entry{unit, {}, 0, 0, UnitJobState::none, {}, std::nullopt};
    return e;
}

// Unlike entry_locked it creates nothing, so queries leave the map as it is. An entry whose unit
// has gone counts as absent. The caller holds mutex_.
const RolloutTracker::Entry* RolloutTracker::find_locked(const QuorvelUnit* unit) const {
    auto it = entries_.find(unit);
    if (it == entries_.end() || it->second.unit.expired()) return nullptr;
    return &it->second;
}

// Current work outranks the last outcome: a failed unit that is queued again shows as queued until
// its job starts.
UnitJobState RolloutTracker::state_of(const Entry& e) {
    if (e.running > 0) return UnitJobState::running;
    if (e.waiting > 0) return UnitJobState::queued;
    return e.outcome;
}

void RolloutTracker::changed(const UnitPtr& unit) const {
    std::function<void(const UnitPtr&)> on_change;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the callback can query the tracker
        // without meeting a lock its own thread holds.
        on_change = on_change_;
    }
    if (on_change && unit) on_change(unit);
}

bool RolloutTracker::queue(JobQueue& queue, Job job) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    return queue_all(queue, std::move(one)) == 1;
}

std::size_t RolloutTracker::queue_all(JobQueue& queue, std::vector<Job> jobs) {
    // A job's identity in the queue: its kind and its unit.
    const auto key = [](const Job& job) {
        const UnitPtr unit = job_unit(job);
        std::string k = job_name(job);
        k += '\0';
        k += std::to_string(reinterpret_cast<std::uintptr_t>(unit.get()));
        return k;
    };
    std::vector<UnitPtr> units;
    units.reserve(jobs.size());
    for (const Job& job : jobs) units.push_back(job_unit(job));
    const std::vector<bool> put = queue.put_all_unless(std::move(jobs), key, [&](const Job& job) {
        const UnitPtr unit = job_unit(job);
        std::lock_guard lock(mutex_);
        if (jobs_pending_ == 0) wave_jobs_ = wave_finished_ = 0;
        ++wave_jobs_;
        ++jobs_pending_;
        if (unit) {
            Entry& e = entry_locked(unit);
            ++e.waiting;
            e.last_kind = job_name(job);
        }
    });
    std::size_t count = 0;
    for (std::size_t i = 0; i < put.size(); ++i) {
        if (!put[i]) continue;
        ++count;
        changed(units[i]);
    }
    return count;
}

void RolloutTracker::hold(const UnitPtr& unit) {
    if (!unit) return;
    {
        std::lock_guard lock(mutex_);
        if (jobs_pending_ == 0) wave_jobs_ = wave_finished_ = 0;
        ++wave_jobs_;
        ++jobs_pending_;
        ++entry_locked(unit).waiting;
    }
    changed(unit);
}

void RolloutTracker::release(const UnitPtr& unit, std::optional<UnitJobState> outcome) {
    if (!unit) return;
    {
        std::lock_guard lock(mutex_);
        Entry& e = entry_locked(unit);
        if (e.waiting > 0) --e.waiting;
        if (jobs_pending_ > 0) --jobs_pending_;
        if (outcome) {
            // The held job ends here: it counts as finished.
            ++wave_finished_;
            if (e.waiting == 0 && e.running == 0) e.outcome = *outcome;
        } else if (wave_jobs_ > 0) {
            // It goes on the queue, where it is counted again.
            --wave_jobs_;
        }
    }
    changed(unit);
}

UnitList RolloutTracker::cancel(JobQueue& queue, const UnitList& units) {
    std::unordered_map<const QuorvelUnit*, UnitPtr> wanted;
    for (const auto& u : units) wanted.emplace(u.get(), u);
    const UnitList had = cancel_if(queue, [&](const Job& job) {
        const UnitPtr unit = job_unit(job);
        return unit && wanted.count(unit.get());
    });
    std::unordered_set<const QuorvelUnit*> cancelled;
    for (const auto& u : had) cancelled.insert(u.get());
    UnitList out;
    for (const auto& u : units)
        if (cancelled.erase(u.get())) out.push_back(u);
    return out;
}

UnitList RolloutTracker::cancel_if(JobQueue& queue, const std::function<bool(const Job&)>& match) {
    const std::vector<Job> removed = queue.remove_if(match);
    UnitList out;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<const QuorvelUnit*> seen;
        for (const Job& job : removed) {
            const UnitPtr unit = job_unit(job);
            if (!unit) continue;
            if (seen.insert(unit.get()).second) out.push_back(unit);
            Entry& e = entry_locked(unit);
            if (e.waiting == 0) continue;  // a job that was put on the queue around the tracker
            --e.waiting;
            if (jobs_pending_ > 0) --jobs_pending_;
            ++wave_finished_;
            if (e.waiting == 0 && e.running == 0) e.outcome = UnitJobState::cancelled;
        }
    }
    for (const auto& u : out) changed(u);
    return out;
}

void RolloutTracker::job_update(const Job& job, const std::string& state) {
    const UnitPtr unit = job_unit(job);
    if (!unit) return;
    {
        std::lock_guard lock(mutex_);
        Entry& e = entry_locked(unit);
        if (state == "started") {
            e.last_kind = job_name(job);
            if (e.waiting > 0) {
                --e.waiting;
            } else {
                // Put on the queue around the tracker: it joins the wave now.
                if (jobs_pending_ == 0) wave_jobs_ = wave_finished_ = 0;
                ++wave_jobs_;
                ++jobs_pending_;
            }
            ++e.running;
        } else if (state == "succeeded" || state == "failed") {
            if (e.running > 0) --e.running;
            if (jobs_pending_ > 0) --jobs_pending_;
            ++wave_finished_;
            if (state == "succeeded") {
                e.outcome = UnitJobState::succeeded;
                e.last_failed.reset();
            } else {
                e.outcome = UnitJobState::failed;
                e.last_failed = job;
                (*e.last_failed)[1] = UnitPtr();
            }
        } else {
            return;
        }
    }
    changed(unit);
}

void RolloutTracker::mark_failed(const Job& job) {
    const UnitPtr unit = job_unit(job);
    if (!unit) return;
    {
        std::lock_guard lock(mutex_);
        Entry& e = entry_locked(unit);
        e.outcome = UnitJobState::failed;
        e.last_failed = job;
        (*e.last_failed)[1] = UnitPtr();
    }
    changed(unit);
}

void RolloutTracker::record_status(const UnitPtr& unit) {
    if (!unit) return;
    StatusRecord record{local_now(), unit->status()};
    std::lock_guard lock(mutex_);
    auto& history = entry_locked(unit).history;
    if (!history.empty()) {
        if (history.back().status == record.status) return;
        if (is_progress_status(history.back().status) && is_progress_status(record.status)) {
            history.back() = std::move(record);
            return;
        }
    }
    history.push_back(std::move(record));
    while (history.size() > history_limit) history.pop_front();
}

std::vector<StatusRecord> RolloutTracker::history(const UnitPtr& unit) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(unit.get());
    if (!e) return {};
    return {e->history.begin(), e->history.end()};
}

std::optional<LocalDateTime> RolloutTracker::last_change(const UnitPtr& unit) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(unit.get());
    if (!e || e->history.empty()) return std::nullopt;
    return e->history.back().time;
}

UnitJobState RolloutTracker::state(const UnitPtr& unit) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(unit.get());
    return e ? state_of(*e) : UnitJobState::none;
}

bool RolloutTracker::job_ended(const UnitPtr& unit) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(unit.get());
    return e && e->running == 0 && e->outcome != UnitJobState::none;
}

std::optional<Job> RolloutTracker::failed_job(const UnitPtr& unit) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find_locked(unit.get());
    // Offered only while failure is the current state: once a retry is waiting or running, there
    // is nothing to repeat.
    if (!e || state_of(*e) != UnitJobState::failed || !e->last_failed) return std::nullopt;
    Job job = *e->last_failed;
    job[1] = unit;
    return job;
}

RolloutCounts RolloutTracker::counts(const UnitList& units) const {
    RolloutCounts c;
    std::lock_guard lock(mutex_);
    for (const auto& u : units) {
        const Entry* e = find_locked(u.get());
        if (!e) continue;
        switch (state_of(*e)) {
            case UnitJobState::queued: ++c.queued; break;
            case UnitJobState::running: ++c.running; break;
            case UnitJobState::succeeded: ++c.succeeded; break;
            case UnitJobState::failed: ++c.failed; break;
            case UnitJobState::cancelled: ++c.cancelled; break;
            case UnitJobState::none: break;
        }
    }
    c.wave_jobs = wave_jobs_;
    c.wave_finished = std::min(wave_finished_, wave_jobs_);
    c.jobs_pending = jobs_pending_;
    return c;
}

std::map<std::string, std::size_t> RolloutTracker::pending_by_kind(const UnitList& units) const {
    std::map<std::string, std::size_t> out;
    std::lock_guard lock(mutex_);
    for (const auto& u : units) {
        const Entry* e = find_locked(u.get());
        if (!e || (e->waiting == 0 && e->running == 0)) continue;
        ++out[e->last_kind.empty() ? std::string("update_firmware") : e->last_kind];
    }
    return out;
}

}  // namespace qv
