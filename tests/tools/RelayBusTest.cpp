// The simulated boards answer as the bus protocol says.
#include <gtest/gtest.h>

#include "tools/board/RelayBus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits data into four bytes, high byte first: Request(1, 0x12, 32) is 55 01 12 00 00 00 20 and
// the checksum 88.
Bytes Request(std::uint8_t address, std::uint8_t command, std::uint32_t data) {
    RelayFrame f;
    FillRequest(f, address, command, static_cast<std::uint8_t>(data >> 24),
                static_cast<std::uint8_t>(data >> 16), static_cast<std::uint8_t>(data >> 8),
                static_cast<std::uint8_t>(data));
    return Bytes(f.begin(), f.end());
}

Bytes Feed(RelayBus& bus, const Bytes& in) { return bus.Feed(in.data(), in.size()); }

TEST(RelayBus, AnswersEachRequestAsTheBoardDoes) {
    // The steps share one bus and must stay in order: relay states and the address written near
    // the end carry over. Channel n is bit n - 1 of the 32-bit bitmap, sent high byte first, so
    // channel 32 alone would be 80 00 00 00. A checksum is the low byte of the sum of the seven
    // bytes before it: the "all on" request gives 55 + 01 + 13 + 4 * FF = 465 in hex, sent as 65.
    struct Step {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // clang-format off
    const Step steps[] = {
        {"status poll", {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}, {0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33}},
        {"channel 1 on", {0x55, 0x01, 0x12, 0, 0, 0, 0x01, 0x69}, {0x22, 0x01, 0x12, 0, 0, 0, 0x01, 0x36}},
        {"channel 32 on", Request(1, 0x12, 32), {0x22, 0x01, 0x12, 0x80, 0, 0, 0x01, 0xB6}},
        {"poll shows both", Request(1, 0x10, 0), {0x22, 0x01, 0x10, 0x80, 0, 0, 0x01, 0xB4}},
        {"channel 32 off", {0x55, 0x01, 0x11, 0, 0, 0, 0x20, 0x87}, {0x22, 0x01, 0x11, 0, 0, 0, 0x01, 0x35}},
        {"all on", {0x55, 0x01, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x65}, {0x22, 0x01, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x32}},
        {"poll, all on", Request(1, 0x10, 0), {0x22, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F}},
        {"all off", {0x55, 0x01, 0x13, 0, 0, 0, 0, 0x69}, {0x22, 0x01, 0x13, 0, 0, 0, 0, 0x36}},
        {"another address", Request(2, 0x10, 0), {}},
        {"bad checksum", {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x65}, {}},
        {"unknown command", Request(1, 0x20, 0), {}},
        {"channel 0", Request(1, 0x12, 0), {}},
        {"channel 33", Request(1, 0x12, 33), {}},
        {"a reply frame", {0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33}, {}},
        {"read address", {0x55, 0xF5, 0x40, 0, 0, 0, 0, 0x8A}, {0x22, 0x01, 0x40, 0, 0, 0, 0, 0x63}},
        {"0x40 not to 0xF5", Request(1, 0x40, 0), {}},
        {"write address 5", Request(0xF5, 0x41, 5), {0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67}},
        {"old address silent", Request(1, 0x10, 0), {}},
        {"new address answers", Request(5, 0x10, 0), {0x22, 0x05, 0x10, 0, 0, 0, 0, 0x37}},
    };
    // clang-format on
    RelayBus bus;
    for (const Step& s : steps) EXPECT_EQ(Feed(bus, s.request), s.reply) << s.what;
    // Every whole request counts as heard, answered or not; the bad checksum and the reply do not.
    EXPECT_EQ(bus.RequestsHeard(), std::size(steps) - 2);
}

TEST(RelayBus, FindsFramesInNoiseAndSplitDeliveries) {
    RelayBus bus;
    Bytes line = {0x00, 0x13, 0x55, 0x55, 0x01};  // noise, then a head that starts no frame
    const Bytes poll = Request(1, 0x10, 0);
    // The stray 55s each begin a false frame. From the first, 55 55 01 55 01 10 00 sums to 111 in
    // hex, low byte 11, but the eighth byte is 00; the second fails too. The bus must not throw
    // away all eight bytes then, because the real request starts inside them.
    line.insert(line.end(), poll.begin(), poll.end());
    Bytes replies;
    for (std::uint8_t b : line) {  // one byte at a time, as a line delivers them
        const Bytes out = bus.Feed(&b, 1);
        replies.insert(replies.end(), out.begin(), out.end());
    }
    EXPECT_EQ(replies, (Bytes{0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33}));

    // A half frame forgotten after a silence does not swallow the next request.
    const Bytes half(poll.begin(), poll.begin() + 4);
    Feed(bus, half);
    bus.ResetFrame();
    EXPECT_EQ(Feed(bus, poll).size(), 8u);
}

TEST(RelayBus, SeveralBoardsAnswerTheirOwnAddressAndAllAnswerTheConfigAddress) {
    RelayBus bus({1, 2});
    EXPECT_EQ(Feed(bus, Request(2, 0x12, 3)), (Bytes{0x22, 0x02, 0x12, 0, 0, 0, 0x04, 0x3A}));
    // Bitmap takes the board's place in the list, not its address. Channel 3 sets bit 2, value 4,
    // and only on the board addressed.
    EXPECT_EQ(bus.Bitmap(0), 0u);
    EXPECT_EQ(bus.Bitmap(1), 4u);
    EXPECT_EQ(Feed(bus, Request(0xF5, 0x40, 0)),
              (Bytes{0x22, 0x01, 0x40, 0, 0, 0, 0, 0x63, 0x22, 0x02, 0x40, 0, 0, 0, 0, 0x64}));
}

TEST(RelayBus, FaultsSpoilTheReplies) {
    const Bytes clean = {0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33};
    const Bytes poll = Request(1, 0x10, 0);

    BusFaults silent;
    silent.silent = true;
    RelayBus quiet({1}, silent);
    EXPECT_TRUE(Feed(quiet, poll).empty());
    EXPECT_EQ(Feed(quiet, Request(1, 0x12, 1)), Bytes{});
    // A new bus, with its relays off whatever the silent one did with the command, so the plain
    // poll reply is expected.
    quiet = RelayBus({1});
    EXPECT_EQ(Feed(quiet, poll), clean);

    BusFaults drop;
    drop.dropRate = 1;
    RelayBus dropping({1}, drop);
    EXPECT_TRUE(Feed(dropping, poll).empty());

    BusFaults corrupt;
    corrupt.corruptRate = 1;
    RelayBus corrupting({1}, corrupt);
    const Bytes spoilt = Feed(corrupting, poll);
    ASSERT_EQ(spoilt.size(), 8u);
    // At rate 1 every byte must differ, so corrupting a byte may never give back its old value.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NE(spoilt[i], clean[i]) << i;

    BusFaults half;
    half.dropRate = 0.5;
    // A fixed seed makes the run repeatable. 100 polls are 800 reply bytes, of which about 400
    // should get through; the bounds below leave wide room around that.
    half.seed = 7;
    RelayBus some({1}, half);
    std::size_t total = 0;
    for (int i = 0; i < 100; ++i) total += Feed(some, poll).size();
    EXPECT_GT(total, 200u);
    EXPECT_LT(total, 600u);

    EXPECT_EQ(RelayBus().Noise(100).size(), 100u);
}

TEST(RelayBus, BoardsAtOneAddressCollideOnlyWhenAsked) {
    BusFaults collide;
    collide.collide = true;
    // Mixing shows only where the replies differ, which the second board's relays see to. Channel
    // 1 off leaves it at FF FF FF FE, with checksum 22 + 09 + 11 + 3FB = 437 in hex, sent as 37,
    // while the first board sends 3C. Replies to 0x40 carry no relay states, so there the mixed
    // bytes are equal pairs.
    RelayBus bus({1, 9, 9}, collide);
    EXPECT_EQ(bus.Bitmap(1), 0u);
    EXPECT_EQ(bus.Bitmap(2), 0xFFFFFFFFu);  // the second board at 9 differs
    // 22 09 10 00 00 00 00 3B and 22 09 10 FF FF FF FF 37, one byte of each in turn.
    EXPECT_EQ(Feed(bus, Request(9, 0x10, 0)),
              (Bytes{0x22, 0x22, 0x09, 0x09, 0x10, 0x10, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                     0xFF, 0x3B, 0x37}));
    EXPECT_EQ(Feed(bus, Request(1, 0x10, 0)), (Bytes{0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33}));
    // Both boards at 9 take the command.
    EXPECT_EQ(Feed(bus, Request(9, 0x11, 1)),
              (Bytes{0x22, 0x22, 0x09, 0x09, 0x11, 0x11, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                     0xFE, 0x3C, 0x37}));
    // The config address: every board answers; the two at 9 at once, after the one at 1.
    EXPECT_EQ(Feed(bus, Request(0xF5, 0x40, 0)),
              (Bytes{0x22, 0x01, 0x40, 0, 0, 0, 0, 0x63, 0x22, 0x22, 0x09, 0x09,
                     0x40, 0x40, 0,    0, 0, 0, 0, 0,    0,    0,    0x6B, 0x6B}));

    // Without collide the second board starts with its relays off like the first, and the two
    // frames follow each other whole.
    RelayBus inTurn({9, 9});
    EXPECT_EQ(Feed(inTurn, Request(9, 0x10, 0)),
              (Bytes{0x22, 0x09, 0x10, 0, 0, 0, 0, 0x3B, 0x22, 0x09, 0x10, 0, 0, 0, 0, 0x3B}));
}

TEST(RelayBus, ACollisionHidesEveryFrameFromAListener) {
    BusFaults collide;
    collide.collide = true;
    for (int address = 0; address < 256; ++address) {
        if (address == CONFIG_ADDRESS) continue;
        const auto a = static_cast<std::uint8_t>(address);
        RelayBus bus({a, a}, collide);
        const Bytes mixed = Feed(bus, Request(a, 0x10, 0));
        ASSERT_EQ(mixed.size(), 16u);
        // Wherever a listener starts a frame, its checksum fails.
        for (std::size_t start = 0; start + 8 <= mixed.size(); ++start) {
            // Address 1 gives 22 22 01 01 10 10 00 FF 00 FF and so on. From the first 22 the sum
            // is 66 against FF; from the second it is 143, low byte 43, against 00. Address 0x22
            // puts two more heads in the mix, so every start is tried.
            if (mixed[start] != REPLY_HEAD) continue;
            RelayFrame frame;
            std::copy(mixed.begin() + static_cast<std::ptrdiff_t>(start),
                      mixed.begin() + static_cast<std::ptrdiff_t>(start) + 8, frame.begin());
            EXPECT_FALSE(ChecksumMatches(frame)) << address << " at " << start;
        }
    }
}

}  // namespace
