/*
 * Checks a queue that hands jobs from producers to consumers, and the loop that runs each job by
 * its name. A job carries its name first and its arguments after it, and run_consumer looks the
 * name up in a table of operations. The loop ends in one of two ways: the queue is closed and
 * drained, or a job fails or has no operation.
 */
#include "job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using qv::Job;
using qv::JobQueue;

TEST(JobQueue, FirstInFirstOut) {
    JobQueue q;
    for (int i = 0; i < 5; ++i) q.put(Job{std::string("n"), i});
    // Argument 1 is the number, as position 0 holds the name.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(qv::job_arg<int>(*q.get(), 1), i);
    q.close();
    // Once the queue is closed and drained, get returns an empty result instead of waiting.
    EXPECT_FALSE(q.get().has_value());
}

TEST(JobQueue, GetWaitsForAPut) {
    JobQueue q;
    std::atomic<bool> got{false};
    std::thread consumer([&] {
        auto job = q.get();
        got = job.has_value();
    });
    // Gives the consumer time to reach get. Had get come back empty instead of waiting, got would
    // stay false and the last expectation would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    q.put(Job{std::string("x")});
    consumer.join();
    EXPECT_TRUE(got);
}

TEST(JobQueue, ManyProducersAndConsumersLoseNothing) {
    JobQueue q;
    constexpr int producers = 6, per_producer = 5000, consumers = 5;
    std::mutex seen_mutex;
    // A multiset keeps duplicates, so the size shows lost jobs and the comparison with a plain set
    // shows jobs that ran twice. The numbers p * 5000 + i are distinct, from 0 to 29999.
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
            for (int i = 0; i < per_producer; ++i) q.put(Job{std::string("item"), p * per_producer + i});
        });
    for (auto& t : makers) t.join();
    // Closed only after the producers are done. The consumers still empty the queue and then
    // return, which lets the joins below finish.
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
    // run_consumer works on this thread, so the queue must be closed first or the call would wait
    // for more jobs forever.
    q.close();
    qv::run_consumer(q,
                     {{"send_update", [&](const Job& j) { ran.push_back(qv::job_name(j)); }},
                      {"check_changes", [&](const Job& j) { ran.push_back("check" + std::to_string(qv::job_arg<int>(j, 1))); }}},
                     "monitor");
    EXPECT_EQ(ran, (std::vector<std::string>{"send_update", "check7", "send_update"}));
}

TEST(JobQueue, AnEscapingErrorEndsTheConsumerWithOneLine) {
    JobQueue q;
    int after = 0;
    q.put(Job{std::string("fail")});
    q.put(Job{std::string("count")});
    testing::internal::CaptureStderr();
    // The queue is not closed here, so the call returns only because the error ends the loop.
    qv::run_consumer(q,
                     {{"fail", [](const Job&) { throw std::runtime_error("boom"); }},
                      {"count", [&](const Job&) { ++after; }}},
                     "FirewallMonitor");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, 0);
    EXPECT_EQ(q.size(), 1u);  // the rest stays queued for nobody
    EXPECT_NE(err.find("FirewallMonitor"), std::string::npos);
    EXPECT_NE(err.find("boom"), std::string::npos);
    // One line break means that the name and the error text share a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(JobQueue, AnUnknownJobEndsTheConsumer) {
    JobQueue q;
    q.put(Job{std::string("nothing_here")});
    testing::internal::CaptureStderr();
    // With an empty table no name is known. The open queue would keep a loop that skipped the job
    // waiting, so the return itself is part of the check.
    qv::run_consumer(q, {}, "worker");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nothing_here"), std::string::npos);
}

}  // namespace
