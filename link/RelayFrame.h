#pragma once
// Frames of the relay bus: 8 bytes, head, address, command, d1..d4, checksum.
#include <array>
#include <cstdint>

using RelayFrame = std::array<std::uint8_t, 8>;

// The relay states of all 32 channels; channel n is bit n-1, a set bit is a pulled-in relay.
using RelayBitmap = std::uint32_t;

constexpr std::uint8_t REQUEST_HEAD = 0x55;
constexpr std::uint8_t REPLY_HEAD = 0x22;
constexpr std::uint8_t CONFIG_ADDRESS = 0xF5;

constexpr std::uint8_t CMD_QUERY_STATUS = 0x10;
constexpr std::uint8_t CMD_CHANNEL_OFF = 0x11;
constexpr std::uint8_t CMD_CHANNEL_ON = 0x12;
constexpr std::uint8_t CMD_SET_ALL = 0x13;
constexpr std::uint8_t CMD_READ_ADDRESS = 0x40;
constexpr std::uint8_t CMD_WRITE_ADDRESS = 0x41;

// Byte positions within a frame.
constexpr int kFrameHead = 0;
constexpr int kFrameAddress = 1;
constexpr int kFrameCommand = 2;
constexpr int kFrameD1 = 3;
constexpr int kFrameD4 = 6;
constexpr int kFrameChecksum = 7;

// Low 8 bits of the sum of bytes 0..6, head included.
std::uint8_t FrameChecksum(const RelayFrame& frame);

// Fills `frame` as a request: head, address, command, d1..d4, then its checksum.
void FillRequest(RelayFrame& frame, std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                 std::uint8_t d2, std::uint8_t d3, std::uint8_t d4);

// Fills `frame` with `head`, address, command, `bitmap` big-endian in d1..d4, then its
// checksum: a status reply, or a set-all request.
void FillBitmapFrame(RelayFrame& frame, std::uint8_t head, std::uint8_t address,
                     std::uint8_t command, RelayBitmap bitmap);

bool ChecksumMatches(const RelayFrame& frame);

enum class ReplyKind { Status, Address, Ignored };

// What a reply that passed its checksum carries, by its command byte.
ReplyKind ClassifyReply(const RelayFrame& frame);

// d1..d4 read as one big-endian number.
RelayBitmap ReadRelayBitmap(const RelayFrame& frame);
