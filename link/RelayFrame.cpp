/*
 * Builds, checks and decodes the bus's 8-byte frames. Both fill functions lay out a whole frame
 * first and then overwrite its last byte with the sum that ChecksumMatches recomputes on a
 * received one.
 */
#include "link/RelayFrame.h"

std::uint8_t FrameChecksum(const RelayFrame& frame) {
    std::uint8_t sum = 0;
    // Byte 7 stays out of the sum, so its old content does not matter; 55 01 10 00 00 00 00 gives
    // 0x66.
    for (int i = 0; i < kFrameChecksum; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    return sum;
}

void FillRequest(RelayFrame& frame, std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                 std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
    frame = {REQUEST_HEAD, address, command, d1, d2, d3, d4, 0};
    frame[kFrameChecksum] = FrameChecksum(frame);
}

void FillBitmapFrame(RelayFrame& frame, std::uint8_t head, std::uint8_t address,
                     std::uint8_t command, RelayBitmap bitmap) {
    frame = {head,
             address,
             command,
             static_cast<std::uint8_t>(bitmap >> 24),
             static_cast<std::uint8_t>(bitmap >> 16),
             static_cast<std::uint8_t>(bitmap >> 8),
             static_cast<std::uint8_t>(bitmap),
             0};
    frame[kFrameChecksum] = FrameChecksum(frame);
}

bool ChecksumMatches(const RelayFrame& frame) {
    return frame[kFrameChecksum] == FrameChecksum(frame);
}

ReplyKind ClassifyReply(const RelayFrame& frame) {
    const std::uint8_t command = frame[kFrameCommand];
    // Every command below 0x30 counts as a status reply, so 0x10 to 0x13 need no cases of their
    // own.
    if (command < 0x30) return ReplyKind::Status;
    if (command == CMD_READ_ADDRESS) return ReplyKind::Address;
    return ReplyKind::Ignored;
}

RelayBitmap ReadRelayBitmap(const RelayFrame& frame) {
    RelayBitmap bitmap = 0;
    // The first byte ends up highest: 80 00 00 01 reads as 0x80000001, channels 32 and 1.
    for (int i = kFrameD1; i <= kFrameD4; ++i) bitmap = (bitmap << 8) | frame[i];
    return bitmap;
}
