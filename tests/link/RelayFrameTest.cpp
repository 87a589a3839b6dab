/*
 * Checks how eight-byte relay frames are built and read, against frames written out in full. One
 * table runs FillRequest and compares the whole result; the other hands finished replies to
 * ClassifyReply and, for status replies, to ReadRelayBitmap. Both also call ChecksumMatches, so
 * the literal bytes hold the filling and the checking code to the same sum, the first seven bytes
 * modulo 256.
 */
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include "link/RelayFrame.h"

namespace {

// d1 to d4 travel in that order as bytes 3 to 6. The channel commands carry a channel number in
// d4, so channel 32 goes out as 0x20, while CMD_SET_ALL uses all four bytes, 0xFF in each for all
// on.
struct RequestCase {
    const char* what;
    std::uint8_t address, command, d1, d2, d3, d4;
    RelayFrame bytes;
};

class RequestFrames : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFrames, FillGivesTheWireBytes) {
    const RequestCase& c = GetParam();
    RelayFrame frame{};
    FillRequest(frame, c.address, c.command, c.d1, c.d2, c.d3, c.d4);
    EXPECT_EQ(frame, c.bytes) << c.what;
    EXPECT_TRUE(ChecksumMatches(frame)) << c.what;
}

// The address rows cover both ends of the byte: for 255 the sum 0x55 + 0xFF + 0x10 is 0x164, and
// 0x64 is sent. In the all-on row 0x55 + 0x01 + 0x13 is 0x69, four times 0xFF adds 0x3FC, and of
// 0x465 the low byte 0x65 remains.
INSTANTIATE_TEST_SUITE_P(
    WorkedFrames, RequestFrames,
    ::testing::Values(
        // clang-format off
        RequestCase{"poll address 1", 1, CMD_QUERY_STATUS, 0, 0, 0, 0,
                    {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66}},
        RequestCase{"poll address 0", 0, CMD_QUERY_STATUS, 0, 0, 0, 0,
                    {0x55, 0x00, 0x10, 0, 0, 0, 0, 0x65}},
        RequestCase{"poll address 255", 255, CMD_QUERY_STATUS, 0, 0, 0, 0,
                    {0x55, 0xFF, 0x10, 0, 0, 0, 0, 0x64}},
        RequestCase{"channel 1 on", 1, CMD_CHANNEL_ON, 0, 0, 0, 1,
                    {0x55, 0x01, 0x12, 0, 0, 0, 0x01, 0x69}},
        RequestCase{"channel 32 off", 1, CMD_CHANNEL_OFF, 0, 0, 0, 32,
                    {0x55, 0x01, 0x11, 0, 0, 0, 0x20, 0x87}},
        RequestCase{"all on (sum 0x465 wraps)", 1, CMD_SET_ALL, 0xFF, 0xFF, 0xFF, 0xFF,
                    {0x55, 0x01, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x65}},
        RequestCase{"all off", 1, CMD_SET_ALL, 0, 0, 0, 0, {0x55, 0x01, 0x13, 0, 0, 0, 0, 0x69}},
        RequestCase{"read address", CONFIG_ADDRESS, CMD_READ_ADDRESS, 0, 0, 0, 0,
                    {0x55, 0xF5, 0x40, 0, 0, 0, 0, 0x8A}},
        RequestCase{"write address 7", CONFIG_ADDRESS, CMD_WRITE_ADDRESS, 0, 0, 0, 7,
                    {0x55, 0xF5, 0x41, 0, 0, 0, 0x07, 0x92}}), CaseName());
// clang-format on

struct ReplyCase {
    const char* what;
    RelayFrame bytes;
    ReplyKind kind;
    RelayBitmap bitmap;
};

class ReplyFrames : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyFrames, ClassifiedAndRead) {
    const ReplyCase& c = GetParam();
    EXPECT_TRUE(ChecksumMatches(c.bytes)) << c.what;
    EXPECT_EQ(ClassifyReply(c.bytes), c.kind) << c.what;
    // The bitmap of a row of another kind is a filler 0 and is not compared.
    if (c.kind == ReplyKind::Status) {
        EXPECT_EQ(ReadRelayBitmap(c.bytes), c.bitmap) << c.what;
    }
}

// d1 is the high byte of the bitmap and channel n is bit n - 1, so d1 = 0x01 gives 0x01000000, bit
// 24, channel 25. The command rows pin the edges of the kinds: 0x00 and 0x2F are still status,
// 0x30 and 0x3F are ignored, and 0x40 is an address reply with ignored 0x41 right after it.
INSTANTIATE_TEST_SUITE_P(
    WorkedFrames, ReplyFrames,
    ::testing::Values(
        ReplyCase{"channels 1 and 32",
                  {0x22, 0x01, 0x10, 0x80, 0, 0, 0x01, 0xB4},
                  ReplyKind::Status,
                  0x80000001u},
        ReplyCase{"all 32",
                  {0x22, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F},
                  ReplyKind::Status,
                  0xFFFFFFFFu},
        ReplyCase{"address 5", {0x22, 0x05, 0x40, 0, 0, 0, 0, 0x67}, ReplyKind::Address, 0},
        ReplyCase{"d4 = 01 is channel 1",
                  {0x22, 0x01, 0x10, 0, 0, 0, 0x01, 0x34},
                  ReplyKind::Status,
                  0x00000001u},
        ReplyCase{"d1 = 01 is channel 25",
                  {0x22, 0x01, 0x10, 0x01, 0, 0, 0, 0x34},
                  ReplyKind::Status,
                  0x01000000u},
        ReplyCase{
            "command 0x2F is status", {0x22, 0x01, 0x2F, 0, 0, 0, 0, 0x52}, ReplyKind::Status, 0},
        ReplyCase{
            "command 0x00 is status", {0x22, 0x01, 0x00, 0, 0, 0, 0, 0x23}, ReplyKind::Status, 0},
        ReplyCase{
            "command 0x30 is ignored", {0x22, 0x01, 0x30, 0, 0, 0, 0, 0x53}, ReplyKind::Ignored, 0},
        ReplyCase{
            "command 0x3F is ignored", {0x22, 0x01, 0x3F, 0, 0, 0, 0, 0x62}, ReplyKind::Ignored, 0},
        ReplyCase{
            "command 0x41 is ignored", {0x22, 0x01, 0x41, 0, 0, 0, 0, 0x64}, ReplyKind::Ignored, 0},
        ReplyCase{"command 0xFF is ignored",
                  {0x22, 0x01, 0xFF, 0, 0, 0, 0, 0x22},
                  ReplyKind::Ignored,
                  0}),
    CaseName());

// 0xB4 - 0x22 = 0x92 is the sum of bytes 1 to 6 alone, so a check that left out the head would
// accept it.
TEST(FrameChecksum, CoversTheHeadByte) {
    const RelayFrame reply{0x22, 0x01, 0x10, 0x80, 0, 0, 0x01, 0xB4};
    RelayFrame withoutHead = reply;
    withoutHead[kFrameChecksum] = static_cast<std::uint8_t>(0xB4 - 0x22);
    EXPECT_FALSE(ChecksumMatches(withoutHead));
    RelayFrame offByOne = reply;
    offByOne[kFrameChecksum] = 0xB5;
    EXPECT_FALSE(ChecksumMatches(offByOne));
}

// 245 is 0xF5, the value of CONFIG_ADDRESS. FillRequest does not refuse it, so keeping it out of
// the board addresses is up to the caller.
TEST(FrameChecksum, TargetAddress245IsBuiltLikeAnyOther) {
    RelayFrame frame{};
    FillRequest(frame, 245, CMD_QUERY_STATUS, 0, 0, 0, 0);
    EXPECT_EQ(frame[kFrameAddress], CONFIG_ADDRESS);
    EXPECT_EQ(frame[kFrameChecksum], 0x5A);  // 0x55 + 0xF5 + 0x10 = 0x15A
}

}  // namespace
