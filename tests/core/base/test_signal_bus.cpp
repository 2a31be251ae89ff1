/*
 * Checks how signals travel from a sender to the receivers connected under the same name. send()
 * calls the receivers one after another on the calling thread and returns after the last, so the
 * tests can read plain variables straight afterwards, and an exception in a receiver comes out of
 * send(). Each connection hangs on an owner's lifetime without keeping it alive, which is why the
 * tests hold a shared_ptr for as long as they expect calls. Each test uses a bus of its own.
 */
#include "core/base/signal_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using qv::Payload;
using qv::SignalBus;

TEST(SignalBus, DeliversInConnectionOrderOnTheSendingThread) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i)
        bus.connect(qv::sig::status_update, owner, {"data"}, [&, i](const Payload&) {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    std::thread sender([&] { bus.send(qv::sig::status_update, {{"data", 1}}); });
    // The id has to be read before join(), after which the thread object no longer stands for any
    // thread.
    const auto sender_id = sender.get_id();
    sender.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (auto id : threads) EXPECT_EQ(id, sender_id);
}

TEST(SignalBus, SendReturnsAfterTheLastReceiver) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    std::atomic<bool> done{false};
    bus.connect(qv::sig::shutdown, owner, {}, [&](const Payload&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a receiver that takes a while
        done = true;
    });
    bus.send(qv::sig::shutdown);
    // The receiver sleeps 50 ms before it sets the flag, so a send() that returned early would
    // find it still false.
    EXPECT_TRUE(done);
}

TEST(SignalBus, ReceiversGetOnlyTheItemsTheyTake) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> seen;
    // The list given to connect() decides what the receiver sees: "sender" is sent as well but is
    // not listed, so names() holds "data" alone.
    bus.connect(qv::sig::firewall_update, owner, {"data"}, [&](const Payload& p) { seen = p.names(); });
    int monitor = 0;
    bus.send(qv::sig::firewall_update,
             {{"data", qv::FlagMap{{"domain", true}}}, {"sender", static_cast<const void*>(&monitor)}});
    EXPECT_EQ(seen, std::vector<std::string>{"data"});
}

TEST(SignalBus, DeadReceiversAreSkipped) {
    SignalBus bus;
    auto alive = std::make_shared<int>(0);
    auto dying = std::make_shared<int>(0);
    std::vector<std::string> calls;
    bus.connect(qv::sig::shutdown, dying, {}, [&](const Payload&) { calls.push_back("dying"); });
    bus.connect(qv::sig::shutdown, alive, {}, [&](const Payload&) { calls.push_back("alive"); });
    dying.reset();
    bus.send(qv::sig::shutdown);
    EXPECT_EQ(calls, std::vector<std::string>{"alive"});
    // The receiver whose owner is gone is no longer counted either.
    EXPECT_EQ(bus.receiver_count(qv::sig::shutdown), 1u);

    // A ReceiverLife ties a connection to a lifetime that end() finishes by hand. The send after
    // it adds a second "alive" and no "life".
    qv::ReceiverLife life;
    bus.connect(qv::sig::shutdown, life.weak(), {}, [&](const Payload&) { calls.push_back("life"); });
    life.end();
    bus.send(qv::sig::shutdown);
    EXPECT_EQ(calls, (std::vector<std::string>{"alive", "alive"}));
}

TEST(SignalBus, SignalWithoutReceiversDoesNothingAndNamesAreExact) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    int calls = 0;
    // The first name sent differs in case, the second by an extra space; neither matches.
    bus.connect("Status Update", owner, {}, [&](const Payload&) { ++calls; });
    bus.send("status update");
    bus.send("Status  Update");
    bus.send("Nobody Listens");
    EXPECT_EQ(calls, 0);
}

TEST(SignalBus, ReceiverErrorReachesTheSender) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    bus.connect(qv::sig::server_status, owner, {"data"}, [](const Payload& p) {
        (void)p.get<qv::TextMap>("data");  // a payload of the wrong type
    });
    // The payload holds an int where the receiver asks for a TextMap, hence the cast error; with
    // no "data" at all the error is out_of_range.
    EXPECT_THROW(bus.send(qv::sig::server_status, {{"data", 42}}), std::bad_any_cast);
    EXPECT_THROW(bus.send(qv::sig::server_status, {}), std::out_of_range);
}

TEST(SignalBus, ManyThreadsSendAndConnectAtOnce) {
    SignalBus bus;
    auto owner = std::make_shared<int>(0);
    std::atomic<long> received{0};
    bus.connect(qv::sig::http_progress, owner, {"status"}, [&](const Payload& p) {
        const auto& s = p.get<std::pair<std::string, std::string>>("status");
        if (s.second == "42%") ++received;
    });
    // Keeps the new owners alive until the count at the end; otherwise each receiver would die
    // with the local pointer in the round that made it.
    std::vector<std::shared_ptr<int>> owners;
    std::mutex owners_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bus.send(qv::sig::http_progress, {{"status", std::make_pair(std::string("127.0.0.2"), std::string("42%"))}});
                // Threads 0, 2, 4 and 6 connect a receiver at rounds 0, 100 and so on up to 1900,
                // which makes 20 each.
                if (t % 2 == 0 && i % 100 == 0) {
                    auto o = std::make_shared<int>(i);
                    {
                        std::lock_guard lock(owners_mutex);
                        owners.push_back(o);
                    }
                    bus.connect(qv::sig::http_progress, o, {}, [](const Payload&) {});
                }
            }
        });
    for (auto& t : threads) t.join();
    // The counting receiver was connected before any thread began, so it must see all 16000 sends,
    // whatever is being connected meanwhile.
    EXPECT_EQ(received.load(), 8 * 2000);
    // The counting receiver plus the 80 added by the four connecting threads makes 81.
    EXPECT_EQ(bus.receiver_count(qv::sig::http_progress), 1u + 4 * 20);
}

}  // namespace
