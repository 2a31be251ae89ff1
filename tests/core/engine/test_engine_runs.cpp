// The engine's runs with no display: waves and the limit that stops a run, pause,
// resume and stop, retries for the causes that can pass (and none for the others),
// and the verification of an update, here with the workers' part played by the
// test; then waves, retries and verification against simulated panels.
#include "core/engine/engine_fixture.h"

#include "core/rollout/waves.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::Job;
using qv::JobEnd;
using qv::FailureCause;
using qv::UnitList;
using qv::UnitPtr;

// The tests here stand in for the SSH workers: they take a job from the engine's queue and report
// its end on the bus, so a run moves on at points the test chooses. Only retries and looks after
// an update come by timer, and those must be waited for with queued_within.
class RunsTest : public EngineTest {
protected:
    qv::Engine& begin(std::size_t units) {
        std::vector<std::string> ips;
        for (std::size_t i = 1; i <= units; ++i) ips.push_back("10.0.0." + std::to_string(i));
        save_units(ips);
        return start(options());
    }
    // A worker takes the next job and ends it so; returns the job's unit.
    UnitPtr end_next(JobEnd end, const std::string& text, FailureCause cause = FailureCause::other) {
        // An empty result fails the test but does not abort it, so the caller gets nullptr. Where
        // the job arrives by timer, the tests assert queued_within(1) first.
        auto job = engine_->ssh_queue().get();
        EXPECT_TRUE(job.has_value());
        if (!job) return nullptr;
        // The start goes out before the end, so the engine hears of the job in the order of its
        // life.
        report_start(*job);
        // A success is sent with FailureCause::none whatever the caller passed, so the default
        // cause matters only for other ends. The tests read statuses and the queue right after
        // this without waiting, so they depend on the engine having handled the message by the
        // time send returns.
        engine_->bus().send(qv::sig::job_update,
                            qv::Payload{{"job", *job},
                                        {"state", std::string(qv::job_end_state(end))},
                                        {"outcome", qv::JobOutcome{end, text,
                                                                   end == JobEnd::succeeded ? FailureCause::none
                                                                                            : cause}}});
        return qv::job_unit(*job);
    }
    // Looks into the queue without changing it: the predicate records a job as "name address" and
    // returns false, so remove_if takes nothing out. Returning true would swallow the jobs that
    // end_next needs later.
    std::vector<std::string> waiting_jobs() {
        std::vector<std::string> out;
        engine_->ssh_queue().remove_if([&](const Job& job) {
            out.push_back(qv::job_name(job) + " " + qv::job_unit(job)->ip_address());
            return false;
        });
        return out;
    }
    // For jobs put in the queue after a pause, not as a direct result of the last call. It accepts
    // more than n jobs, so tests that need the exact content check waiting_jobs afterwards.
    bool queued_within(std::size_t n, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return engine_->ssh_queue().size() >= n; }, limit);
    }
    // Shortens only the two pauses that the engine waits out on its own and leaves the other
    // fields as given. A test that needs a longer pause sets it on the result.
    static qv::RolloutPlan quick(qv::RolloutPlan p = {}) {
        p.retry_pause = 20ms;
        p.verify_interval = 20ms;
        return p;
    }
};

TEST(Waves, SizesLimitsPausesAndVersions) {
    qv::RolloutPlan p;
    // A plan with no sizes set is a single wave of all units.
    EXPECT_EQ(qv::wave_sizes(p, 7), (std::vector<std::size_t>{7}));
    p.first_wave = 2;
    // With only the first wave's size set, the rest go together: 7 units give 2 and then 5.
    EXPECT_EQ(qv::wave_sizes(p, 7), (std::vector<std::size_t>{2, 5}));
    p.wave_size = 3;
    // The last wave takes what is left: 7 - 2 - 3 = 2, less than the wave size of 3.
    EXPECT_EQ(qv::wave_sizes(p, 7), (std::vector<std::size_t>{2, 3, 2}));
    // The first wave is cut to the units there are, so no size exceeds the total and no empty wave
    // follows.
    EXPECT_EQ(qv::wave_sizes(p, 1), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(qv::wave_sizes(p, 0).empty());

    EXPECT_TRUE(qv::wave_passes(p, 20, 20)) << "no limit";
    p.max_failed_percent = 10;
    // The limit itself still passes: 2 of 20 is exactly 10 %, 3 of 20 is 15 %, and 1 of 3 is about
    // 33 %.
    EXPECT_TRUE(qv::wave_passes(p, 2, 20));
    EXPECT_FALSE(qv::wave_passes(p, 3, 20));
    EXPECT_FALSE(qv::wave_passes(p, 1, 3));
    // A limit of 0 is not the same as no limit: one failure is enough to stop. 1 of 500 is 0.2 %,
    // which a percentage rounded down to a whole number would let through as 0.
    p.max_failed_percent = 0;
    EXPECT_TRUE(qv::wave_passes(p, 0, 5));
    EXPECT_FALSE(qv::wave_passes(p, 1, 500));
    EXPECT_EQ(qv::wave_stop_text(2, 4, 20, 10), "Stopped after wave 2: 4 of 20 failed, limit 10 %");

    p.retry_pause = 5s;
    // The pause doubles with the number of the retry: 5 s, then 5 x 2 = 10 s, then 5 x 4 = 20 s.
    EXPECT_EQ(qv::retry_pause(p, 1), 5s);
    EXPECT_EQ(qv::retry_pause(p, 2), 10s);
    EXPECT_EQ(qv::retry_pause(p, 3), 20s);

    struct Kit {
        const char* name;
        std::optional<std::string> expected;
    };
    // A version is taken from the name only if it is clear: one group of three numbers, with a
    // leading "v" kept as written. A lone number, two versions, four numbers or two numbers give
    // nothing, and the verification then can only look for a change.
    for (const Kit& k : std::vector<Kit>{{"TP-100 kit v2.5.0.kit", "v2.5.0"},
                                         {"quorvel_fw_2.5.0.kit", "2.5.0"},
                                         {"TP-100 kit #2.kit", std::nullopt},
                                         {"fw 2.5.0 to 2.5.1.kit", std::nullopt},
                                         {"fw 10.1.2.3.kit", std::nullopt},
                                         {"Lobby kit #7 (v2.5).kit", std::nullopt}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(qv::expected_version(k.name), k.expected);
    }
}

TEST(Waves, TheVerdictOnTheFirmwareAfterAnUpdate) {
    struct Case {
        const char* before;
        const char* after;
        std::optional<std::string> expected;
        bool verified;
        const char* text;
    };
    // With an expected version, the firmware afterwards must equal it, with or without the "v",
    // and a panel already on it passes unchanged. Without one, the firmware must differ from a
    // known earlier version. An empty string and "Not Found" both count as unknown: before the
    // update that matters only if nothing is expected, after it the update is not verified.
    const std::vector<Case> cases{
        {"v2.4.15", "v2.5.0", std::nullopt, true, "Verified: v2.4.15 \u2192 v2.5.0"},
        {"v2.4.15", "v2.4.15", std::nullopt, false, "Firmware unchanged after the update (v2.4.15)"},
        {"v2.4.15", "v2.5.0", "2.5.0", true, "Verified: v2.4.15 \u2192 v2.5.0"},
        {"v2.4.15", "v2.5.1", "v2.5.0", false, "Firmware v2.5.1 after the update, expected v2.5.0"},
        {"v2.4.15", "v2.4.15", "v2.5.0", false, "Firmware unchanged after the update (v2.4.15), expected v2.5.0"},
        {"v2.5.0", "v2.5.0", "v2.5.0", true, "Verified: v2.5.0 \u2192 v2.5.0"},
        {"", "v2.5.0", "v2.5.0", true, "Verified: unknown \u2192 v2.5.0"},
        {"Not Found", "v2.5.0", std::nullopt, false,
         "Firmware v2.5.0 after the update; the version before it is not known, so no change can be seen"},
        {"v2.4.15", "Not Found", std::nullopt, false, "The panel did not report its firmware after the update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        const auto v = qv::verification_outcome(c.before, c.after, c.expected);
        // Compares two yes/no values, so a case fails both when a bad update is accepted and when
        // a good one is rejected.
        EXPECT_EQ(v.end == JobEnd::succeeded, c.verified);
        EXPECT_EQ(v.text, c.text);
    }
}

TEST_F(RunsTest, AWaveOverItsLimitStopsTheRunAndQueuesNothingMore) {
    auto& e = begin(8);
    const auto u = e.units();
    qv::RolloutPlan plan = quick();
    // Eight units split into waves of 2, 3 and 3, so the stop after wave 2 leaves a whole wave
    // that was not started.
    plan.first_wave = 2;
    plan.wave_size = 3;
    plan.max_failed_percent = 10;
    // An unreachable panel would otherwise be tried again, and the wave could not end on its first
    // failure.
    plan.retries = 0;
    const auto [id, taken] = e.run("get_unit_info", u, plan);
    // The count covers the whole run, later waves included, although only the two units of wave 1
    // are in the queue.
    EXPECT_EQ(taken, 8u);
    EXPECT_EQ(waiting_jobs(), (std::vector<std::string>{"get_unit_info 10.0.0.1", "get_unit_info 10.0.0.2"}));
    EXPECT_EQ(u[2]->status(), "Waiting for wave 2");
    EXPECT_EQ(u[7]->status(), "Waiting for wave 3");
    EXPECT_EQ(e.tracker().state(u[7]), qv::UnitJobState::queued) << "a later wave's unit counts as queued";
    EXPECT_EQ(qv::run_status_text(*e.run_status(id)), "Wave 1 of 3");

    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"get_unit_info 10.0.0.2"}) << "the wave has not ended yet";
    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(waiting_jobs().size(), 3u) << "wave 2 began";
    EXPECT_EQ(qv::run_status_text(*e.run_status(id)), "Wave 2 of 3");
    EXPECT_TRUE(heard_.has_line("Wave 2 of 3: 3 units"));

    // The failure comes in the middle of the wave, and the remaining job still ends normally
    // before the run is judged.
    end_next(JobEnd::succeeded, "Success");
    end_next(JobEnd::failed, "Connection refused", FailureCause::unreachable);
    end_next(JobEnd::succeeded, "Success");

    const auto status = *e.run_status(id);
    EXPECT_EQ(status.state, qv::RunState::stopped);
    // The share is taken of the wave, not of the run: 1 of 3 is about 33 % and over the limit,
    // while 1 of the 8 units would be 12.5 %.
    const std::string stop = "Stopped after wave 2: 1 of 3 failed, limit 10 %";
    EXPECT_EQ(status.stop_text, stop);
    EXPECT_EQ(qv::run_status_text(status), stop);
    // The counts add up to the run: 2 from wave 1 and 2 from wave 2 succeeded, 1 failed, 3 were
    // not started, 8 in all.
    EXPECT_EQ(status.succeeded, 4u);
    EXPECT_EQ(status.failed, 1u);
    EXPECT_EQ(status.not_started, 3u);
    EXPECT_EQ(e.ssh_queue().size(), 0u) << "the waves not started are not queued";
    EXPECT_TRUE(heard_.has_line(stop));
    // Indexes 5 to 7 are wave 3. The run counts these units as not started, while the tracker
    // holds them as cancelled, so they no longer look queued.
    for (std::size_t i = 5; i < 8; ++i) {
        EXPECT_EQ(u[i]->status(), stop);
        EXPECT_EQ(e.tracker().state(u[i]), qv::UnitJobState::cancelled);
    }
    EXPECT_TRUE(e.idle());
    // The report says which wave stopped it, unit by unit.
    const auto rows = e.result_rows();
    EXPECT_EQ(rows[7].status, stop);
}

TEST_F(RunsTest, APausedRunEndsItsWaveAndGoesOnOnlyWhenResumed) {
    auto& e = begin(3);
    const auto u = e.units();
    qv::RolloutPlan plan = quick();
    plan.first_wave = 1;
    plan.wave_size = 1;
    // queue_updates takes no plan of its own, so the plan has to be set on the engine before it.
    e.set_plan(plan);
    e.queue_updates(u);  // the update run of the window, whose waves can be paused
    const auto id = e.update_run_status()->id;
    // The pause comes while the first job is still in the queue. That job stays there, so end_next
    // can take it and the wave can end.
    e.pause_updates();
    EXPECT_EQ(qv::run_status_text(*e.run_status(id)), "Paused in wave 1 of 3");
    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(e.ssh_queue().size(), 0u) << "no wave starts while paused";
    EXPECT_EQ(u[1]->status(), "Waiting for wave 2");
    EXPECT_EQ(qv::run_status_text(*e.run_status(id)), "Paused after wave 1 of 3") << "its wave has ended";
    // The queue is empty here, but a paused run with waves to come still counts as work.
    EXPECT_FALSE(e.idle());
    e.resume_updates();
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"update_firmware 10.0.0.2"});
    EXPECT_TRUE(heard_.has_line("Wave 2 of 3: 1 units")) << "the log says the wave began";
    EXPECT_EQ(qv::run_status_text(*e.run_status(id)), "Wave 2 of 3");

    // Stopped by the user: the jobs still waiting come off, the waves to come are
    // dropped, a running job goes on to its end.
    const auto running = *e.ssh_queue().get();
    report_start(running);
    e.stop_updates();
    const auto status = *e.run_status(id);
    EXPECT_EQ(status.state, qv::RunState::stopped);
    EXPECT_EQ(status.stop_text, "Stopped by the user in wave 2 of 3");
    EXPECT_EQ(u[2]->status(), "Stopped by the user in wave 2 of 3");
    EXPECT_EQ(e.tracker().state(u[1]), qv::UnitJobState::running);
    // Sent by hand because end_next would take a new job from the queue, which is empty after the
    // stop. The result must still reach the unit although its run is already stopped.
    e.bus().send(qv::sig::job_update, qv::Payload{{"job", running},
                                                  {"state", std::string("succeeded")},
                                                  {"outcome", qv::JobOutcome{JobEnd::succeeded, "Success",
                                                                             FailureCause::none}}});
    EXPECT_EQ(u[1]->status(), "Success");
    EXPECT_EQ(e.ssh_queue().size(), 0u);
    EXPECT_TRUE(e.idle());
}

// A failure whose cause can pass is tried again after a growing pause, each try in
// the unit's history; a retried unit counts once in its wave, by its last try.
TEST_F(RunsTest, RetriesForCausesThatCanPassAndNoneForTheOthers) {
    struct Case {
        FailureCause cause;
        bool retried;
    };
    // The causes marked true concern reaching the panel or keeping the connection; the others, the
    // catch-all "other" included, fail the unit at its first try.
    const std::vector<Case> cases{
        {FailureCause::unreachable, true},      {FailureCause::no_session, true},
        {FailureCause::time_limit, true},       {FailureCause::dropped, true},
        {FailureCause::wrong_password, false},  {FailureCause::host_key_changed, false},
        {FailureCause::refused_kit, false},     {FailureCause::not_found, false},
        {FailureCause::other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cause));
        // A new engine for each cause, so that the run's counts and the unit's history start from
        // nothing. Both ways out of the loop body call finish() first.
        auto& e = begin(1);
        const auto u = e.units()[0];
        qv::RolloutPlan plan = quick();
        // Two retries mean three tries in all, which is why the status texts say "of 3".
        plan.retries = 2;
        const auto id = e.run("reboot", {u}, plan).first;
        end_next(JobEnd::failed, "Unable to reboot: x", c.cause);
        if (!c.retried) {
            EXPECT_EQ(u->status(), "Unable to reboot: x");
            EXPECT_EQ(e.run_status(id)->failed, 1u);
            EXPECT_EQ(e.tracker().state(u), qv::UnitJobState::failed);
            finish();
            continue;
        }
        // The status keeps the failure's text and adds the pause and the number of the next try.
        // The pause is 20 ms here and 40 ms after the second failure, shown in seconds.
        EXPECT_EQ(u->status(), "Unable to reboot: x (trying again in 0.02 s, try 2 of 3)");
        EXPECT_EQ(e.tracker().state(u), qv::UnitJobState::queued) << "waiting for its next try";
        ASSERT_TRUE(queued_within(1));
        end_next(JobEnd::failed, "Unable to reboot: x", c.cause);
        EXPECT_EQ(u->status(), "Unable to reboot: x (trying again in 0.04 s, try 3 of 3)");
        ASSERT_TRUE(queued_within(1));
        // The text differs from the earlier tries, so the final status can only have come from the
        // last one.
        end_next(JobEnd::failed, "Unable to reboot: y", c.cause);
        EXPECT_EQ(u->status(), "Unable to reboot: y") << "no try is left";
        const auto status = *e.run_status(id);
        EXPECT_EQ(status.failed, 1u) << "one unit, counted once";
        EXPECT_EQ(status.retries, 2u);
        std::vector<std::string> history;
        for (const auto& h : e.tracker().history(u)) history.push_back(h.status);
        // Matched by the beginning of the text, since the first two entries also carry the "trying
        // again" part and the last does not.
        EXPECT_EQ(std::count_if(history.begin(), history.end(),
                                [](const std::string& s) { return s.rfind("Unable to reboot", 0) == 0; }),
                  3)
            << "each try is in the unit's history";
        finish();
    }
}

TEST_F(RunsTest, ARetriedUnitCountsInItsWaveByItsLastTry) {
    auto& e = begin(4);
    const auto u = e.units();
    qv::RolloutPlan plan = quick();
    plan.first_wave = 2;
    // With a limit of 0, counting the failed first try would stop the run after this wave, so
    // passing on to the next one shows that only the last try counts.
    plan.max_failed_percent = 0;
    plan.retries = 1;
    const auto id = e.run("get_unit_info", u, plan).first;
    end_next(JobEnd::succeeded, "Success");
    end_next(JobEnd::failed, "Connection reset by peer", FailureCause::unreachable);
    ASSERT_TRUE(queued_within(1));
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"get_unit_info 10.0.0.2"}) << "the retry, not the next wave";
    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(waiting_jobs().size(), 2u) << "the wave passed with no unit failed";
    // The two units of the second wave are still in the queue, so the run has not ended.
    EXPECT_EQ(e.run_status(id)->state, qv::RunState::running);
}

TEST_F(RunsTest, CancelTakesBackUnitsWaitingForAWaveOrARetry) {
    auto& e = begin(3);
    const auto u = e.units();
    qv::RolloutPlan plan = quick();
    // Waves of 1 and 2 units: the first unit will be waiting for its retry and the third for its
    // wave when they are cancelled. The retry comes from the plan's default number of retries.
    plan.first_wave = 1;
    plan.retry_pause = 10s;  // the retry waits while the test cancels it
    const auto id = e.run("get_unit_info", u, plan).first;
    end_next(JobEnd::failed, "Connection refused", FailureCause::unreachable);
    EXPECT_EQ(e.tracker().state(u[0]), qv::UnitJobState::queued);
    // The result lists the units that were really taken back, here both of those asked for.
    EXPECT_EQ(e.cancel({u[0], u[2]}), (UnitList{u[0], u[2]}));
    EXPECT_EQ(u[0]->status(), "Cancelled");
    EXPECT_EQ(u[2]->status(), "Cancelled");
    EXPECT_EQ(e.tracker().state(u[2]), qv::UnitJobState::cancelled);
    // The first wave ended with its one unit cancelled: the next one goes.
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"get_unit_info 10.0.0.2"});
    end_next(JobEnd::succeeded, "Success");
    const auto status = *e.run_status(id);
    // Both cancelled units count in the run, whether a retry or a wave was still to come. With the
    // one success that makes all three, so the engine can become idle.
    EXPECT_EQ(status.cancelled, 2u);
    EXPECT_EQ(status.succeeded, 1u);
    EXPECT_TRUE(e.idle());
}

TEST_F(RunsTest, AnUpdateIsVerifiedOnceThePanelAnswersAgain) {
    struct Case {
        const char* name;
        const char* kit;
        const char* before;  // the unit's firmware when the update is queued
        // One entry for each verification job, in order; a panel that does not answer leads to
        // another look.
        std::vector<std::pair<bool, const char*>> looks;  // (answers, firmware then)
        const char* last;
        bool verified;
    };
    const std::vector<Case> cases{
        {"changed, no version in the kit's name", "fw.kit", "v2.4.15", {{false, ""}, {true, "v2.5.0"}},
         "Verified: v2.4.15 \u2192 v2.5.0", true},
        {"unchanged", "fw.kit", "v2.4.15", {{true, "v2.4.15"}}, "Firmware unchanged after the update (v2.4.15)", false},
        {"the version the kit names", "TP-100 kit v2.5.0.kit", "v2.4.15", {{true, "v2.5.0"}},
         "Verified: v2.4.15 \u2192 v2.5.0", true},
        {"another version than the kit names", "TP-100 kit v2.5.0.kit", "v2.4.15", {{true, "v2.6.0"}},
         "Firmware v2.6.0 after the update, expected v2.5.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Firmware and kit name are put into the saved preferences before the engine starts. The
        // firmware is the "before" side of the verdict, and the kit's name may give the expected
        // version.
        save_units({"10.0.0.1"}, [&](qv::Preferences& p) {
            p.main_list()[0]->set_firmware(c.before);
            p.set_firmware_filename(c.kit);
        });
        auto& e = start(options());
        const auto u = e.units()[0];
        qv::RolloutPlan plan = quick();
        plan.verify = true;
        e.set_plan(plan);
        e.queue_updates({u});
        // The firmware is already known, so the update is queued without a job to read it first.
        EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"update_firmware 10.0.0.1"});
        // The update's own success does not end the unit when verification is on: a
        // verify_firmware job follows after the interval.
        end_next(JobEnd::succeeded, "Success");
        for (const auto& [answers, firmware] : c.looks) {
            ASSERT_TRUE(queued_within(1));
            EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"verify_firmware 10.0.0.1"});
            if (!answers) {
                end_next(JobEnd::failed, "Unable to verify firmware: Connection refused", FailureCause::unreachable);
                // A look that finds no connection is not a failure of the update while time is
                // left. The status takes over the reason without the "Unable to verify firmware:"
                // in front.
                EXPECT_EQ(u->status(), "Waiting for the panel to answer after the update: Connection refused");
                continue;
            }
            // Must be set before the job ends, because the verdict is made from the unit's
            // firmware when the success arrives.
            u->set_firmware(firmware);  // what the worker read
            end_next(JobEnd::succeeded, "Success");
        }
        EXPECT_EQ(u->status(), c.last);
        // The verification job succeeded in reading the version either way; the unit's state
        // follows the verdict, not the job.
        EXPECT_EQ(e.tracker().state(u), c.verified ? qv::UnitJobState::succeeded : qv::UnitJobState::failed);
        EXPECT_TRUE(e.idle());
        if (!c.verified) {
            // "Retry Failed" repeats the update the verification judged.
            EXPECT_EQ(qv::job_name(*e.tracker().failed_job(u)), "update_firmware");
        }
        finish();
    }
}

TEST_F(RunsTest, APanelThatNeverAnswersAgainFailsWhenItsTimeIsUp) {
    save_units({"10.0.0.1"}, [](qv::Preferences& p) { p.main_list()[0]->set_firmware("v2.4.15"); });
    auto& e = start(options());
    const auto u = e.units()[0];
    qv::RolloutPlan plan = quick();
    plan.verify = true;
    // At an interval of 20 ms, 300 ms leaves room for several looks before the time is up.
    plan.verify_limit = 300ms;
    e.set_plan(plan);
    e.queue_updates({u});
    end_next(JobEnd::succeeded, "Success");
    int looks = 0;
    // Once the unit has failed, no further look is queued and queued_within gives up after its 5
    // s. The test on the state ends the loop too if a job should still be there.
    while (queued_within(1, 5s) && e.tracker().state(u) != qv::UnitJobState::failed) {
        end_next(JobEnd::failed, "Unable to verify firmware: Connection refused", FailureCause::unreachable);
        ++looks;
        // Keeps the test from running on without end if the engine did not give up.
        if (looks > 100) break;
    }
    EXPECT_GE(looks, 2) << "looked again every few moments";
    // The limit is written in seconds, 300 ms as 0.3, and the reason is the one from the last
    // failed look.
    EXPECT_EQ(u->status(), "The panel did not answer within 0.3 seconds after the update (Connection refused)");
    EXPECT_EQ(e.tracker().state(u), qv::UnitJobState::failed);
    EXPECT_TRUE(e.idle());
}

// With verification on and no firmware known yet, the version is read first, so
// that a change can be seen.
TEST_F(RunsTest, AnUnknownVersionIsReadBeforeTheUpdate) {
    // No firmware is set for the unit here, unlike in the tests above, and that makes the engine
    // read it first.
    save_units({"10.0.0.1"});
    auto& e = start(options());
    const auto u = e.units()[0];
    qv::RolloutPlan plan = quick();
    plan.verify = true;
    e.set_plan(plan);
    e.queue_updates({u});
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"get_unit_info 10.0.0.1"});
    u->set_firmware("v2.4.15");
    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(u->status(), "Firmware before the update: v2.4.15");
    // The update follows at once when the version has been read; only the look after the update
    // waits for the interval.
    EXPECT_EQ(waiting_jobs(), std::vector<std::string>{"update_firmware 10.0.0.1"});
    end_next(JobEnd::succeeded, "Success");
    ASSERT_TRUE(queued_within(1));
    u->set_firmware("v2.5.0");
    end_next(JobEnd::succeeded, "Success");
    EXPECT_EQ(u->status(), "Verified: v2.4.15 \u2192 v2.5.0");
}

TEST_F(RunsTest, ThePlanIsKeptWithThePreferences) {
    auto& e = begin(1);
    qv::RolloutPlan plan;
    plan.first_wave = 20;
    plan.wave_size = 200;
    plan.max_failed_percent = 5;
    plan.retries = 3;
    plan.verify = true;
    plan.verify_limit = std::chrono::minutes(15);
    e.set_plan(plan);
    e.save();
    // Compares the whole plan as read back from what was saved, so a field lost on the way shows
    // up here.
    EXPECT_EQ(saved().rollout_plan(), plan);
    // A file of an older version, without the plan or the PC address, reads with
    // the defaults.
    qv::Preferences old = saved();
    std::string text = qv::encode_preferences(old);
    // Cuts the text from the PC address to the end and closes the object again. This works only
    // while the plan is written after that entry and the layout stays as it is; the assertion
    // catches a missing entry, not a plan moved ahead of it.
    const auto cut = text.find(",\n \"pc_address\"");
    ASSERT_NE(cut, std::string::npos);
    text = text.substr(0, cut) + "\n}\n";
    const qv::Preferences read = qv::decode_preferences(text);
    EXPECT_EQ(read.rollout_plan(), qv::RolloutPlan());
    EXPECT_EQ(read.pc_address(), "");
    // A limit over 100 % is no plan.
    std::string bad = qv::encode_preferences(old);
    // 23 is the length of the text searched for, from the opening quote to the 5, so exactly that
    // entry is replaced. The value is rejected with an exception, not cut down to 100.
    bad.replace(bad.find("\"max_failed_percent\": 5"), 23, "\"max_failed_percent\": 101");
    EXPECT_THROW(qv::decode_preferences(bad), std::runtime_error);
}

// ---- against simulated panels ----

class RunsRollout : public RunsTest {
protected:
    // The first panel starts with port 0 and reports the port it really got; later ones reuse it
    // on addresses of their own, since the engine is given one SSH port for all. The tweak runs
    // last, so it can override the values set here.
    panel_sim::Panel& add_panel(int last_octet, std::function<void(panel_sim::PanelConfig&)> tweak = {}) {
        panel_sim::PanelConfig c;
        c.address = "127.0.7." + std::to_string(last_octet);
        c.port = port_;
        c.password = "dud";
        if (tweak) tweak(c);
        auto& p = sim_.add(c);
        port_ = p.port();
        return p;
    }
    std::uint16_t port_ = 0;
};

TEST_F(RunsRollout, WavesRetriesAndVerificationAgainstSimulatedPanels) {
    // Panels that restart to install the kit, refuse connections meanwhile, and come
    // back with the kit's version; one that never takes the new firmware. The restart
    // outlasts the worker's wait for a quiet console after "100%".
    for (int i = 1; i <= 4; ++i)
        add_panel(i, [](auto& cfg) {
            cfg.firmware_after_update = "v2.5.0";
            cfg.restart_after_update = 1500ms;
        });
    add_panel(5, [](auto& cfg) { cfg.restart_after_update = 1500ms; });  // keeps v2.4.15
    const auto kits = root_ / "kits";
    // The name matters as much as the content: it gives v2.5.0 as the version the panels must
    // report afterwards.
    qv::test::write_file(kits / "TP-100 kit v2.5.0.kit", qv::test::random_kit_bytes(64 * 1024, 3));
    save_units({"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4", "127.0.7.5"});
    auto o = options();
    o.ssh_workers = 3;
    o.ssh_limits.port = port_;
    adapters_->adapters = {loopback_adapter()};
    auto& e = start(o);
    e.preferences().set_qrvl_password("dud");
    // The address and the kit server come up in the background, so the test waits for both before
    // the update, whose panels are to fetch the kit from this PC.
    ASSERT_TRUE(eventually([&] { return e.pc_address() == "127.0.0.1"; }, 10s));
    e.choose_kit(kits / "TP-100 kit v2.5.0.kit");
    ASSERT_TRUE(eventually([&] { return e.server_state().running; }, 10s));

    qv::RolloutPlan plan = quick();
    // Waves of 2 and 3, with the panel that keeps its firmware in the second and last one.
    plan.first_wave = 2;
    plan.wave_size = 3;
    plan.max_failed_percent = 0;
    plan.verify = true;
    // Far longer than the 1.5 s restart, so a panel that is coming back is not failed for being
    // slow.
    plan.verify_limit = 20s;
    plan.verify_interval = 100ms;
    e.set_plan(plan);
    const auto u = e.units();
    const auto check = e.update(u);
    ASSERT_TRUE(check.held.empty()) << qv::preflight_message(check, u.size());
    // The engine is idle only after the verifications too, so the statuses read below are final.
    ASSERT_TRUE(eventually([&] { return e.idle(); }, 60s));
    const auto status = *e.update_run_status();
    // One failure is over the limit of 0, but it falls in the last wave. No wave is left to hold
    // back, so the run is finished and not stopped.
    EXPECT_EQ(status.state, qv::RunState::finished);
    EXPECT_EQ(status.succeeded, 4u);
    EXPECT_EQ(status.failed, 1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u[i]->status(), "Verified: v2.4.15 \u2192 v2.5.0") << i;
    EXPECT_EQ(u[4]->status(), "Firmware unchanged after the update (v2.4.15), expected v2.5.0");
    std::vector<std::string> seen;
    for (const auto& h : e.tracker().history(u[0])) seen.push_back(h.status);
    // The waiting status has been replaced by the verdict by now, so it can be found only in the
    // unit's history.
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [](const std::string& s) { return s.rfind("Waiting for the panel to answer", 0) == 0; }),
              seen.end())
        << "the panel restarted and was looked at again";
}

}  // namespace
