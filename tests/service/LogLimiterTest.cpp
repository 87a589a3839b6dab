// The rate limit of repeated log lines: what it holds back is told once, after its period or at
// stop, and never twice.
#include <gtest/gtest.h>

#include "service/Log.h"

namespace {

using namespace std::chrono_literals;

// Feeds one limiter a scripted run of calls at made-up times, so a minute passes without any
// sleep. The limiter allows two lines per 60 s. Each step starts from the state the one before
// left, so their order matters: lines held at 2 s and 3 s come back as 2 at 60 s, then as 0 at 61
// s.
TEST(LogLimiter, HeldLinesAreToldOnceAfterThePeriodOrAtStop) {
    const LogLimiter::Clock::time_point t0{1h};
    struct Step {
        const char* what;
        std::chrono::seconds at;
        enum { Allow, Take, TakeAtStop } action;
        bool allowed;  // Allow
        long count;    // the held count told with it
    };
    // clang-format off
    const Step steps[] = {
        {"first",                      0s, Step::Allow, true, 0},
        {"second",                     1s, Step::Allow, true, 0},
        {"over the burst",             2s, Step::Allow, false, 0},
        {"over the burst again",       3s, Step::Allow, false, 0},
        {"period not over",           30s, Step::Take, false, 0},
        {"period over",               60s, Step::Take, false, 2},
        {"told already",              61s, Step::Take, false, 0},
        {"a new period",              62s, Step::Allow, true, 0},
        {"",                          63s, Step::Allow, true, 0},
        {"held in the new period",    64s, Step::Allow, false, 0},
        {"at stop, before its end",   65s, Step::TakeAtStop, false, 1},
        {"nothing left at stop",      66s, Step::TakeAtStop, false, 0},
    };
    // clang-format on
    LogLimiter limiter(2, 60s);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto now = t0 + step.at;
        if (step.action == Step::Allow) {
            // No count is -1, so an expected 0 shows that Allow wrote to held itself.
            long held = -1;
            EXPECT_EQ(limiter.Allow(now, held), step.allowed);
            if (step.allowed) {
                EXPECT_EQ(held, step.count);
            }
        } else {
            // The largest time point lies beyond the end of any period, so the line held at 64 s
            // is told at 65 s, though its period began only at 62 s.
            EXPECT_EQ(limiter.TakeHeld(step.action == Step::TakeAtStop
                                           ? LogLimiter::Clock::time_point::max()
                                           : now),
                      step.count);
        }
    }
}

}  // namespace
