// The scheduler over a blocking line: what goes on the wire and when, on a fake line and clock.
#include <gtest/gtest.h>

#include "link/BusRunner.h"
#include "tests/link/FakeBusLine.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kReplyAfter = 17ms;

// A board at address 1 that answers every status request with `state` as the request leaves
// it, `kReplyAfter` after it went out; `extra` bytes follow a reply in the same read.
class BusRunnerTest : public ::testing::Test {
protected:
    FakeBusLine line{[this](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        sentAt.push_back(line.Now());
        commands.push_back(request[kFrameCommand]);
        if (silent) return out;
        if (request[kFrameCommand] == CMD_CHANNEL_ON) state |= ChannelBit(request[kFrameD4]);
        if (request[kFrameCommand] == CMD_CHANNEL_OFF) state &= ~ChannelBit(request[kFrameD4]);
        RelayFrame reply;
        FillBitmapFrame(reply, REPLY_HEAD, request[kFrameAddress], request[kFrameCommand], state);
        FakeBusLine::Bytes bytes(reply.begin(), reply.end());
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        out.push_back({kReplyAfter, bytes});
        return out;
    }};
    BusRunner runner{line, {}};
    RelayBitmap state = 0;
    bool silent = false;
    FakeBusLine::Bytes extra;
    std::vector<BusClock::time_point> sentAt;
    std::vector<std::uint8_t> commands;
};

TEST_F(BusRunnerTest, RequestsLeaveAQuietGapAfterEachReplyAndKeepWhatCameWithIt) {
    extra = {0x22, 0x09};  // a second board begins to answer
    const BusRunResult first = runner.Run(BusCommand::Raw(PollRequest(1)));
    EXPECT_EQ(first.outcome, BusOutcome::Ok);
    EXPECT_EQ(first.sentAt, line.Start());
    EXPECT_EQ(first.received.size(), 10u);
    EXPECT_EQ(first.received[8], 0x22);
    const BusRunResult second = runner.Run(BusCommand::Switch(1, 4, BusCommand::Action::On));
    EXPECT_EQ(second.outcome, BusOutcome::Ok);
    EXPECT_EQ(second.bitmap, ChannelBit(4));
    ASSERT_EQ(sentAt.size(), 2u);
    EXPECT_EQ(sentAt[1] - sentAt[0], kReplyAfter + kQuietGap);
    EXPECT_EQ(line.discards, 2) << "stale input is dropped before every request";

    // A silent board: every attempt waits out its time, and the words say so.
    silent = true;
    BusCommand poll = BusCommand::Raw(PollRequest(1));
    poll.timing = BusTiming{30ms, 1};
    const BusRunResult none = runner.Run(poll);
    EXPECT_EQ(none.outcome, BusOutcome::Silent);
    EXPECT_NE(none.why.find("no reply"), std::string::npos) << none.why;
    EXPECT_EQ(sentAt.size(), 4u);
}

TEST_F(BusRunnerTest, CtrlCSendsAPulsesClosingEdgeAtOnce) {
    int resets = 0;
    runner.SetInterruptReset([&] {
        ++resets;
        line.interruptAtWait = 0;
    });
    std::string why;
    ASSERT_NE(runner.Submit(BusCommand::PulseOf(1, 7, 10min), why), 0u) << why;
    // The opening edge's reply is the first wait; the wait for the closing edge is cut.
    line.interruptAtWait = 2;
    EXPECT_EQ(runner.RunUntil([&] { return runner.Scheduler().Idle(); }), BusWait::Interrupted);
    EXPECT_EQ(runner.Scheduler().PendingClosingEdges(), 1u);
    EXPECT_EQ(runner.FinishPulses(), BusWait::Bytes);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{CMD_CHANNEL_ON, CMD_CHANNEL_OFF}));
    EXPECT_EQ(state, 0u);
    EXPECT_LT(line.Now() - line.Start(), 1s) << "the width was not waited out";
    const BusRunResult closing = runner.ResultOf(1, true);
    EXPECT_EQ(closing.outcome, BusOutcome::Ok);
}

TEST_F(BusRunnerTest, WithoutAResetAnInterruptEndsTheWaitForClosingEdges) {
    std::string why;
    ASSERT_NE(runner.Submit(BusCommand::PulseOf(1, 2, 1min), why), 0u);
    line.interruptAtWait = 2;
    EXPECT_EQ(runner.RunUntil([&] { return runner.Scheduler().Idle(); }), BusWait::Interrupted);
    EXPECT_EQ(runner.FinishPulses(), BusWait::Interrupted);
    EXPECT_EQ(commands, std::vector<std::uint8_t>{CMD_CHANNEL_ON});
}

TEST_F(BusRunnerTest, ALostLineEndsTheCommandAsGone) {
    line.GoAway();
    const BusRunResult result = runner.Run(BusCommand::Raw(PollRequest(1)));
    EXPECT_EQ(result.outcome, BusOutcome::Gone);
    EXPECT_FALSE(runner.Scheduler().LineIsUp());
    EXPECT_EQ(runner.Run(BusCommand::Raw(PollRequest(1))).outcome, BusOutcome::Pending)
        << "refused: the line is down";
}

}  // namespace
