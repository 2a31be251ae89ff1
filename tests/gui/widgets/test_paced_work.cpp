// Paced GUI work: many asks from other threads cost the GUI thread a run per
// interval, never lose the last ask, and a first ask after a quiet spell runs at once.
#include "support/gui_test_support.h"

#include "gui/app/gui_poster.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the timer events the GUI thread has handled: the pacing's interval ticks,
// the only timer of these tests.
class TimerTicks : public wxEventFilter {
public:
    TimerTicks() { wxEvtHandler::AddFilter(this); }
    ~TimerTicks() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() == wxEVT_TIMER) ++count;
        return Event_Skip;
    }
    int count = 0;
};

struct PacedFixture : ::testing::Test {
    static constexpr auto interval = 40ms;
    TimerTicks ticks;
    wxEvtHandler target;
    GuiPoster poster{target};
    std::atomic<int> asks{0};
    std::vector<int> seen;           // the asks made before each run began
    std::vector<Clock::time_point> ran;
    PacedWork paced{poster, interval, [this] {
                        seen.push_back(asks.load());
                        ran.push_back(Clock::now());
                    }};

    void ask() {
        ++asks;
        paced.ask();
    }
};

TEST_F(PacedFixture, AStreamOfAsksIsAnsweredOncePerIntervalAndTheLastAskIsSeen) {
    std::atomic<bool> done{false};
    std::thread asker([&] {
        for (int i = 0; i < 3000; ++i) {
            ask();
            if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // the asks come spread out, as a transfer's do
        }
        done = true;
    });
    EXPECT_TRUE(guitest::pump_until([&] { return done.load(); }, 60s));
    asker.join();
    ASSERT_TRUE(guitest::pump_until([&] { return !seen.empty() && seen.back() == 3000; }, 10s))
        << "the last ask was never answered";
    // The runs came an interval apart (a little slack for the clock's rounding),
    // however often the asks came.
    ASSERT_GE(ran.size(), 2u);
    for (std::size_t i = 1; i < ran.size(); ++i)
        EXPECT_GE(ran[i] - ran[i - 1], interval - 2ms) << "runs " << i - 1 << " and " << i;
    EXPECT_LT(ran.size(), 3000u / 10);
}

TEST_F(PacedFixture, AFirstAskAfterAQuietIntervalRunsWithoutWaitingForTheTimer) {
    ask();
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(seen, std::vector<int>{1}) << "the first ask runs as soon as the GUI thread takes posted work";
    // Asks right after a run wait for the interval's tick.
    ask();
    ask();
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_TRUE(guitest::pump_until([&] { return seen.size() == 2; }, 5s));
    EXPECT_EQ(seen[1], 3) << "one run took both asks";
    // A tick that finds nothing asked ends the pacing; the next ask posts again.
    ASSERT_TRUE(guitest::pump_until([&] { return ticks.count == 2; }, 5s)) << "the quiet tick never came";
    EXPECT_EQ(seen.size(), 2u);
    ask();
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
}

TEST_F(PacedFixture, AsksAfterThePosterClosedRunNothing) {
    ask();
    ask();  // waits for the tick
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(seen.size(), 1u);
    poster.close();
    ask();
    ASSERT_TRUE(guitest::pump_until([&] { return ticks.count == 1; }, 5s)) << "the interval's tick never came";
    EXPECT_EQ(seen.size(), 1u) << "a closing window gets no more work";
}

}  // namespace
