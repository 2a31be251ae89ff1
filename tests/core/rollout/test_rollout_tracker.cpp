// The tracker of a run's jobs: the queue it guards against duplicates, the units'
// states as workers report jobs starting and ending, the counts of the summary
// strip, cancelled jobs, and each unit's status history.
#include "core/rollout/rollout_tracker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using qv::Job;
using qv::UnitJobState;
using qv::UnitPtr;

// Each call makes a new record. The tracker tells units apart by record and not by address, so a
// test must keep and reuse the pointer it gets here.
UnitPtr unit(const std::string& ip) { return std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)); }

// The test plays the workers' part by sending their signals itself. The assertions read the
// tracker straight after a report, so they count on the bus delivering it before send returns.
class TrackerTest : public ::testing::Test {
protected:
    // What an SSH worker sends when it takes a job and when the job has ended.
    void report(const Job& job, const char* state) {
        // The job travels along with the state, so the report says which unit and which kind of
        // job it is about.
        bus_.send(qv::sig::job_update, qv::Payload{{"job", job}, {"state", std::string(state)}});
    }
    // A worker takes the next job off the queue and runs it to `outcome`.
    Job run_next(const char* outcome) {
        // Needs a job waiting in the queue. Jobs come out in the order they were put, so the
        // caller knows whose job is run.
        auto job = queue_.get();
        EXPECT_TRUE(job.has_value());
        report(*job, "started");
        report(*job, outcome);
        return *job;
    }

    qv::SignalBus bus_;
    qv::JobQueue queue_;
    // Declared after the bus because it is built on it; members are destroyed in reverse order, so
    // the bus also outlives the tracker.
    qv::RolloutTracker tracker_{bus_};
};

TEST_F(TrackerTest, StatesAndCountsFollowTheJobs) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2"), c = unit("10.0.0.3"), d = unit("10.0.0.4");
    const qv::UnitList all{a, b, c, d};
    std::vector<UnitPtr> changed;
    // Collects a unit for each change reported, repeats included, so the end of the test can count
    // how often each one was named.
    tracker_.set_on_change([&](const UnitPtr& u) { changed.push_back(u); });

    // The fourth unit is left out on purpose, to show the state of a unit that never had a job.
    for (const auto& u : {a, b, c}) EXPECT_TRUE(tracker_.queue(queue_, Job{std::string("get_unit_info"), u}));
    auto n = tracker_.counts(all);
    EXPECT_EQ(n.queued, 3u);
    // A wave is the set of jobs put since the last time none was pending. Its total stays at 3
    // while the finished count climbs.
    EXPECT_EQ(n.wave_jobs, 3u);
    EXPECT_EQ(n.wave_finished, 0u);
    EXPECT_EQ(tracker_.state(d), UnitJobState::none);

    auto job_a = queue_.get();
    report(*job_a, "started");
    EXPECT_EQ(tracker_.state(a), UnitJobState::running);
    n = tracker_.counts(all);
    // Starting a job moves its unit from queued to running; it is not counted in both.
    EXPECT_EQ(n.queued, 2u);
    EXPECT_EQ(n.running, 1u);
    report(*job_a, "succeeded");
    run_next("failed");  // b
    n = tracker_.counts(all);
    EXPECT_EQ(n.succeeded, 1u);
    EXPECT_EQ(n.failed, 1u);
    EXPECT_EQ(n.queued, 1u);
    EXPECT_EQ(n.running, 0u);
    EXPECT_EQ(n.wave_finished, 2u);
    // Pending is what the wave has left: 3 jobs less 2 finished, failures counting as finished.
    EXPECT_EQ(n.jobs_pending, 1u);
    EXPECT_EQ(tracker_.state(b), UnitJobState::failed);
    run_next("succeeded");  // c

    // Nothing pending: the next job starts a new wave.
    EXPECT_EQ(tracker_.counts(all).jobs_pending, 0u);
    // The three earlier jobs have all ended, so this one makes the wave 1 job with 0 finished, and
    // not 4 with 3.
    EXPECT_TRUE(tracker_.queue(queue_, Job{std::string("reboot"), d}));
    n = tracker_.counts(all);
    EXPECT_EQ(n.wave_jobs, 1u);
    EXPECT_EQ(n.wave_finished, 0u);
    // Counts are of the units asked about.
    EXPECT_EQ(tracker_.counts({a, b}).succeeded, 1u);
    // The fourth unit is waiting at this point, but it is not in the list asked about.
    EXPECT_EQ(tracker_.counts({a, b}).queued, 0u);

    // Every queueing, start and end told the owner which unit changed.
    EXPECT_EQ(std::count(changed.begin(), changed.end(), a), 3);  // queued, started, ended
    // This unit was only queued, so it was named once.
    EXPECT_EQ(std::count(changed.begin(), changed.end(), d), 1);
}

// What makes a job a duplicate is its name together with its unit's record, and only while the
// first one still waits. The URL plays no part, so an update to another URL is turned away as
// well.
TEST_F(TrackerTest, ASecondJobOfTheSameKindForAWaitingUnitIsNotQueued) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2");
    struct Case {
        const char* name;
        Job job;
        bool put;
    };
    ASSERT_TRUE(tracker_.queue(queue_, Job{std::string("update_firmware"), a, std::string("http://x:1/k.kit")}));
    // The rows share one queue and run in order, so the jobs accepted pile up: the first update
    // and three of these five make the 4 jobs counted below.
    const std::vector<Case> cases{
        {"same kind, same unit", Job{std::string("update_firmware"), a, std::string("http://x:1/k.kit")}, false},
        {"same kind, another URL", Job{std::string("update_firmware"), a, std::string("http://y:2/k.kit")}, false},
        {"another kind", Job{std::string("get_unit_info"), a}, true},
        {"another unit", Job{std::string("update_firmware"), b, std::string("http://x:1/k.kit")}, true},
        {"a copy of the unit is another unit", Job{std::string("get_unit_info"), std::make_shared<qv::QuorvelUnit>(*a)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = queue_.size();
        EXPECT_EQ(tracker_.queue(queue_, c.job), c.put);
        EXPECT_EQ(queue_.size(), before + (c.put ? 1 : 0));
    }
    EXPECT_EQ(tracker_.counts({a, b}).wave_jobs, 4u) << "a job turned away is not counted";
    // Once a worker has taken the update, the same update may be queued again.
    run_next("failed");
    // The failed run took the oldest job, which was this unit's update, so nothing of the same
    // kind is waiting for it any more.
    EXPECT_TRUE(tracker_.queue(queue_, Job{std::string("update_firmware"), a, std::string("http://x:1/k.kit")}));
}

// A selection's jobs queued in one call: a unit's job that already waits, or that
// comes twice in the selection, is queued once; the rest keep their order and count.
TEST_F(TrackerTest, QueueAllTurnsAwayJobsThatWaitOrRepeatAndKeepsTheOrder) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2"), c = unit("10.0.0.3");
    qv::UnitList changed;
    tracker_.set_on_change([&](const UnitPtr& u) { changed.push_back(u); });
    ASSERT_TRUE(tracker_.queue(queue_, Job{std::string("update_firmware"), a, std::string("u")}));
    // Forgets the change from the job put beforehand, so that only those made by queue_all are
    // compared.
    changed.clear();
    // Traced in order: the first repeats a job already waiting, the second and third go in, the
    // fourth repeats the second from this same call, and the fifth goes in. That makes 3 put.
    const std::size_t put = tracker_.queue_all(queue_, {Job{std::string("update_firmware"), a, std::string("u")},
                                                        Job{std::string("update_firmware"), b, std::string("u")},
                                                        Job{std::string("get_unit_info"), a},
                                                        Job{std::string("update_firmware"), b, std::string("u")},
                                                        Job{std::string("update_firmware"), c, std::string("u")}});
    EXPECT_EQ(put, 3u);
    // One change for each job put, in the order put; the two jobs turned away report nothing.
    EXPECT_EQ(changed, (qv::UnitList{b, a, c}));
    EXPECT_EQ(tracker_.counts({a, b, c}).wave_jobs, 4u);
    EXPECT_EQ(tracker_.state(c), UnitJobState::queued);
    std::vector<std::pair<std::string, UnitPtr>> order;
    // The queue is still open here, so its size is checked before each get and a job is taken only
    // when one is there.
    while (queue_.size() > 0) {
        const auto job = queue_.get();
        order.emplace_back(qv::job_name(*job), qv::job_unit(*job));
    }
    // The job queued before the call stays at the head, followed by the three from the call in the
    // order they were given.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, UnitPtr>>{
                         {"update_firmware", a}, {"update_firmware", b}, {"get_unit_info", a}, {"update_firmware", c}}));
}

TEST_F(TrackerTest, CancelTakesOnlyTheSelectedUnitsWaitingJobs) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2"), c = unit("10.0.0.3");
    for (const auto& u : {a, b, c}) tracker_.queue(queue_, Job{std::string("get_unit_info"), u});
    tracker_.queue(queue_, Job{std::string("reboot"), b});
    auto running = queue_.get();  // a, taken by a worker
    report(*running, "started");

    const qv::UnitList cancelled = tracker_.cancel(queue_, {c, a, b});
    EXPECT_EQ(cancelled, (qv::UnitList{c, b})) << "a's job runs on; b had two jobs waiting";
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_EQ(tracker_.state(a), UnitJobState::running);
    EXPECT_EQ(tracker_.state(b), UnitJobState::cancelled);
    EXPECT_EQ(tracker_.state(c), UnitJobState::cancelled);
    auto n = tracker_.counts({a, b, c});
    EXPECT_EQ(n.queued, 0u);
    EXPECT_EQ(n.failed, 0u) << "a cancelled job did not fail";
    EXPECT_EQ(n.cancelled, 2u) << "b and c";
    EXPECT_EQ(n.running, 1u);
    EXPECT_EQ(n.wave_jobs, 4u);
    EXPECT_EQ(n.wave_finished, 3u);
    report(*running, "succeeded");
    n = tracker_.counts({a, b, c});
    EXPECT_EQ(n.wave_finished, n.wave_jobs);
    EXPECT_EQ(n.jobs_pending, 0u);
    EXPECT_TRUE(tracker_.cancel(queue_, {a}).empty());
}

TEST_F(TrackerTest, TheFailedJobIsKeptForRetryUntilTheUnitsNextJobSucceeds) {
    const auto a = unit("10.0.0.1");
    const Job update{std::string("update_firmware"), a, std::string("http://10.0.0.9:8000/fw.kit")};
    tracker_.queue(queue_, update);
    run_next("failed");
    // The whole job is kept, not just its name, so a retry can use the same arguments. Position 2
    // is the URL, after the name and the unit.
    auto failed = tracker_.failed_job(a);
    ASSERT_TRUE(failed);
    EXPECT_EQ(qv::job_name(*failed), "update_firmware");
    EXPECT_EQ(qv::job_arg<std::string>(*failed, 2), "http://10.0.0.9:8000/fw.kit");

    // While the retry waits or runs, the unit is not counted as failed.
    tracker_.queue(queue_, Job{std::string("update_firmware"), a, std::string("http://10.0.0.9:8001/fw.kit")});
    // Queueing the next job is enough to hide the failed one; it does not have to start first.
    EXPECT_FALSE(tracker_.failed_job(a));
    EXPECT_EQ(tracker_.counts({a}).failed, 0u);
    run_next("succeeded");
    EXPECT_FALSE(tracker_.failed_job(a));
    EXPECT_EQ(tracker_.state(a), UnitJobState::succeeded);

    // A later job of another kind that fails is the one to retry.
    tracker_.queue(queue_, Job{std::string("reboot"), a});
    run_next("failed");
    ASSERT_TRUE(tracker_.failed_job(a));
    // The earlier failed update does not come back: the job given is the latest one to fail.
    EXPECT_EQ(qv::job_name(*tracker_.failed_job(a)), "reboot");
}

TEST_F(TrackerTest, AJobPutAroundTheTrackerStillCounts) {
    const auto a = unit("10.0.0.1");
    // The tracker does not see this put and first hears of the job from the worker's reports. It
    // must still add it to the wave, or finished jobs would outnumber the jobs and the pending
    // count would be wrong.
    queue_.put(Job{std::string("get_unit_info"), a});
    run_next("failed");
    const auto n = tracker_.counts({a});
    EXPECT_EQ(n.failed, 1u);
    EXPECT_EQ(n.wave_jobs, 1u);
    EXPECT_EQ(n.wave_finished, 1u);
    EXPECT_EQ(n.jobs_pending, 0u);
}

TEST_F(TrackerTest, HistoryKeepsTheLastTwoHundredStatusesWithTheirTimes) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2");
    EXPECT_TRUE(tracker_.history(a).empty());
    EXPECT_FALSE(tracker_.last_change(a));
    // Taken before the first record, as a lower bound for the times stored below.
    const auto start = qv::local_now();
    for (int i = 0; i < 250; ++i) {
        a->set_status("step " + std::to_string(i));
        // Setting a status does not add to the history by itself; this call stores the unit's
        // current status with the time.
        tracker_.record_status(a);
    }
    b->set_status("Success");
    tracker_.record_status(b);
    const auto h = tracker_.history(a);
    ASSERT_EQ(h.size(), qv::RolloutTracker::history_limit);
    // 250 statuses less the newest 200 drop steps 0 to 49, so the oldest one kept is step 50.
    EXPECT_EQ(h.front().status, "step 50");
    EXPECT_EQ(h.back().status, "step 249");
    // The comparison is strict, so entries recorded at the same clock reading still count as
    // sorted.
    EXPECT_TRUE(std::is_sorted(h.begin(), h.end(), [](const auto& x, const auto& y) { return x.time < y.time; }));
    EXPECT_GE(h.front().time, start);
    EXPECT_EQ(*tracker_.last_change(a), h.back().time);
    ASSERT_EQ(tracker_.history(b).size(), 1u);
    EXPECT_EQ(tracker_.history(b)[0].status, "Success");
}

// A transfer's every percentage would push the states that matter out of the
// history: steps in a row become one line, the latest, at its time.
TEST_F(TrackerTest, HistoryKeepsStateChangesAndTheLastPercentage) {
    const auto a = unit("10.0.0.1");
    const std::vector<std::string> statuses{"Connecting", "1%", "2%", "50%", "100%", "Transfer Complete",
                                            "Transfer Complete", "Rebooting", "3%", "4%", "Success", "Success"};
    std::vector<qv::LocalDateTime> times;
    for (const auto& s : statuses) {
        a->set_status(s);
        tracker_.record_status(a);
        times.push_back(*tracker_.last_change(a));
    }
    std::vector<std::string> kept;
    for (const auto& r : tracker_.history(a)) kept.push_back(r.status);
    EXPECT_EQ(kept, (std::vector<std::string>{"Connecting", "100%", "Transfer Complete", "Rebooting", "4%", "Success"}));
    const auto h = tracker_.history(a);
    EXPECT_EQ(h[1].time, times[4]) << "the last step's time";
    EXPECT_EQ(h[2].time, times[5]) << "a repeated status keeps the time it first came";
    // Texts that merely end in "%" are no steps.
    for (const char* s : {"x%", "%", "Unable to update firmware: 40%", "40 %"}) EXPECT_FALSE(qv::is_progress_status(s)) << s;
    for (const char* s : {"0%", "42%", "102%"}) EXPECT_TRUE(qv::is_progress_status(s)) << s;
}

TEST_F(TrackerTest, PendingUnitsByTheKindOfTheirLatestJob) {
    const auto a = unit("10.0.0.1"), b = unit("10.0.0.2"), c = unit("10.0.0.3"), d = unit("10.0.0.4"),
               e = unit("10.0.0.5");
    tracker_.queue(queue_, Job{std::string("update_firmware"), a, std::string("http://x/k.kit")});
    tracker_.queue(queue_, Job{std::string("get_unit_info"), b});
    tracker_.queue(queue_, Job{std::string("reboot"), c});
    tracker_.hold(d);  // a later wave: never queued yet
    auto taken = queue_.get();
    report(*taken, "started");  // a runs
    using Kinds = std::map<std::string, std::size_t>;
    EXPECT_EQ(tracker_.pending_by_kind({a, b, c, d, e}),
              (Kinds{{"update_firmware", 2}, {"get_unit_info", 1}, {"reboot", 1}}));
    report(*taken, "succeeded");
    tracker_.cancel(queue_, {b});
    EXPECT_EQ(tracker_.pending_by_kind({a, b, c, d, e}), (Kinds{{"update_firmware", 1}, {"reboot", 1}}));
    EXPECT_EQ(tracker_.pending_by_kind({a, b}), Kinds{});
}

TEST(JobTitle, TheMenusWords) {
    EXPECT_EQ(qv::job_title("update_firmware"), "Update Firmware");
    EXPECT_EQ(qv::job_title("get_unit_info"), "Get Unit Information");
    EXPECT_EQ(qv::job_title("reboot"), "Reboot");
}

// A unit deleted from the list may leave its address to a new record; the new
// unit starts with nothing of the old one's. (Both records are placed in the same
// storage here, as an allocator may do.)
TEST_F(TrackerTest, ANewRecordAtAGoneUnitsAddressStartsAfresh) {
    // Raw storage aligned for a unit, so that both records can be built at exactly the same
    // address.
    alignas(qv::QuorvelUnit) unsigned char place[sizeof(qv::QuorvelUnit)];
    auto at_place = [&](const std::string& ip) {
        // The deleter only runs the destructor: the storage is a local array and must not be
        // passed to delete.
        return UnitPtr(new (place) qv::QuorvelUnit(qv::QuorvelUnit::with_ip(ip)),
                       [](qv::QuorvelUnit* u) { u->~QuorvelUnit(); });
    };
    {
        // The inner block drops this pointer before the second record is placed. By then the
        // address has a state, a failed job and a status entry behind it, all of which a lookup by
        // address alone would pass on.
        auto gone = at_place("10.0.0.1");
        tracker_.queue(queue_, Job{std::string("get_unit_info"), gone});
        run_next("failed");
        gone->set_status("Authentication failed.");
        tracker_.record_status(gone);
        ASSERT_EQ(tracker_.state(gone), UnitJobState::failed);
    }
    auto fresh = at_place("10.0.0.2");
    EXPECT_EQ(tracker_.state(fresh), UnitJobState::none);
    EXPECT_TRUE(tracker_.history(fresh).empty());
    EXPECT_FALSE(tracker_.failed_job(fresh));
    EXPECT_EQ(tracker_.counts({fresh}).failed, 0u);
    fresh->set_status("Getting Details");
    tracker_.record_status(fresh);
    // One entry and not two: the status recorded for the old unit is not in front of the new one.
    ASSERT_EQ(tracker_.history(fresh).size(), 1u);
}

TEST_F(TrackerTest, ReportsFromManyWorkersAddUp) {
    constexpr int units = 400, workers = 8;
    qv::UnitList list;
    for (int i = 0; i < units; ++i) list.push_back(unit("10.0.1." + std::to_string(i)));
    for (const auto& u : list) tracker_.queue(queue_, Job{std::string("get_unit_info"), u});
    // Closed before the workers start: the waiting jobs are still handed out, and after the last
    // one get returns nothing, which ends each worker's loop.
    queue_.close();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            while (auto job = queue_.get()) {
                report(*job, "started");
                const auto u = qv::job_unit(*job);
                u->set_status("step");
                tracker_.record_status(u);
                // The last digit decides the outcome: '0' has an even character code, so odd
                // digits fail and even ones succeed, and both kinds are reported at the same time.
                report(*job, u->ip_address().back() % 2 ? "failed" : "succeeded");
            }
        });
    // Joining first makes sure that every report has been sent before the counts are read; the
    // sums must then come to exactly 400.
    for (auto& t : threads) t.join();
    const auto n = tracker_.counts(list);
    EXPECT_EQ(n.succeeded + n.failed, static_cast<std::size_t>(units));
    EXPECT_EQ(n.running + n.queued, 0u);
    EXPECT_EQ(n.wave_finished, static_cast<std::size_t>(units));
    EXPECT_EQ(n.jobs_pending, 0u);
}

}  // namespace
