/*
 * Puts the job queue through single-threaded checks of order, closing, refusing duplicates and
 * withdrawing waiting jobs, and through threaded runs that look for lost or doubled jobs. A job is
 * a name followed by its arguments, so argument 1 is the first value after the name. A consumer
 * loops on get(), directly or inside run_consumer, and leaves the loop once the queue is closed
 * and drained. For that reason the threaded tests close the queue before they join their
 * consumers, and read the gathered results after the join. Tests of waiting use a SleepWatch to
 * learn that a consumer really sleeps before the next step.
 */
#include "core/base/job_queue.h"
#include "support/eventually.h"
#include "support/system_state.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv::Job;
using qv::JobQueue;

TEST(JobQueue, FirstInFirstOut) {
    JobQueue q;
    for (int i = 0; i < 5; ++i) q.put(Job{std::string("n"), i});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(qv::job_arg<int>(*q.get(), 1), i);
    // Closing makes get() on an empty queue return no value; on an open queue the next call would
    // wait forever.
    q.close();
    EXPECT_FALSE(q.get().has_value());
}

TEST(JobQueue, GetWaitsForAPut) {
    JobQueue q;
    std::atomic<bool> got{false};
    // The consumer calls here() itself just before get(), so a later asleep() tells of a thread
    // that waits inside get().
    qv::test::SleepWatch in_get;
    std::thread consumer([&] {
        in_get.here();
        auto job = q.get();
        got = job.has_value();
    });
    EXPECT_TRUE(eventually([&] { return in_get.asleep(); }, 10s)) << "the consumer never waited";
    EXPECT_FALSE(got) << "get() came back from an empty queue";
    q.put(Job{std::string("x")});
    consumer.join();
    EXPECT_TRUE(got);
}

TEST(JobQueue, ManyProducersAndConsumersLoseNothing) {
    JobQueue q;
    constexpr int producers = 6, per_producer = 5000, consumers = 5;
    // The handler runs on five threads at once and the set has no locking of its own. A multiset
    // keeps repeats, so a job run twice would show in its size.
    std::mutex seen_mutex;
    std::multiset<int> seen;
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&] {
            qv::run_consumer(q,
                             {{"item", [&](const Job& j) {
                                   std::lock_guard lock(seen_mutex);
                                   seen.insert(qv::job_arg<int>(j, 1));
                               }}},
                             "consumer");
        });
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; ++p)
        makers.emplace_back([&, p] {
            // Each producer has its own range of numbers: producer 2 puts 10000 to 14999. All
            // 30000 numbers are therefore distinct, and a repeat can only come from the queue.
            for (int i = 0; i < per_producer; ++i) q.put(Job{std::string("item"), p * per_producer + i});
        });
    for (auto& t : makers) t.join();
    // The order matters: with the producers joined no put can follow close(), and the consumers,
    // which end only on a closed queue, still run what is left before their own join.
    q.close();
    for (auto& t : threads) t.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());  // each job ran once
}

TEST(JobQueue, ConsumerRunsOperationsByNameInOrder) {
    JobQueue q;
    std::vector<std::string> ran;
    q.put(Job{std::string("send_update")});
    q.put(Job{std::string("check_changes"), 7});
    q.put(Job{std::string("send_update")});
    // Closed beforehand, the queue lets run_consumer work off the three jobs on this thread and
    // return; left open, it would wait here for a fourth.
    q.close();
    qv::run_consumer(q,
                     {{"send_update", [&](const Job& j) { ran.push_back(qv::job_name(j)); }},
                      {"check_changes", [&](const Job& j) { ran.push_back("check" + std::to_string(qv::job_arg<int>(j, 1))); }}},
                     "monitor");
    EXPECT_EQ(ran, (std::vector<std::string>{"send_update", "check7", "send_update"}));
}

TEST(JobQueue, PutUnlessTurnsAwayOnlyAJobThatStillWaits) {
    JobQueue q;
    // Makes the test that put_unless applies to the waiting jobs. Name and number must both agree:
    // a1 and a2 differ in the number, a1 and b1 in the name. The inner lambda holds its own copy
    // of the job, so it does not depend on the argument's lifetime.
    auto same_kind_and_id = [](const Job& job) {
        return [job](const Job& waiting) {
            return qv::job_name(waiting) == qv::job_name(job) && qv::job_arg<int>(waiting, 1) == qv::job_arg<int>(job, 1);
        };
    };
    const Job a1{std::string("a"), 1}, a2{std::string("a"), 2}, b1{std::string("b"), 1};
    int accepted = 0;
    EXPECT_TRUE(q.put_unless(a1, same_kind_and_id(a1), [&] { ++accepted; }));
    EXPECT_FALSE(q.put_unless(a1, same_kind_and_id(a1), [&] { ++accepted; }));  // waiting already
    EXPECT_TRUE(q.put_unless(a2, same_kind_and_id(a2)));
    EXPECT_TRUE(q.put_unless(b1, same_kind_and_id(b1)));
    // The callback ran for the first put and not for the refused one; the two later puts pass no
    // callback.
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(q.size(), 3u);
    // Once a consumer has taken it, the same job may be queued again.
    EXPECT_EQ(qv::job_arg<int>(*q.get(), 1), 1);
    // get() took a1 from the front and left a2 and b1, so nothing waiting matches and the size
    // goes from 2 back to 3.
    EXPECT_TRUE(q.put_unless(a1, same_kind_and_id(a1)));
    EXPECT_EQ(q.size(), 3u);
}

// A batch is turned away job by job against what waits and against itself, keeps
// its order, and wakes every consumer it has work for.
TEST(JobQueue, PutAllUnlessTurnsAwayWaitingAndRepeatedJobsAndWakesEveryConsumer) {
    JobQueue q;
    // Jobs with equal keys count as the same job. Name and number run together, so "a" with 1
    // gives "a1".
    auto key = [](const Job& job) { return qv::job_name(job) + std::to_string(qv::job_arg<int>(job, 1)); };
    // A predicate that is false for every job refuses nothing; this leaves a1 waiting before the
    // batch comes.
    ASSERT_TRUE(q.put_unless(Job{std::string("a"), 1}, [](const Job&) { return false; }));
    std::vector<std::string> accepted;
    const auto put = q.put_all_unless(
        {Job{std::string("a"), 1}, Job{std::string("a"), 2}, Job{std::string("b"), 1}, Job{std::string("a"), 2},
         Job{std::string("a"), 3}},
        key, [&](const Job& job) { accepted.push_back(key(job)); });
    // There is one flag for each job given, in the order given. The first a1 is refused because it
    // waits already, the second a2 because the same batch has just brought one.
    EXPECT_EQ(put, (std::vector<bool>{false, true, true, false, true}));
    EXPECT_EQ(accepted, (std::vector<std::string>{"a2", "b1", "a3"}));
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) order.push_back(key(*q.get()));
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));

    // Three consumers wait; one batch of three gives each of them a job.
    std::atomic<int> got{0};
    std::vector<std::thread> consumers;
    std::array<qv::test::SleepWatch, 3> in_get;
    // The loop variable is a reference, so the lambda's capture refers to the array element, which
    // outlives the threads.
    for (auto& watch : in_get)
        consumers.emplace_back([&] {
            watch.here();
            if (q.get()) ++got;
        });
    // All three must sleep before the batch goes in. A consumer that came late would find its job
    // without being woken, and a missing wake-up would not show.
    for (const auto& watch : in_get) EXPECT_TRUE(eventually([&] { return watch.asleep(); }, 10s));
    q.put_all_unless({Job{std::string("c"), 1}, Job{std::string("c"), 2}, Job{std::string("c"), 3}}, key);
    EXPECT_TRUE(eventually([&] { return got == 3; }, 10s)) << "a consumer was left asleep with a job waiting";
    // Closing also releases a consumer that got no job, so the joins end even when the expectation
    // above has failed.
    q.close();
    for (auto& t : consumers) t.join();
}

TEST(JobQueue, RemoveIfTakesOutMatchingWaitingJobsInOrder) {
    JobQueue q;
    for (int i = 0; i < 6; ++i) q.put(Job{std::string(i % 2 ? "odd" : "even"), i});
    EXPECT_EQ(qv::job_arg<int>(*q.get(), 1), 0);  // taken: no longer the queue's
    // With 0 already taken, 1 to 5 are waiting; 2 and 4 match and are handed back in queue order,
    // while 1, 3 and 5 keep their places.
    const auto removed = q.remove_if([](const Job& j) { return qv::job_arg<int>(j, 1) % 2 == 0; });
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(qv::job_arg<int>(removed[0], 1), 2);
    EXPECT_EQ(qv::job_arg<int>(removed[1], 1), 4);
    std::vector<int> left;
    q.close();
    while (auto j = q.get()) left.push_back(qv::job_arg<int>(*j, 1));
    EXPECT_EQ(left, (std::vector<int>{1, 3, 5}));
}

// What put_unless records before the job becomes visible is seen by the consumer
// that takes it, whatever the timing: a consumer never finds a job unrecorded.
TEST(JobQueue, AcceptedRunsBeforeAConsumerCanTakeTheJob) {
    JobQueue q;
    constexpr int jobs = 20000;
    // One flag for each job, atomic because this thread writes it while the consumer reads. The
    // vector gets its full size at once, since atomics cannot be moved by a later growth.
    std::vector<std::atomic<bool>> recorded(jobs);
    std::atomic<int> unrecorded{0}, taken{0};
    std::thread consumer([&] {
        while (auto job = q.get()) {
            if (!recorded[static_cast<std::size_t>(qv::job_arg<int>(*job, 1))]) ++unrecorded;
            ++taken;
        }
    });
    // The predicate never refuses, so all 20000 jobs go in and each callback sets the flag of its
    // own number.
    for (int i = 0; i < jobs; ++i)
        q.put_unless(Job{std::string("n"), i}, [](const Job&) { return false; },
                     [&, i] { recorded[static_cast<std::size_t>(i)] = true; });
    q.close();
    consumer.join();
    EXPECT_EQ(taken, jobs);
    EXPECT_EQ(unrecorded, 0);
}

// Cancelling from one thread while producers and consumers run loses and doubles
// nothing: every job is either run once or handed back once.
TEST(JobQueue, RemoveIfWhileConsumersRunLosesNothing) {
    JobQueue q;
    constexpr int jobs = 30000;
    std::mutex m;
    std::multiset<int> ran, removed;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            while (auto job = q.get()) {
                // The same mutex guards both sets, as the consumers fill one while the cancelling
                // thread fills the other.
                std::lock_guard lock(m);
                ran.insert(qv::job_arg<int>(*job, 1));
            }
        });
    std::thread producer([&] {
        for (int i = 0; i < jobs; ++i) q.put(Job{std::string("n"), i});
    });
    // How many jobs each round withdraws depends on timing, so the checks below look at the totals
    // and not at either set's size.
    for (int round = 0; round < 200; ++round) {
        for (const auto& j : q.remove_if([](const Job& j) { return qv::job_arg<int>(j, 1) % 3 == 0; })) {
            std::lock_guard lock(m);
            removed.insert(qv::job_arg<int>(j, 1));
        }
    }
    producer.join();
    q.close();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(ran.size() + removed.size(), static_cast<std::size_t>(jobs));
    std::set<int> all(ran.begin(), ran.end());
    all.insert(removed.begin(), removed.end());
    // The sum alone would miss one job lost and another doubled: that still adds up to 30000, but
    // leaves 29999 distinct numbers.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(jobs));
    for (int r : removed) EXPECT_EQ(r % 3, 0);
}

TEST(JobQueue, AnEscapingErrorEndsTheConsumerWithOneLine) {
    JobQueue q;
    int after = 0;
    q.put(Job{std::string("fail")});
    q.put(Job{std::string("count")});
    testing::internal::CaptureStderr();
    // The queue is never closed here, so it is the exception that ends the loop. It does not reach
    // the test: run_consumer writes it to stderr with the consumer's name and returns, and "count"
    // is never taken.
    qv::run_consumer(q,
                     {{"fail", [](const Job&) { throw std::runtime_error("boom"); }},
                      {"count", [&](const Job&) { ++after; }}},
                     "FirewallMonitor");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, 0);
    EXPECT_EQ(q.size(), 1u);  // the rest stays queued for nobody
    EXPECT_NE(err.find("FirewallMonitor"), std::string::npos);
    EXPECT_NE(err.find("boom"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(JobQueue, AnUnknownJobEndsTheConsumer) {
    JobQueue q;
    q.put(Job{std::string("nothing_here")});
    testing::internal::CaptureStderr();
    // With an empty table no name is known. The queue is still open, so the return itself shows
    // that an unknown name ends the loop.
    qv::run_consumer(q, {}, "worker");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nothing_here"), std::string::npos);
}

}  // namespace
