/*
 * Feeds raw bus bytes to the sniffer and checks how it cuts them into eight-byte frames and stray
 * bytes. Bytes go in through Feed() with their arrival time, Flush() releases what is still held
 * as a possible start of a frame, and Take() hands over the items found. A second group of checks
 * covers the sentence printed for a frame.
 */
#include <gtest/gtest.h>

#include "ctl/BusSniffer.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An arbitrary start well away from zero. Items are reported relative to it, so an expected time
// is simply an offset.
const BusClock::time_point kT0{std::chrono::hours(1)};

// An item in printable form, so that expectations can be written as text.
struct Seen {
    std::string kind;
    std::string hex;
    bool ok;
    BusClock::duration at;
};

// Hex digits come out in lower case, and `at` becomes the offset from kT0.
std::vector<Seen> Items(BusSniffer& s) {
    std::vector<Seen> seen;
    for (const SniffedItem& i : s.Take())
        seen.push_back({i.kind == SniffedItem::Kind::Frame ? "frame" : "stray", HexBytes(i.bytes),
                        i.checksumOk, i.at - kT0});
    return seen;
}

TEST(BusSniffer, RecordedStreamWithJunkBetweenFrames) {
    const Bytes stream = {
        0x00, 0x13,                                      // junk
        0x55, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66,  // poll to 1
        0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4,  // its reply
        0x55, 0xFF,                                      // junk that starts like a request
        0x55, 0x01, 0x12, 0x00, 0x00, 0x00, 0x01, 0x69,  // channel 1 on
        0x22, 0x01, 0x12, 0x00, 0x00, 0x00, 0x01, 0x37,  // its reply, checksum wrong
        0x7E,                                            // junk
        0x22, 0x05, 0x40, 0x00, 0x00, 0x00, 0x00, 0x67,  // address reply
        0x55, 0x01, 0x10,                                // cut short
    };
    BusSniffer s;
    // Byte by byte, each at its own millisecond.
    for (std::size_t i = 0; i < stream.size(); ++i)
        s.Feed(&stream[i], 1, kT0 + std::chrono::milliseconds(i));
    // The last three bytes, 55 01 10, could still grow into a request, so they are held back and
    // not yet reported. Flush() gives up waiting and they come out as stray.
    EXPECT_TRUE(s.Holding());
    s.Flush();
    EXPECT_FALSE(s.Holding());
    const std::vector<Seen> seen = Items(s);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[0].kind, "stray");
    EXPECT_EQ(seen[0].hex, "00 13");
    EXPECT_EQ(seen[1].hex, "55 01 10 00 00 00 00 66");
    EXPECT_TRUE(seen[1].ok);
    // Two junk bytes came first, so the request starts at index 2 and was fed at 2 ms.
    EXPECT_EQ(seen[1].at, 2ms) << "a frame has the time of its first byte";
    EXPECT_EQ(seen[2].hex, "22 01 10 80 00 00 01 b4");
    EXPECT_EQ(seen[3].kind, "stray");
    EXPECT_EQ(seen[3].hex, "55 ff");
    EXPECT_EQ(seen[4].hex, "55 01 12 00 00 00 01 69");
    EXPECT_EQ(seen[5].kind, "frame");
    // The bytes add up to 36 in hex but end in 37. The sniffer still shows them as a frame, marked
    // as failing its checksum, and does not break them up into strays.
    EXPECT_FALSE(seen[5].ok);
    EXPECT_EQ(seen[6].hex, "7e");
    EXPECT_EQ(seen[7].hex, "22 05 40 00 00 00 00 67");
    EXPECT_EQ(seen[8].kind, "stray");
    EXPECT_EQ(seen[8].hex, "55 01 10");
}

// The second half is built to mislead. Read from the first 22, the seven bytes 22 22 01 10 00 00
// 00 add up to 55, but the eighth is 22. From the next byte 22 01 10 00 00 00 22 adds up to 55 and
// the eighth is 55, so the first 22 must be given up alone and the search restarted one byte on.
TEST(BusSniffer, ChunkingDoesNotChangeWhatIsSeen) {
    Bytes stream = {0x11, 0x55, 0x01, 0x10, 0, 0, 0, 0,    0x66,
                    0x22, 0x22, 0x01, 0x10, 0, 0, 0, 0x22, 0x55};
    // None of these sizes divides the stream at frame borders throughout; 100 is longer than the
    // 18 bytes and delivers them in one call.
    for (std::size_t chunk : {1u, 3u, 7u, 100u}) {
        BusSniffer s;
        for (std::size_t i = 0; i < stream.size(); i += chunk)
            s.Feed(&stream[i], std::min(chunk, stream.size() - i), kT0);
        s.Flush();
        std::string all;
        for (const Seen& x : Items(s)) all += x.kind + "[" + x.hex + "]";
        EXPECT_EQ(all,
                  "stray[11]frame[55 01 10 00 00 00 00 66]stray[22]frame[22 01 10 00 00 00 22 55]")
            << chunk;
    }
}

// The checksum is the low byte of the sum: for the write to address 245, 55 + F5 + 41 + 07 is 192
// in hex, kept as 92. The channel or new address is read from the last data byte, so 0x20 there is
// channel 32. A kind that is not known is still described, with its number.
TEST(BusSniffer, Describes) {
    EXPECT_EQ(DescribeFrame({0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}), "request to 1: status");
    EXPECT_EQ(DescribeFrame({0x55, 0x01, 0x11, 0, 0, 0, 0x20, 0x87}),
              "request to 1: channel 32 off");
    EXPECT_EQ(DescribeFrame({0x55, 0x01, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x65}),
              "request to 1: set 0xffffffff, on 1-32");
    EXPECT_EQ(DescribeFrame({0x55, 0xF5, 0x41, 0, 0, 0, 7, 0x92}),
              "request to 245: write address 7");
    EXPECT_EQ(DescribeFrame({0x22, 0x01, 0x10, 0x80, 0, 0, 1, 0xB4}),
              "reply from 1: status, on 1,32 (0x80000001)");
    EXPECT_EQ(DescribeFrame({0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67}), "reply: address 5");
    EXPECT_EQ(DescribeFrame({0x22, 0x05, 0x30, 0, 0, 0, 0, 0x57}),
              "reply from 5: unknown kind 0x30");
}

}  // namespace
