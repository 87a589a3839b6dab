// The simulated line's clock: noise at the rate asked, bytes at the pace of 9600 baud.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tools/board/LineTiming.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const LineClock::time_point kStart = LineClock::time_point{} + 1000s;

std::uint64_t Expected(double rate, LineClock::time_point t) {
    return static_cast<std::uint64_t>(
        std::floor(rate * std::chrono::duration<double>(t - kStart).count()));
}

TEST(NoiseSchedule, SendsTheRateAskedWhenWokenAsItAsks) {
    for (double rate : {0.5, 1.0, 3.0, 37.0, 99.0, 150.0, 250.0, 1234.0, 1e6}) {
        SCOPED_TRACE(rate);
        NoiseSchedule noise(rate, kStart);
        std::uint64_t sent = 0;
        int wakes = 0;
        LineClock::time_point t = kStart;
        while (t < kStart + 10s) {
            t = noise.NextDue();
            ASSERT_GT(t, kStart);
            sent += noise.Take(t);
            ++wakes;
            ASSERT_EQ(sent, Expected(rate, t));  // every byte due, none early
        }
        EXPECT_NEAR(static_cast<double>(sent), rate * 10, 1 + rate * 0.011);
        // One wake per byte at low rates, batches of 10 ms above 100 a second: never a spin.
        EXPECT_LE(wakes, static_cast<int>(std::min(rate, 100.0) * 10.1) + 2);
    }
}

TEST(NoiseSchedule, KeepsTheRateWhateverWakesIt) {
    // Woken at odd moments by other work, early and late, it still sends what the rate gives.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> gapUs(1, 30000);
    for (double rate : {1.0, 37.0, 150.0}) {
        SCOPED_TRACE(rate);
        NoiseSchedule noise(rate, kStart);
        std::uint64_t sent = 0;
        for (LineClock::time_point t = kStart; t < kStart + 20s;
             t += std::chrono::microseconds(gapUs(random))) {
            sent += noise.Take(t);
            ASSERT_EQ(sent, Expected(rate, t));
            ASSERT_GT(noise.NextDue(), t);
        }
    }
}

TEST(NoiseSchedule, AfterAStallSendsAtMostASecondsWorthAndKeepsTheRate) {
    NoiseSchedule noise(100, kStart);
    EXPECT_EQ(noise.Take(kStart + 5s), 100u);  // the rest was lost on a line nobody served
    EXPECT_EQ(noise.Take(kStart + 6s), 100u);
    NoiseSchedule tiny(1e-300, kStart);  // a rate so small that its first byte never comes
    EXPECT_EQ(tiny.NextDue(), LineClock::time_point::max());
    EXPECT_EQ(tiny.Take(kStart + 1000s), 0u);
    NoiseSchedule off(0, kStart);
    EXPECT_FALSE(off.Active());
    EXPECT_EQ(off.Take(kStart + 5s), 0u);
    EXPECT_EQ(off.NextDue(), LineClock::time_point::max());
}

TEST(ReceiveLine, APacedByteArrivesOneByteTimeAfterTheLineIsFree) {
    ReceiveLine paced(true);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(paced.Arrive(kStart), kStart + i * kByteTime) << i;
    // Read later than the line needed: it starts when it was read.
    EXPECT_EQ(paced.Arrive(kStart + 100ms), kStart + 100ms + kByteTime);

    ReceiveLine plain(false);
    EXPECT_EQ(plain.Arrive(kStart), kStart);
    EXPECT_EQ(plain.Arrive(kStart), kStart);
}

TEST(SendLine, PacedBytesLeaveOneByteTimeApartAndNeverEarly) {
    SendLine line(true);
    EXPECT_EQ(line.NextDue(), LineClock::time_point::max());
    ASSERT_TRUE(line.Queue(kStart, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(line.NextDue(), kStart + kByteTime);  // handed over when its last bit has arrived
    EXPECT_TRUE(line.Take(kStart + kByteTime - 1ns).empty());
    EXPECT_EQ(line.Take(kStart + kByteTime), Bytes{1});
    EXPECT_EQ(line.Take(kStart + 2 * kByteTime + kByteTime / 2), Bytes{2});
    // A late wake hands over what is due at once, and the line keeps its own clock.
    EXPECT_EQ(line.Take(kStart + 6 * kByteTime), (Bytes{3, 4, 5, 6}));
    ASSERT_TRUE(line.Queue(kStart, {9}));  // ready long ago: waits for the line
    EXPECT_EQ(line.Take(kStart + 100ms), (Bytes{7, 8, 9}));
    EXPECT_TRUE(line.Empty());

    // Ready after the line fell idle: it starts when ready.
    ASSERT_TRUE(line.Queue(kStart + 200ms, {10, 11}));
    EXPECT_EQ(line.NextDue(), kStart + 200ms + kByteTime);
    EXPECT_TRUE(line.Take(kStart + 200ms).empty());
    EXPECT_EQ(line.Take(kStart + 200ms + 2 * kByteTime), (Bytes{10, 11}));
}

TEST(SendLine, GoesInOrderOfReadinessButFinishesWhatItStarted) {
    SendLine line(true);
    ASSERT_TRUE(line.Queue(kStart + 10ms, {1, 1}));
    ASSERT_TRUE(line.Queue(kStart, {2}));
    EXPECT_EQ(line.Take(kStart + 10ms), Bytes{2});
    EXPECT_EQ(line.Take(kStart + 10ms + kByteTime), Bytes{1});
    ASSERT_TRUE(line.Queue(kStart, {3}));  // readier, but the reply on the line is not cut
    EXPECT_EQ(line.Take(kStart + 1s), (Bytes{1, 3}));

    SendLine plain(false);
    ASSERT_TRUE(plain.Queue(kStart + 30ms, {5, 6}));
    ASSERT_TRUE(plain.Queue(kStart + 30ms, {7}));
    ASSERT_TRUE(plain.Queue(kStart, {4}));
    EXPECT_EQ(plain.NextDue(), kStart);
    EXPECT_EQ(plain.Take(kStart), Bytes{4});
    EXPECT_EQ(plain.NextDue(), kStart + 30ms);
    EXPECT_TRUE(plain.Take(kStart + 30ms - 1ns).empty());
    EXPECT_EQ(plain.Take(kStart + 30ms), (Bytes{5, 6, 7}));  // whole, at once
}

TEST(SendLine, AFullQueueRefusesMoreUntilItDrains) {
    SendLine line(true);
    ASSERT_TRUE(line.Queue(kStart, Bytes(SendLine::kMaxQueued - 1, 0x00)));
    EXPECT_FALSE(line.Queue(kStart, {1, 2}));
    EXPECT_TRUE(line.Queue(kStart, {3}));
    EXPECT_EQ(line.Take(kStart + 2 * kByteTime).size(), 2u);
    EXPECT_TRUE(line.Queue(kStart, {4, 5}));
}

}  // namespace
