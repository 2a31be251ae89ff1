// The engine's runs of jobs: waves and the limit that stops a run, retries after a
// growing pause for the causes that can pass, and the verification of an update by
// reading the panel's firmware again once it answers.
#include "core/engine/engine.h"
#include "core/engine/engine_runs.h"

#include "core/base/utf8_path.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <unordered_set>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// The tag an engine's job carries as its last element: the run it belongs to.
struct RunTag {
    // Matches Run::id, which run() takes from next_run_ as it creates a run.
    std::uint64_t run = 0;
};

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a job whose
// last element is something else simply has no tag. An empty job is caught first because back()
// needs an element.
std::optional<RunTag> run_tag(const Job& job) {
    if (job.empty()) return std::nullopt;
    if (const auto* tag = std::any_cast<RunTag>(&job.back())) return *tag;
    return std::nullopt;
}

// Prints fractions only where there are some: 1500 ms gives "1.5" and 2000 ms gives "2".
std::string seconds_text(std::chrono::milliseconds d) {
    std::ostringstream out;
    out << std::chrono::duration<double>(d).count();
    return out.str();
}

// Uses minutes only when nothing is lost by it: 60 s gives "1 minute", 120 s "2 minutes", but 90 s
// stays "90 seconds" because the cast would cut it to one minute.
std::string minutes_text(std::chrono::milliseconds d) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    if (minutes >= 1 && std::chrono::minutes(minutes) == d)
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    return seconds_text(d) + " seconds";
}

// What an update's wave counts as planned: the first wave's size, then the others'.
std::size_t planned_size(const RolloutPlan& plan, std::size_t wave) {
    // A size of 0 means no limit. It becomes the largest size_t, so the wave never counts as full
    // and takes every unit left.
    const std::size_t size = wave == 0 ? plan.first_wave : plan.wave_size;
    return size ? size : std::numeric_limits<std::size_t>::max();
}

}  // namespace

// The stop text wins over everything else. A running run with a single wave gets an empty text, as
// "Wave 1 of 1" would say nothing; a paused one always names its wave, such as "Paused after wave
// 2 of 5".
std::string run_status_text(const RunStatus& s) {
    if (s.state == RunState::stopped) return s.stop_text;
    const std::string of = std::to_string(s.wave) + " of " + std::to_string(s.waves);
    if (s.state == RunState::paused) return (s.between_waves ? "Paused after wave " : "Paused in wave ") + of;
    if (s.state == RunState::running && s.waves > 1) return "Wave " + of;
    return {};
}

// An untagged job belongs to no run, so the answer is false for every run_id.
bool Engine::job_in_run(const Job& job, std::uint64_t run_id) {
    const auto tag = run_tag(job);
    return tag && tag->run == run_id;
}

// Takes back units whose job still waits, whether on the queue, held for a later wave or between
// tries. It takes no lock itself, and jobs of a wave that starts as a result are only collected in
// jobs, for the caller to queue. The result holds the units really taken back, in the order given.
UnitList Engine::cancel_members(const UnitList& units, std::vector<Job>& jobs) {
    std::unordered_set<const QuorvelUnit*> wanted;
    for (const auto& u : units) wanted.insert(u.get());
    // This can also take back units that are in no run; they stay in the cancelled set and so
    // reach the result.
    const UnitList off_queue = tracker_.cancel(ssh_queue_, units);
    std::unordered_set<const QuorvelUnit*> cancelled;
    for (const auto& u : off_queue) cancelled.insert(u.get());
    // Every member is taken back first, then the runs see their waves end: a next
    // wave started half way would take units the user meant to cancel.
    std::vector<Run*> touched;
    for (auto& [id, run] : runs_) {
        bool any = false;
        for (auto& m : run->members) {
            if (m.done || !wanted.count(m.unit.get())) continue;
            // The flag alone is not enough: the unit must also be among those the tracker took off
            // the queue.
            if (m.in_queue && cancelled.count(m.unit.get())) {
                m.in_queue = false;
            } else if (m.held || m.timer) {
                // The timer goes first, so that no retry is queued for a unit that was just given
                // up.
                if (m.timer && scheduler_) scheduler_->cancel(m.timer);
                m.timer = 0;
                m.held = false;
                tracker_.release(m.unit, UnitJobState::cancelled);
                cancelled.insert(m.unit.get());
            } else {
                continue;  // its job runs: it goes on
            }
            // Set before mark_done, as are failed and not_started on the other paths, so the way a
            // member ended is known when it is marked. It also keeps the unit out of the failures
            // wave_ended counts.
            m.cancelled = true;
            run->mark_done(m);
            any = true;
        }
        if (any) touched.push_back(run.get());
    }
    for (Run* run : touched) {
        if (run->wave_done(run->wave)) wave_ended(*run, jobs);
        run_changed(*run);
    }
    UnitList out;
    // Erasing while copying lists a unit once even if the caller passed it twice.
    for (const auto& u : units)
        if (cancelled.erase(u.get())) out.push_back(u);
    return out;
}

void Engine::set_plan(const RolloutPlan& plan) { prefs_.set_rollout_plan(plan); }

RolloutPlan Engine::plan() const { return prefs_.rollout_plan(); }

RunStatus Engine::status_of(const Run& run) const {
    RunStatus s;
    s.id = run.id;
    s.kind = run.kind;
    s.state = run.state;
    // run.wave counts from 0 and the status from 1: index 0 of 3 waves shows as 1. The minimum
    // keeps a run without units at 0 of 0 instead of 1 of 0.
    s.wave = std::min(run.wave + 1, run.wave_counts.size());
    s.waves = run.wave_counts.size();
    // A pause asked for while a wave is under way leaves this false until that wave has ended and
    // wave_ended sets waiting_for_resume.
    s.between_waves = run.state == RunState::paused && run.waiting_for_resume;
    s.units = run.members.size();
    s.retries = run.retries;
    s.stop_text = run.stop_text;
    s.succeeded = run.succeeded;
    s.failed = run.failed;
    s.cancelled = run.cancelled;
    s.not_started = run.not_started;
    return s;
}

std::optional<RunStatus> Engine::run_status(std::uint64_t id) const {
    std::lock_guard lock(progress_mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    return status_of(*it->second);
}

std::optional<RunStatus> Engine::update_run_status() const { return run_status(update_run_); }

// Both checks are needed: a run that waits for a retry or for a resume can have no job pending and
// still not be over. The lock is let go before jobs_pending() is asked.
bool Engine::idle() const {
    {
        std::lock_guard lock(progress_mutex_);
        for (const auto& [id, run] : runs_)
            if (!status_of(*run).ended()) return false;
    }
    return jobs_pending() == 0;
}

// Listeners get a status copied from the run, not the run itself. Callers such as pause_updates()
// already hold progress_mutex_ here, so this takes no lock.
void Engine::run_changed(const Run& run) {
    const RunStatus status = status_of(run);
    notify([&](EngineListener& l) { l.run_changed(status); });
}

void Engine::put_jobs(std::vector<Job> jobs) {
    if (jobs.empty()) return;
    queue_jobs(std::move(jobs));
}

// Starts a run, or adds the units to the update run that has not ended yet. It returns the run's
// id and how many units it took, which is less than units.size() when some are null, repeated or
// busy.
std::pair<std::uint64_t, std::size_t> Engine::run(const std::string& kind, const UnitList& units,
                                                  const RolloutPlan& plan) {
    std::vector<Job> jobs;
    std::uint64_t id = 0;
    std::size_t taken = 0;
    {
        std::lock_guard lock(progress_mutex_);
        Run* run = nullptr;
        // Only updates are joined; another kind gets a new run each time. A joined run keeps the
        // plan it began with, and the plan passed in is not used.
        const bool joining = kind == "update_firmware" && runs_.count(update_run_) &&
                             !status_of(*runs_.at(update_run_)).ended();
        if (joining) {
            run = runs_.at(update_run_).get();
        } else {
            // Ended runs are let go, but for the newest update run (its status is shown).
            std::erase_if(runs_, [&](const auto& item) {
                return item.first != update_run_ && status_of(*item.second).ended();
            });
            auto fresh = std::make_unique<Run>();
            fresh->id = next_run_++;
            fresh->kind = kind;
            fresh->plan = plan;
            // The pointer is taken before ownership moves into the map. It stays good afterwards
            // because the map holds the run through a unique_ptr and the object itself does not
            // move.
            run = fresh.get();
            runs_.emplace(fresh->id, std::move(fresh));
            if (kind == "update_firmware") update_run_ = run->id;
        }
        id = run->id;
        // A unit whose job of this kind still waits gets no second one; once a worker
        // has taken it, the unit may be queued again (in another run).
        std::unordered_set<const QuorvelUnit*> busy;
        // In the run being joined, a unit is busy even while its job runs, since active keeps one
        // index per unit and a second member would overwrite it.
        for (const auto& [other_id, other] : runs_)
            if (other->kind == kind)
                for (const auto& [u, at] : other->active)
                    if (!other->members[at].running || other.get() == run) busy.insert(u);
        // Read once per call, so all units taken by this call are checked against the same
        // expected version.
        const std::optional<std::string> expected =
            kind == "update_firmware" ? expected_version(prefs_.firmware_filename()) : std::nullopt;
        for (const auto& unit : units) {
            // The insert both tests and records, so a unit that appears twice in the list is taken
            // the first time only.
            if (!unit || !busy.insert(unit.get()).second) continue;
            Member m;
            m.unit = unit;
            m.expected = expected;
            // Opens a new wave when there is none or the last one is full. With first_wave 2 and
            // wave_size 3, seven units fall into waves of 2, 3 and 2. Units that join later first
            // fill the room left in the last wave.
            if (run->wave_counts.empty() || run->wave_counts.back() >= planned_size(run->plan, run->wave_counts.size() - 1)) {
                run->wave_counts.push_back(0);
                run->wave_left.push_back(0);
            }
            m.wave = run->wave_counts.size() - 1;
            ++run->wave_counts.back();
            ++run->wave_left.back();
            // An index is stored and not a pointer, because push_back may move the members. It is
            // taken before the push, when size() is the place the new member will get.
            run->active[unit.get()] = run->members.size();
            run->members.push_back(std::move(m));
            ++taken;
        }
        if (!joining) {
            start_wave(*run, jobs);
        } else {
            // Units that join the wave under way go at once; later ones wait for theirs.
            for (auto& m : run->members) {
                if (m.done || m.held || m.timer || m.in_queue || m.wave < run->wave) continue;
                if (m.wave == run->wave && run->state == RunState::running && !run->waiting_for_resume) {
                    queue_step(*run, m, jobs);
                } else if (m.wave > run->wave) {
                    m.held = true;
                    tracker_.hold(m.unit);
                    publish_status(m.unit, "Waiting for wave " + std::to_string(m.wave + 1));
                }
            }
        }
        put_jobs(std::move(jobs));
        // With no members, no job will ever end to finish the run, so it is finished here.
        if (run->members.empty() && !joining) run->state = RunState::finished;
        run_changed(*run);
    }
    return {id, taken};
}

// Queues the members of run.wave and holds those of later waves, so run.wave must already point at
// the wave to start. Done members are passed over, and one held earlier is not held or announced
// again.
void Engine::start_wave(Run& run, std::vector<Job>& jobs) {
    for (auto& m : run.members) {
        if (m.done) continue;
        if (m.wave == run.wave) {
            if (m.held) {
                m.held = false;
                tracker_.release(m.unit);
            }
            queue_step(run, m, jobs);
        } else if (m.wave > run.wave && !m.held) {
            m.held = true;
            tracker_.hold(m.unit);
            publish_status(m.unit, "Waiting for wave " + std::to_string(m.wave + 1));
        }
    }
}

// Adds the one job that the member's step asks for. An update goes through read_version (only when
// verifying and the version is not known), main and then verify; member_ended moves the step on
// and calls this again.
void Engine::queue_step(Run& run, Member& m, std::vector<Job>& jobs) {
    // The tag has to stay the last element of each job below, because run_tag looks nowhere else.
    const RunTag tag{run.id};
    if (run.kind == "update_firmware" && m.step == Member::Step::main && run.plan.verify && m.before.empty() &&
        !version_known(m.unit->firmware())) {
        // The firmware before the update is read first, to see it change.
        m.step = Member::Step::read_version;
    }
    // Once filled, this is left alone, so a retried update is still compared with the version seen
    // before its first try.
    if (run.kind == "update_firmware" && m.step == Member::Step::main && m.before.empty())
        m.before = m.unit->firmware();
    m.in_queue = true;
    switch (m.step) {
        case Member::Step::read_version: jobs.push_back(Job{std::string("get_unit_info"), m.unit, tag}); break;
        case Member::Step::verify: jobs.push_back(Job{std::string("verify_firmware"), m.unit, tag}); break;
        case Member::Step::main:
            // The URL is also kept in the member: when the verification fails, member_ended builds
            // the update job again from it to mark that as failed.
            if (run.kind == "update_firmware") {
                // The URL as it is when the job goes on the queue: the port may have changed.
                m.url = firmware_url();
                jobs.push_back(Job{run.kind, m.unit, m.url, tag});
            }
            else
                jobs.push_back(Job{run.kind, m.unit, tag});
            break;
    }
}

// Queues the member's current step again after the pause. Until then timer and held mark it as
// waiting, which is how cancel_members and stop_updates find it.
void Engine::later(std::chrono::milliseconds pause, std::uint64_t run_id, const UnitPtr& unit) {
    if (!scheduler_) return;
    // The run's id is captured and not a reference, because run() may have let an ended run go by
    // the time the timer fires.
    Scheduler::Id id = scheduler_->after(pause, [this, run_id, unit] {
        std::vector<Job> jobs;
        std::lock_guard lock(progress_mutex_);
        const auto it = runs_.find(run_id);
        if (it == runs_.end()) return;
        Member* m = it->second->member_of(unit);
        // Cancelling and stopping set the timer to 0, so a callback that was already under way at
        // that moment finds it so and queues nothing.
        if (!m || !m->timer) return;
        m->timer = 0;
        m->held = false;
        tracker_.release(unit);
        queue_step(*it->second, *m, jobs);
        put_jobs(std::move(jobs));
    });
    std::lock_guard lock(progress_mutex_);
    const auto it = runs_.find(run_id);
    if (it == runs_.end()) return;
    if (Member* m = it->second->member_of(unit)) {
        m->timer = id;
        m->held = true;
    }
}

// Decides what follows a finished job: the member's next step, another try after a pause, or its
// end. Follow-up jobs go into jobs, and the text returned tells what happened to the unit.
std::string Engine::member_ended(Run& run, Member& m, const Job& job, const JobOutcome& outcome,
                                 std::vector<Job>& jobs) {
    const std::string kind = job_name(job);
    const UnitPtr& unit = m.unit;
    m.in_queue = false;
    m.running = false;
    if (outcome.end == JobEnd::succeeded) {
        // Each step has its own tries: with 2 retries, a version read that needed both still
        // leaves the update its full 2.
        m.tries = 0;
        // The step is checked too, as a run of plain get_unit_info jobs must end here and not go
        // on to an update.
        if (kind == "get_unit_info" && m.step == Member::Step::read_version) {
            m.before = unit->firmware();
            m.step = Member::Step::main;
            queue_step(run, m, jobs);
            return "Firmware before the update: " + (version_known(m.before) ? m.before : std::string("unknown"));
        }
        if (kind == "update_firmware" && run.plan.verify) {
            m.step = Member::Step::verify;
            // The time allowed starts when the update job succeeds, not when the run or the wave
            // began.
            m.verify_deadline = Clock::now() + run.plan.verify_limit;
            queue_step(run, m, jobs);
            return outcome.text;
        }
        // Success here only means the panel answered. Whether the update took is judged from the
        // versions before and after and the expected one, and a bad verdict is recorded against
        // the update job.
        if (kind == "verify_firmware") {
            const JobOutcome verdict = verification_outcome(m.before, unit->firmware(), m.expected);
            if (verdict.end != JobEnd::succeeded) tracker_.mark_failed(Job{std::string("update_firmware"), unit, m.url});
            finish_member(run, m, verdict.end != JobEnd::succeeded, jobs);
            return verdict.text;
        }
        finish_member(run, m, false, jobs);
        return outcome.text;
    }
    if (outcome.end == JobEnd::cancelled) {
        m.cancelled = true;
        finish_member(run, m, false, jobs);
        return outcome.text;
    }
    // A panel restarting to install the kit refuses or drops connections for a while:
    // it is looked at again every few seconds until its time is up.
    if (kind == "verify_firmware" && can_pass(outcome.cause)) {
        const std::string reason = outcome.text.substr(std::min(outcome.text.size(), outcome.text.find(": ") + 2));
        // Looks again only if the next look would still begin before the deadline. With an
        // interval of 10 s and 8 s left, the unit fails now. The plan's retries play no part in
        // this.
        if (Clock::now() + run.plan.verify_interval < m.verify_deadline) {
            tracker_.hold(unit);
            later(run.plan.verify_interval, run.id, unit);
            return "Waiting for the panel to answer after the update: " + reason;
        }
        tracker_.mark_failed(Job{std::string("update_firmware"), unit, m.url});
        finish_member(run, m, true, jobs);
        return "The panel did not answer within " + minutes_text(run.plan.verify_limit) + " after the update (" +
               reason + ")";
    }
    // With retries at 3, a job is tried at most 4 times, and the first failure reads "try 2 of 4".
    // Once the run is stopped, a job that fails is not tried again.
    if (can_pass(outcome.cause) && m.tries < run.plan.retries && run.state != RunState::stopped) {
        ++m.tries;
        ++run.retries;
        const auto pause = retry_pause(run.plan, m.tries);
        tracker_.hold(unit);
        later(pause, run.id, unit);
        return outcome.text + " (trying again in " + seconds_text(pause) + " s, try " + std::to_string(m.tries + 1) +
               " of " + std::to_string(run.plan.retries + 1) + ")";
    }
    finish_member(run, m, true, jobs);
    return outcome.text;
}

// Ends a member for good. The wave is judged only when its last member is done, and listeners are
// told after that, so they see the state the run has moved to.
void Engine::finish_member(Run& run, Member& m, bool failed, std::vector<Job>& jobs) {
    m.failed = failed;
    run.mark_done(m);
    if (m.wave == run.wave && run.wave_done(run.wave)) wave_ended(run, jobs);
    run_changed(run);
}

// Called when the last member of the current wave is done. The run then stops at the limit,
// finishes, waits for a resume or starts the next wave, tested in that order. A stopped run
// returns at once, since its running jobs still end one by one.
void Engine::wave_ended(Run& run, std::vector<Job>& jobs) {
    if (run.state == RunState::stopped || run.state == RunState::finished) return;
    std::size_t failed = 0, units = 0;
    for (const auto& m : run.members) {
        if (m.wave != run.wave) continue;
        // Cancelled units still count in the total: 10 units with 1 failed and 2 cancelled give 1
        // failure out of 10.
        ++units;
        // A retried unit counts once, by its last try; a cancelled one is no failure.
        if (m.failed && !m.cancelled) ++failed;
    }
    const bool more = run.wave + 1 < run.wave_counts.size();
    // The last wave is not held to the limit, as there is nothing after it to stop. The limit is
    // tested before the pause, so a paused run can be stopped here as well.
    if (!wave_passes(run.plan, failed, units) && more) {
        run.state = RunState::stopped;
        run.stop_text = wave_stop_text(run.wave + 1, failed, units, *run.plan.max_failed_percent);
        // The ended wave's members are all done, so those left belong to later waves and their
        // jobs were never queued.
        for (auto& m : run.members) {
            if (m.done) continue;
            if (m.timer && scheduler_) scheduler_->cancel(m.timer);
            m.timer = 0;
            if (m.held) tracker_.release(m.unit, UnitJobState::cancelled);
            m.held = false;
            m.not_started = true;
            run.mark_done(m);
            publish_status(m.unit, run.stop_text);
        }
        const std::string line = run.stop_text;
        notify([&](EngineListener& l) { l.log_line(line); });
        request_save();
        return;
    }
    // Tested before the pause: a run paused during its last wave finishes, as nothing is left to
    // resume.
    if (!more) {
        run.state = RunState::finished;
        return;
    }
    if (run.state == RunState::paused) {
        // run.wave stays at the wave that ended, so the status can say "Paused after wave" with
        // its number; resume_updates moves it on.
        run.waiting_for_resume = true;
        return;
    }
    // Moved on before start_wave, which queues the members whose wave equals run.wave.
    ++run.wave;
    const std::string line = "Wave " + std::to_string(run.wave + 1) + " of " + std::to_string(run.wave_counts.size()) +
                             ": " + std::to_string(run.wave_counts[run.wave]) + " units";
    notify([&](EngineListener& l) { l.log_line(line); });
    start_wave(run, jobs);
}

// Only the state changes: the current wave's jobs stay on the queue and run. The pause takes hold
// in wave_ended, which then does not start the next wave.
void Engine::pause_updates() {
    std::lock_guard lock(progress_mutex_);
    const auto it = runs_.find(update_run_);
    if (it == runs_.end() || it->second->state != RunState::running) return;
    it->second->state = RunState::paused;
    run_changed(*it->second);
}

void Engine::resume_updates() {
    std::vector<Job> jobs;
    std::lock_guard lock(progress_mutex_);
    const auto it = runs_.find(update_run_);
    if (it == runs_.end() || it->second->state != RunState::paused) return;
    Run& run = *it->second;
    run.state = RunState::running;
    // If the pause came and went within one wave, nothing was held back and the state alone is
    // enough. Otherwise the step to the next wave that wave_ended left out is made here.
    if (run.waiting_for_resume) {
        run.waiting_for_resume = false;
        ++run.wave;
        // The log says so as when a wave follows the last one on its own.
        const std::string line = "Wave " + std::to_string(run.wave + 1) + " of " +
                                 std::to_string(run.wave_counts.size()) + ": " +
                                 std::to_string(run.wave_counts[run.wave]) + " units";
        notify([&](EngineListener& l) { l.log_line(line); });
        start_wave(run, jobs);
        put_jobs(std::move(jobs));
    }
    run_changed(run);
}

void Engine::stop_updates() {
    std::lock_guard lock(progress_mutex_);
    const auto it = runs_.find(update_run_);
    if (it == runs_.end() || status_of(*it->second).ended()) return;
    Run& run = *it->second;
    // Read before any member is marked done below, which could make a wave cut short look
    // complete. It is true for a run paused between waves, giving "after wave 2 of 5" and not "in
    // wave 2 of 5".
    const bool wave_over = run.wave_done(run.wave);
    run.state = RunState::stopped;
    run.stop_text = std::string("Stopped by the user ") + (wave_over ? "after" : "in") + " wave " +
                    std::to_string(run.wave + 1) + " of " + std::to_string(run.wave_counts.size());
    // Jobs still waiting come off the queue; running ones go on to their end.
    const UnitList taken_off = tracker_.cancel_if(ssh_queue_, [&](const Job& job) {
        const auto tag = run_tag(job);
        return tag && tag->run == run.id;
    });
    std::unordered_set<const QuorvelUnit*> waiting_units;
    for (const auto& u : taken_off) waiting_units.insert(u.get());
    for (auto& m : run.members) {
        if (m.done) continue;
        // A member waits in one of three ways: held for a later wave, on a timer before another
        // try, or just taken off the queue.
        const bool waiting = m.held || m.timer || waiting_units.count(m.unit.get());
        if (!waiting) continue;  // its job runs on
        if (m.timer && scheduler_) scheduler_->cancel(m.timer);
        m.timer = 0;
        if (m.held) tracker_.release(m.unit, UnitJobState::cancelled);
        m.held = false;
        m.in_queue = false;
        // Marks the unit as not started rather than failed or cancelled; the status counts these
        // apart.
        m.not_started = true;
        run.mark_done(m);
        publish_status(m.unit, run.stop_text);
    }
    const std::string line = run.stop_text;
    notify([&](EngineListener& l) { l.log_line(line); });
    run_changed(run);
    request_save();
}

}  // namespace qv
