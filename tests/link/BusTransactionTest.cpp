/*
 * Checks how a bus transaction sends a request, waits, retries and names its result, with both the
 * line and the time faked. The table tests give FakeBusLine a scripted answer per attempt, let
 * BusDriver run a BusTransaction to its end, and compare outcome, attempts, reply and elapsed fake
 * time. Other tests step BusTransaction by hand through Begin, Sent, Feed and Poll, check the
 * words of DescribeFailure, or try ReplyMatchesRequest on single frames. Frames are eight bytes:
 * head, address, command, four data bytes, and a checksum that is the low byte of the sum of the
 * seven before it.
 */
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <chrono>
#include <vector>

#include "link/BusTransaction.h"
#include "link/BusVocabulary.h"
#include "tests/link/BusDriver.h"
#include "tests/link/FakeBusLine.h"

using namespace std::chrono_literals;
using Bytes = FakeBusLine::Bytes;
using Arrival = FakeBusLine::Arrival;

namespace {

// Builds the request a case sends. The bitmap counts only for CMD_SET_ALL and d4 only for the
// other commands, so an argument given to the wrong kind of command is silently dropped.
RelayFrame Request(std::uint8_t address, std::uint8_t command, std::uint8_t d4 = 0,
                   std::uint32_t bitmap = 0) {
    RelayFrame f;
    // The bitmap goes out high byte first: 0xFFFF0000 fills the data bytes with FF FF 00 00, so
    // channels 17 to 32 sit in the first two.
    if (command == CMD_SET_ALL)
        FillRequest(f, address, command, bitmap >> 24, bitmap >> 16, bitmap >> 8, bitmap);
    else
        FillRequest(f, address, command, 0, 0, 0, d4);
    return f;
}

// Builds a reply with a correct checksum. For an address reply the board's own address goes in the
// address byte and the bitmap is 0.
Bytes Reply(std::uint8_t address, std::uint8_t command, std::uint32_t bitmap) {
    RelayFrame f;
    FillBitmapFrame(f, REPLY_HEAD, address, command, bitmap);
    return Bytes(f.begin(), f.end());
}

// Takes its argument by value, so kGood itself stays intact when a case spoils a copy of it.
Bytes WithBadChecksum(Bytes b) {
    // One more than the right sum can't be right: B4 becomes B5. The cast lets FF wrap to 00,
    // which is still wrong.
    b.back() = static_cast<std::uint8_t>(b.back() + 1);
    return b;
}

// The same answer to each of the three attempts.
std::vector<std::vector<Arrival>> Thrice(const std::vector<Arrival>& answer) {
    return {answer, answer, answer};
}

const RelayFrame kPoll1 = Request(1, CMD_QUERY_STATUS);
// The channel number, counted from 1, travels in the last data byte.
const RelayFrame kOn5 = Request(1, CMD_CHANNEL_ON, 5);
const RelayFrame kReadAddress = Request(CONFIG_ADDRESS, CMD_READ_ADDRESS);
// The new address travels in d4; the frame itself goes to CONFIG_ADDRESS, not to the board's
// present address.
const RelayFrame kWriteAddress7 = Request(CONFIG_ADDRESS, CMD_WRITE_ADDRESS, 7);
// Channel n is bit n - 1, so channel 5 is 0x10.
constexpr RelayBitmap kBit5 = 1u << 4;

struct Case {
    const char* what;
    RelayFrame request;
    // Left as {}, any state or address in a matching reply is accepted. Otherwise a matching reply
    // with the wrong content ends in Mismatch once the retries are used up.
    BusExpect expect;
    // What the board sends in answer to each attempt; attempts beyond the list get silence.
    std::vector<std::vector<Arrival>> answers;
    BusOutcome outcome;
    // Counts requests sent, the first one included, so two retries give at most 3.
    int attempts;
    // Signed and 64 bits wide, so that a bitmap with the top bit set, such as 0x80000001, stays
    // positive and can't be taken for the -1 that means no reply.
    std::int64_t bitmapOrAddress = -1;  // what the last matching reply reports; -1: no reply
};

class BusTransactionCases : public ::testing::TestWithParam<Case> {};

TEST_P(BusTransactionCases, DriverRunsItToItsEnd) {
    const Case& c = GetParam();
    // The responder runs inside Send, once per request, so the comparison in it proves that a
    // retry repeats the same frame.
    FakeBusLine line([&](const RelayFrame& request, int n) {
        EXPECT_EQ(request, c.request);
        // Returns a copy of the answer. The fake moves the bytes out of what it gets, and the case
        // must keep its own.
        return n < static_cast<int>(c.answers.size()) ? c.answers[n] : std::vector<Arrival>{};
    });
    // All times in the table are laid out for this timeout: an arrival at 200ms or later misses
    // its own attempt.
    BusDriver driver(line, {.timeout = 200ms, .retries = 2});
    BusTransaction t;
    EXPECT_EQ(driver.Run(t, c.request, c.expect), c.outcome);
    EXPECT_EQ(t.Outcome(), c.outcome);
    EXPECT_EQ(t.Attempts(), c.attempts);
    EXPECT_EQ(line.requests, c.attempts);
    EXPECT_EQ(line.discards, c.attempts) << "stale input is dropped before every attempt";
    // Has to be an ASSERT: the bitmap and address below mean something only when the case and the
    // transaction agree that there is a reply.
    ASSERT_EQ(t.HasReply(), c.bitmapOrAddress >= 0);
    if (t.HasReply()) {
        // The two address commands are 0x40 and 0x41, above the status and channel commands, so
        // one comparison tells which accessor holds the result.
        const bool address = c.request[kFrameCommand] >= CMD_READ_ADDRESS;
        EXPECT_EQ(address ? t.ReplyAddress() : t.Bitmap(), c.bitmapOrAddress);
    }
    // Wrong bytes must not shorten an attempt, because the right reply may still follow them.
    // Three garbled attempts therefore take the full 600ms, just as three silent ones do.
    if (c.outcome == BusOutcome::Silent || c.outcome == BusOutcome::Garbled) {
        EXPECT_EQ(line.Now() - line.Start(), c.attempts * 200ms) << "each attempt waits its time";
    }
    // Limited to one attempt, since a success on a retry has already spent at least one full
    // timeout.
    if (c.outcome == BusOutcome::Ok && c.attempts == 1) {
        EXPECT_LT(line.Now() - line.Start(), 200ms) << "a good reply ends the wait at once";
    }
}

// Channels 1 and 32 on, as 22 01 10 80 00 00 01 B4. The byte-by-byte case spells out these same
// bytes in four pieces.
const Bytes kGood = Reply(1, CMD_QUERY_STATUS, 0x80000001);

// Each outer list entry is one attempt, and each pair in it is a delay from that attempt's send
// with its bytes. In the late-reply case the bytes come at 250ms: the first attempt ends at 200ms,
// the discard finds nothing yet, and they reach the second attempt 50ms after its send. In the
// first Mismatch case the third reply reports 3 where the earlier ones report 1, which shows that
// the last matching reply is the one kept.
INSTANTIATE_TEST_SUITE_P(
    Table, BusTransactionCases,
    ::testing::Values(
        Case{"good reply", kPoll1, {}, {{{10ms, kGood}}}, BusOutcome::Ok, 1, 0x80000001},
        Case{"reply byte by byte",
             kPoll1,
             {},
             {{{1ms, {0x22}}, {2ms, {0x01, 0x10}}, {3ms, {0x80, 0x00, 0x00}}, {4ms, {0x01, 0xB4}}}},
             BusOutcome::Ok,
             1,
             0x80000001},
        Case{"noise before the reply",
             kPoll1,
             {},
             {{{1ms, {0x00, 0x13, 0xFF, 0x55}}, {9ms, kGood}}},
             BusOutcome::Ok,
             1,
             0x80000001},
        Case{"0x22 inside the frame is data",
             kPoll1,
             {},
             {{{5ms, Reply(1, CMD_QUERY_STATUS, 0x00000022)}}},
             BusOutcome::Ok,
             1,
             0x22},
        Case{"reply from another address only",
             kPoll1,
             {},
             {{{5ms, Reply(2, CMD_QUERY_STATUS, 0)}},
              {{5ms, Reply(2, CMD_QUERY_STATUS, 0)}},
              {{5ms, Reply(2, CMD_QUERY_STATUS, 0)}}},
             BusOutcome::Garbled,
             3},
        Case{"another address, then the addressed board",
             kPoll1,
             {},
             {{{5ms, Reply(2, CMD_QUERY_STATUS, 0xFF)}, {20ms, Reply(1, CMD_QUERY_STATUS, 7)}}},
             BusOutcome::Ok,
             1,
             7},
        Case{"bad checksum every time",
             kPoll1,
             {},
             {{{5ms, WithBadChecksum(kGood)}},
              {{5ms, WithBadChecksum(kGood)}},
              {{5ms, WithBadChecksum(kGood)}}},
             BusOutcome::Garbled,
             3},
        Case{"bad checksum, then good on retry",
             kPoll1,
             {},
             {{{5ms, WithBadChecksum(kGood)}}, {{5ms, kGood}}},
             BusOutcome::Ok,
             2,
             0x80000001},
        Case{"half a frame is not joined to the next attempt's reply",
             kPoll1,
             {},
             {{{5ms, {0x22, 0x01, 0x10}}}, {{5ms, kGood}}},
             BusOutcome::Ok,
             2,
             0x80000001},
        Case{"reply kind the panel ignores",
             kPoll1,
             {},
             {{{5ms, Reply(1, 0x30, 0)}}, {{5ms, Reply(1, 0x41, 0)}}, {{5ms, Reply(1, 0x30, 0)}}},
             BusOutcome::Garbled,
             3},
        Case{"silence", kPoll1, {}, {}, BusOutcome::Silent, 3},
        Case{"a reply after the deadline answers the retry",
             kPoll1,
             {},
             {{{250ms, kGood}}},
             BusOutcome::Ok,
             2,
             0x80000001},
        Case{"silent once, then answers",
             kPoll1,
             {},
             {{}, {{15ms, kGood}}},
             BusOutcome::Ok,
             2,
             0x80000001},
        Case{"channel on confirmed",
             kOn5,
             BusExpect::Channels(kBit5, kBit5),
             {{{10ms, Reply(1, CMD_CHANNEL_ON, kBit5 | 1)}}},
             BusOutcome::Ok,
             1,
             kBit5 | 1},
        Case{"board reports another state every time",
             kOn5,
             BusExpect::Channels(kBit5, kBit5),
             {{{10ms, Reply(1, CMD_CHANNEL_ON, 1)}},
              {{10ms, Reply(1, CMD_CHANNEL_ON, 1)}},
              {{10ms, Reply(1, CMD_CHANNEL_ON, 3)}}},
             BusOutcome::Mismatch,
             3,
             3},
        Case{"another state, then the asked one",
             kOn5,
             BusExpect::Channels(kBit5, kBit5),
             {{{10ms, Reply(1, CMD_CHANNEL_ON, 0)}}, {{10ms, Reply(1, CMD_CHANNEL_ON, kBit5)}}},
             BusOutcome::Ok,
             2,
             kBit5},
        Case{"channels outside the mask do not matter",
             Request(1, CMD_SET_ALL, 0, 0xFFFF0000),
             BusExpect::Channels(0xFFFF0000, 0xFFFF0000),
             {{{10ms, Reply(1, CMD_SET_ALL, 0xFFFF00F0)}}},
             BusOutcome::Ok,
             1,
             0xFFFF00F0},
        Case{"read address",
             kReadAddress,
             {},
             {{{10ms, Reply(5, CMD_READ_ADDRESS, 0)}}},
             BusOutcome::Ok,
             1,
             5},
        Case{"a status reply does not answer an address request",
             kReadAddress,
             {},
             Thrice({{10ms, Reply(CONFIG_ADDRESS, CMD_QUERY_STATUS, 0)}}),
             BusOutcome::Garbled,
             3},
        Case{"two boards answer at once",
             kReadAddress,
             {},
             // Address replies of boards 5 and 9, byte for byte in turn.
             Thrice({{10ms,
                      {0x22, 0x22, 0x05, 0x09, 0x40, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x67, 0x6B}}}),
             BusOutcome::Garbled,
             3},
        Case{"write address confirmed",
             kWriteAddress7,
             BusExpect::Address(7),
             {{{10ms, Reply(7, CMD_READ_ADDRESS, 0)}}},
             BusOutcome::Ok,
             1,
             7},
        Case{"write address, board reports another",
             kWriteAddress7,
             BusExpect::Address(7),
             {{{10ms, Reply(3, CMD_READ_ADDRESS, 0)}},
              {{10ms, Reply(3, CMD_READ_ADDRESS, 0)}},
              {{10ms, Reply(3, CMD_READ_ADDRESS, 0)}}},
             BusOutcome::Mismatch,
             3,
             3}),
    CaseName{});

// Zero retries still means one attempt. With 5 retries there are 6 attempts, 48 bytes sent and
// 300ms gone.
TEST(BusTransaction, RetriesAreCountedAsAsked) {
    for (int retries : {0, 1, 5}) {
        // Without a responder the fake stays silent and does not count requests, so the test
        // counts the bytes sent instead.
        FakeBusLine line;
        BusDriver driver(line, {.timeout = 50ms, .retries = retries});
        BusTransaction t;
        EXPECT_EQ(driver.Run(t, kPoll1), BusOutcome::Silent);
        EXPECT_EQ(t.Attempts(), retries + 1);
        EXPECT_EQ(line.sent.size(), 8u * (retries + 1));
        EXPECT_EQ(line.Now() - line.Start(), (retries + 1) * 50ms);
    }
}

// Neither ending may be retried, although both drivers would have time left. The same transaction
// object is used for both runs, so a finished one must also be able to start over.
TEST(BusTransaction, LineGoneOrInterruptedEndsAtOnce) {
    FakeBusLine gone;
    gone.GoAway();
    BusDriver a(gone);
    BusTransaction t;
    EXPECT_EQ(a.Run(t, kPoll1), BusOutcome::Gone);
    EXPECT_EQ(t.Outcome(), BusOutcome::Gone);
    EXPECT_TRUE(t.Finished());

    FakeBusLine stopped;
    // The first wait already reports Interrupted. The request has gone out by then, hence one
    // attempt below.
    stopped.interruptAtWait = 1;
    BusDriver b(stopped);
    EXPECT_EQ(b.Run(t, kPoll1), BusOutcome::Interrupted);
    EXPECT_EQ(t.Attempts(), 1);
    EXPECT_EQ(stopped.Now(), stopped.Start()) << "no waiting out the deadline";
}

// The non-blocking core as a program with its own tick drives it: nothing is sent unless it
// asks, bytes outside an attempt count for nothing, and the deadline is exact.
TEST(BusTransaction, CoreDrivenByTicks) {
    // An arbitrary start. The transaction learns the time only from the calls made on it, so no
    // real clock is involved.
    const BusClock::time_point t0{std::chrono::hours(2)};
    BusTransaction t;
    EXPECT_FALSE(t.SendDue());
    t.Begin(kOn5, BusExpect::Channels(kBit5, kBit5), {.timeout = 100ms, .retries = 1});
    ASSERT_TRUE(t.SendDue());
    EXPECT_EQ(t.Request(), kOn5);
    const Bytes confirming = Reply(1, CMD_CHANNEL_ON, kBit5);
    t.Feed(confirming, t0);  // before the request went out: stale
    // The confirming reply fed just above would have ended the transaction had it counted. Pending
    // shows that it was ignored.
    EXPECT_EQ(t.Poll(t0), BusOutcome::Pending);
    EXPECT_TRUE(t.SendDue());

    // Sent starts the attempt: the deadline is taken from the time given here, not from Begin.
    t.Sent(t0);
    EXPECT_FALSE(t.SendDue());
    EXPECT_EQ(t.Deadline(), t0 + 100ms);
    // One millisecond before the deadline the attempt is still open; the Feed below, exactly on
    // it, is not in time.
    EXPECT_EQ(t.Poll(t0 + 99ms), BusOutcome::Pending);
    t.Feed(confirming, t0 + 100ms);  // at the deadline: too late, ends the attempt
    EXPECT_TRUE(t.SendDue()) << "one retry left";
    // Between attempts no deadline runs. The transaction waits for the caller to send, however
    // long that takes.
    EXPECT_EQ(t.Poll(t0 + 150ms), BusOutcome::Pending);

    // Sending later than it became due moves the whole attempt: its deadline is now t0 + 300ms.
    t.Sent(t0 + 200ms);
    // Half a frame must be held until the rest comes. The second half follows 5ms later and
    // completes it.
    t.Feed(Bytes(confirming.begin(), confirming.begin() + 4), t0 + 210ms);
    EXPECT_EQ(t.Poll(t0 + 211ms), BusOutcome::Pending);
    t.Feed(Bytes(confirming.begin() + 4, confirming.end()), t0 + 215ms);
    EXPECT_EQ(t.Poll(t0 + 215ms), BusOutcome::Ok);
    EXPECT_EQ(t.Attempts(), 2);
    // Measured from the send of the attempt that succeeded to the bytes that completed the reply:
    // 215ms - 200ms, with the first attempt left out.
    EXPECT_EQ(t.ReplyTime(), 15ms);
    EXPECT_EQ(t.Bitmap(), kBit5);
    EXPECT_TRUE(t.Trailing().empty());

    // What came after the reply in the same bytes is kept apart.
    t.Begin(kReadAddress, {}, {.timeout = 100ms, .retries = 0});
    t.Sent(t0 + 500ms);
    // A whole address reply from board 5, then the first three bytes of one from board 9. Parsing
    // has to stop after the eighth byte for the rest to remain in Trailing.
    const Bytes two = {0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67, 0x22, 0x09, 0x40};
    t.Feed(two, t0 + 510ms);
    EXPECT_EQ(t.Poll(t0 + 510ms), BusOutcome::Ok);
    EXPECT_EQ(t.ReplyAddress(), 5);
    EXPECT_EQ(t.Trailing(), (Bytes{0x22, 0x09, 0x40}));

    // Begun again, the old reply is gone.
    t.Begin(kPoll1, {}, {.timeout = 100ms, .retries = 0});
    EXPECT_FALSE(t.HasReply());
    t.Sent(t0 + 1s);
    t.Feed({0x13}, t0 + 1s + 5ms);
    // One stray byte is enough to make the outcome Garbled instead of Silent. With no retries the
    // first deadline is also the end.
    EXPECT_EQ(t.Poll(t0 + 1s + 100ms), BusOutcome::Garbled);
    EXPECT_EQ(t.Received(), Bytes{0x13});
    EXPECT_FALSE(t.SendDue());
}

// The words for a failed transaction name the likeliest cause.
struct FailureCase {
    const char* what;
    RelayFrame request;
    std::vector<Arrival> answer;  // to every attempt
    // The address of a valid reply of a fitting kind that came from a board not asked, or -1 when
    // there was none.
    int otherAddress;
    const char* words;
};

class FailureWords : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureWords, NameTheCause) {
    const FailureCase& c = GetParam();
    // Ignores the attempt number and returns a copy, so both attempts get the same bytes.
    FakeBusLine line([&](const RelayFrame&, int) { return c.answer; });
    // These options show up in the expected words: one retry gives "2 attempts", and the timeout
    // gives "100 ms each".
    BusDriver driver(line, {.timeout = 100ms, .retries = 1});
    BusTransaction t;
    // Channel 5 must be on for kOn5. For the polls the expectation never decides anything, because
    // none of their answers is a matching reply.
    driver.Run(t, c.request, BusExpect::Channels(kBit5, c.request == kOn5 ? kBit5 : 0));
    EXPECT_EQ(t.OtherAddress(), c.otherAddress);
    EXPECT_EQ(DescribeFailure(t), c.words);
}

// The bytes after "received" are those of one attempt: 13 22 arrives in both, yet is listed once.
// Another address is named only if its frame has a good checksum and a kind that fits the request;
// with 35 in place of 34 at the end, the reply of board 2 is mere noise.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureWords,
    ::testing::Values(
        FailureCase{"silence",
                    kPoll1,
                    {},
                    -1,
                    "no reply from the board at address 1 (2 attempts, 100 ms each)"},
        FailureCase{"noise",
                    kPoll1,
                    {{5ms, {0x13, 0x22}}},
                    -1,
                    "no valid reply in 2 attempts (received 13 22); two or more boards may share "
                    "the address, or the line is noisy"},
        FailureCase{"a board at another address answers",
                    kPoll1,
                    {{5ms, Reply(2, CMD_QUERY_STATUS, 0)}},
                    2,
                    "no reply from the board at address 1 in 2 attempts; a reply came from "
                    "address 2 (received 22 02 10 00 00 00 00 34): is that board set to the "
                    "address asked?"},
        FailureCase{"another address answers a command",
                    kOn5,
                    {{5ms, {0x00}}, {6ms, Reply(9, CMD_CHANNEL_ON, kBit5)}},
                    9,
                    "no reply from the board at address 1 in 2 attempts; a reply came from "
                    "address 9 (received 00 22 09 12 00 00 00 10 4d): is that board set to the "
                    "address asked?"},
        FailureCase{"a bad checksum from another address is noise",
                    kPoll1,
                    {{5ms, WithBadChecksum(Reply(2, CMD_QUERY_STATUS, 0))}},
                    -1,
                    "no valid reply in 2 attempts (received 22 02 10 00 00 00 00 35); two or "
                    "more boards may share the address, or the line is noisy"},
        FailureCase{"an address reply to a poll is no board at another address",
                    kPoll1,
                    {{5ms, Reply(2, CMD_READ_ADDRESS, 0)}},
                    -1,
                    "no valid reply in 2 attempts (received 22 02 40 00 00 00 00 64); two or "
                    "more boards may share the address, or the line is noisy"},
        FailureCase{"the board reports another state",
                    kOn5,
                    {{5ms, Reply(1, CMD_CHANNEL_ON, 0)}},
                    -1,
                    "not confirmed after 2 attempts; the board reports on none (0x00000000)"}),
    CaseName{});

// Tries the matching rule on single frames, apart from timing and retries.
TEST(BusTransaction, MatchingRules) {
    EXPECT_TRUE(ReplyMatchesRequest(kPoll1, RelayFrame{0x22, 0x01, 0x10, 0x80, 0, 0, 0x01, 0xB4}));
    // A status reply need not repeat the command of the request: 0x2F is accepted here, while the
    // table above has 0x30 refused.
    EXPECT_TRUE(ReplyMatchesRequest(kPoll1, RelayFrame{0x22, 0x01, 0x2F, 0, 0, 0, 0, 0x52}));
    EXPECT_FALSE(ReplyMatchesRequest(kPoll1, RelayFrame{0x22, 0x01, 0x10, 0x80, 0, 0, 0x01, 0xB5}));
    // These are the bytes of the poll itself, with a correct sum. Only the head tells them from a
    // reply, so a request echoed on the line does not answer itself.
    EXPECT_FALSE(ReplyMatchesRequest(kPoll1, RelayFrame{0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}));
    // An address reply matches from any board, here 5 where 7 was written. Whether the address is
    // the wanted one is left to BusExpect, which makes the difference between Garbled and
    // Mismatch.
    EXPECT_TRUE(
        ReplyMatchesRequest(kWriteAddress7, RelayFrame{0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67}));
    // The reply is valid and from the right address, so it is the request's command, 0x20, that
    // rules it out.
    EXPECT_FALSE(
        ReplyMatchesRequest(Request(1, 0x20), RelayFrame{0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33}));
}

}  // namespace
