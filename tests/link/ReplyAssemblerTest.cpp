/*
 * Feeds the reply assembler streams of bytes and clock ticks, then checks what it asks of its
 * target and what it leaves in the shared LinkState. Feed sends a byte to OnCommRxChar and a tick
 * to CountDownLink; when a frame passes its checksum the assembler calls RecordingTarget, which
 * logs the call as text. The tables compare that log, or the countdown and receive index, with
 * expected values. The random test relies on the checks inside the target and tests the ranges
 * after each step.
 */
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <random>
#include <string>
#include <vector>

#include "link/ReplyAssembler.h"

namespace {

// Bytes in an event list are 0 to 255, so -1 cannot be taken for one.
constexpr int kTick = -1;  // in an event list: one tick of the link cycle

// Records what the assembler asks of the window, and checks that every frame acted on
// passed its checksum.
class RecordingTarget : public ReplyTarget {
public:
    explicit RecordingTarget(const LinkState& state) : m_state(state) {}

    // The frame is read back from the shared state during the call, so the assembler must still
    // hold it in m_rxFrame at that moment. A bitmap that did not come from this frame fails the
    // comparison.
    void ShowStatusBitmap(RelayBitmap bitmap) override {
        CheckFrameActedOn();
        EXPECT_EQ(bitmap, ReadRelayBitmap(m_state.m_rxFrame));
        calls.push_back("show " + Hex(bitmap));
    }
    // Not counted as a frame: a status reply calls ShowStatusBitmap and then this, and counting
    // both would give two for one reply.
    void UpdateControls() override { calls.push_back("update"); }
    void SelectTargetAddress(int index) override {
        CheckFrameActedOn();
        calls.push_back("select " + std::to_string(index));
    }

    std::vector<std::string> calls;
    int framesActedOn = 0;

    // Eight digits with leading zeros, so 0x22 becomes "00000022", the form the expected call
    // lists use.
    static std::string Hex(RelayBitmap bitmap) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", bitmap);
        return text;
    }

private:
    void CheckFrameActedOn() {
        ++framesActedOn;
        EXPECT_EQ(m_state.m_rxFrame[kFrameHead], REPLY_HEAD);
        EXPECT_TRUE(ChecksumMatches(m_state.m_rxFrame));
    }
    const LinkState& m_state;
};

// The order of the members matters: target and assembler are built from references to state, and
// assembler from one to target, so each must be declared after what it refers to. The target of a
// copied Link would still read the state of the original.
struct Link {
    LinkState state;
    RecordingTarget target{state};
    ReplyAssembler assembler{state, target};

    void Feed(const std::vector<int>& events) {
        for (int e : events) {
            if (e == kTick) {
                CountDownLink(state);
            } else {
                // The return value must be 0 for a dropped byte as well as for an accepted one.
                EXPECT_EQ(assembler.OnCommRxChar(static_cast<std::uintptr_t>(e), 1), 0);
            }
        }
    }
};

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<int> kChannels1And32 = {0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4};
const std::vector<int> kAllPulledIn = {0x22, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F};
// Five ticks bring a freshly loaded countdown from 5 to 0, and the partial frame is given up. Four
// leave it at 1, and the frame stays open.
const std::vector<int> kFiveTicks = {kTick, kTick, kTick, kTick, kTick};
const std::vector<int> kFourTicks = {kTick, kTick, kTick, kTick};

struct StreamCase {
    const char* what;
    std::vector<int> events;
    std::vector<std::string> calls;
};

class ReplyStreams : public ::testing::TestWithParam<StreamCase> {};

// The whole call list is compared, so a missing call, an extra one or a wrong order fails. An
// empty list means that nothing may be acted on.
TEST_P(ReplyStreams, ActOnTheValidFramesOnly) {
    const StreamCase& c = GetParam();
    Link link;
    link.Feed(c.events);
    EXPECT_EQ(link.target.calls, c.calls);
}

// In the four-tick row the open 22 01 10 takes five bytes of the next reply: the first seven add
// up to 0xE6, the eighth is 0x00, so the frame fails and the leftover 00 01 B4 are dropped for
// want of a head. In the lost-byte row the head 0x22 of the next reply lands in the checksum
// place, where 0x68 was due; the rest of that reply is dropped and the third starts cleanly on its
// own head.
INSTANTIATE_TEST_SUITE_P(
    Assembler, ReplyStreams,
    ::testing::Values(
        // clang-format off
        StreamCase{"status reply", kChannels1And32, {"show 80000001", "update"}},
        StreamCase{"status reply from another board is shown too",
                   {0x22, 0x07, 0x10, 0x80, 0x00, 0x00, 0x01, 0xBA},
                   {"show 80000001", "update"}},
        StreamCase{"bad checksum, then the next byte must be a head",
                   Join({{0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB5}, {0x10},
                         kChannels1And32}),
                   {"show 80000001", "update"}},
        StreamCase{"bytes before the head are dropped",
                   Join({{0x00, 0x13}, kChannels1And32}), {"show 80000001", "update"}},
        StreamCase{"0x22 inside a frame is data", {0x22, 0x01, 0x10, 0x00, 0x00, 0x00, 0x22, 0x55},
                   {"show 00000022", "update"}},
        StreamCase{"two replies back to back, in order", Join({kChannels1And32, kAllPulledIn}),
                   {"show 80000001", "update", "show FFFFFFFF", "update"}},
        StreamCase{"address reply selects the address",
                   {0x22, 0x05, 0x40, 0x00, 0x00, 0x00, 0x00, 0x67}, {"select 5"}},
        StreamCase{"address reply 255", {0x22, 0xFF, 0x40, 0x00, 0x00, 0x00, 0x00, 0x61},
                   {"select 255"}},
        StreamCase{"command 0x30 ignored, next byte is a head",
                   Join({{0x22, 0x01, 0x30, 0, 0, 0, 0, 0x53}, kChannels1And32}),
                   {"show 80000001", "update"}},
        StreamCase{"command 0x41 ignored, next byte is a head",
                   Join({{0x22, 0x01, 0x41, 0, 0, 0, 0, 0x64}, kChannels1And32}),
                   {"show 80000001", "update"}},
        StreamCase{"a frame cut by five silent ticks is abandoned",
                   Join({{0x22, 0x01, 0x10}, kFiveTicks, kChannels1And32}),
                   {"show 80000001", "update"}},
        StreamCase{"four silent ticks do not abandon it: the next reply completes it and fails",
                   Join({{0x22, 0x01, 0x10}, kFourTicks, kChannels1And32}), {}},
        StreamCase{"a lost byte costs the next reply, the one after is taken whole",
                   Join({{0x22, 0x01, 0x10, 0x80, 0x00, 0x01, 0xB4}, kChannels1And32,
                         kAllPulledIn}),
                   {"show FFFFFFFF", "update"}}), CaseName());
// clang-format on

struct CountdownCase {
    const char* what;
    std::vector<int> events;
    int countdown;
    int index;
};

class Countdown : public ::testing::TestWithParam<CountdownCase> {};

// None of these streams completes a valid frame, so the target must stay untouched and the two
// state fields tell the whole result.
TEST_P(Countdown, CountsAcceptedBytesOnly) {
    const CountdownCase& c = GetParam();
    Link link;
    link.Feed(c.events);
    EXPECT_EQ(link.state.m_linkCountdown, c.countdown);
    EXPECT_EQ(link.state.m_rxIndex, c.index);
    EXPECT_TRUE(link.target.calls.empty());
}

// The dropped-byte row loads the countdown with 5 on its eighth byte, fails the checksum and
// returns to index 0; three ticks leave 2, and the last 0x00 is no head, so 2 stays. In the last
// row each accepted byte arrives with the countdown at 1 and puts it back to 5, and four accepted
// bytes give index 4.
INSTANTIATE_TEST_SUITE_P(
    Assembler, Countdown,
    ::testing::Values(
        CountdownCase{"a head reloads it", {0x22}, 5, 1},
        CountdownCase{"never below zero", {kTick, kTick}, 0, 0},
        CountdownCase{"only non-head bytes keep the link silent",
                      {0x00, kTick, 0x55, 0x10, kTick, 0xFF},
                      0,
                      0},
        CountdownCase{"a dropped byte does not reload it",
                      Join({{0x22, 0, 0, 0, 0, 0, 0, 0x00}, {kTick, kTick, kTick}, {0x00}}), 2, 0},
        CountdownCase{"frames that never pass their checksum keep the link alive",
                      {0x22, kTick, kTick, kTick, kTick, 0x00, kTick, kTick, kTick, kTick, 0x00,
                       kTick, kTick, kTick, kTick, 0x00},
                      5,
                      4}),
    CaseName());

// Random line noise mixed with valid replies: the assembler never leaves its ranges, acts only
// on frames that pass their checksum, and never misses a valid reply that follows five silent
// ticks.
TEST(ReplyAssemblerRandom, NoiseNeverBreaksTheInvariants) {
    // The fixed seed makes a failure repeatable. mt19937 yields the same numbers with every
    // standard library, which the standard distributions do not promise, so the values are drawn
    // with the remainder operator.
    std::mt19937 rng(20261216);
    const std::vector<std::vector<int>> replies = {
        kChannels1And32, kAllPulledIn, {0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67}};

    for (int round = 0; round < 200; ++round) {
        Link link;
        int mustBeActedOn = 0;
        for (int step = 0; step < 400; ++step) {
            // Out of ten steps on average, five send one random byte, two a tick, two a head-heavy
            // triple and one a valid reply after silence.
            const int choice = static_cast<int>(rng() % 10);
            if (choice < 5) {
                link.Feed({static_cast<int>(rng() % 256)});
            } else if (choice < 7) {
                link.Feed({kTick});
            } else if (choice < 9) {
                // A sequence full of head bytes, the worst case for resynchronising.
                link.Feed({0x22, static_cast<int>(rng() % 256), 0x22});
            } else {
                // A valid reply after silence must be acted on.
                link.Feed(kFiveTicks);
                const int before = link.target.framesActedOn;
                link.Feed(replies[rng() % replies.size()]);
                // Exactly one more: after the silence the reply must start at index 0 and use up
                // its eight bytes, whatever partial frame the noise had left.
                EXPECT_EQ(link.target.framesActedOn, before + 1) << "round " << round;
                ++mustBeActedOn;
            }
            // The index is the place of the next byte in an eight-byte frame, so it must go back
            // to 0 after the eighth and 8 is never seen between events.
            ASSERT_LE(link.state.m_rxIndex, 7) << "round " << round;
            ASSERT_LE(link.state.m_linkCountdown, LINK_COUNTDOWN_TICKS) << "round " << round;
        }
        // Not an equality, since random bytes can happen to form a valid frame too.
        EXPECT_GE(link.target.framesActedOn, mustBeActedOn);
    }
}

}  // namespace
