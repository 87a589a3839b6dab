#pragma once
// The facts of the relay bus that every program on it shares: the channels, the time a byte
// takes at 9600 8N1, the requests with the replies that confirm them, and the words for a
// transaction that failed.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/BusTransaction.h"
#include "link/RelayFrame.h"

constexpr int kChannelCount = 32;
constexpr RelayBitmap kAllChannels = 0xFFFFFFFFu;

// Channel n (1..32) is bit n-1 of the bitmap.
constexpr RelayBitmap ChannelBit(int channel) { return RelayBitmap{1} << (channel - 1); }

// One byte at 9600 baud: start bit, 8 data bits, stop bit.
constexpr std::chrono::nanoseconds kByteTime{1'041'667};
// A frame of 8 bytes on the line.
constexpr std::chrono::nanoseconds kFrameTime = 8 * kByteTime;
// A request and its reply, with no time between them: the least a transaction takes.
constexpr std::chrono::nanoseconds kExchangeTime = 2 * kFrameTime;
// The quiet time a master leaves on the line after a reply before its next request: 3.5
// character times, as RS-485 masters do, so that every board sees where one frame ends.
constexpr std::chrono::nanoseconds kQuietGap = kByteTime * 7 / 2;
// The longest pulse either program times: a day.
constexpr std::chrono::milliseconds kLongestPulse = std::chrono::hours(24);

// A request and what its reply must show for it to count as done.
struct BusRequest {
    RelayFrame frame{};
    BusExpect expect;
};

// Status poll: any status reply from the board will do.
BusRequest PollRequest(std::uint8_t address);
// One channel pulled in (`on`) or released; the reply must show that channel so.
BusRequest ChannelRequest(std::uint8_t address, int channel, bool on);
// All 32 channels at once; the reply must show exactly `bitmap`.
BusRequest SetAllRequest(std::uint8_t address, RelayBitmap bitmap);
// The address of the board on the bus, asked at the config address (every board answers).
BusRequest ReadAddressRequest();
// A new address for every board that hears it; the reply must report it.
BusRequest WriteAddressRequest(std::uint8_t newAddress);

// Whether `request` goes to the config address (every board on the bus answers it).
bool IsConfigRequest(const RelayFrame& request);

// "1,3,5-8", or "none".
std::string FormatChannelList(RelayBitmap bitmap);
// "0x0000ffff".
std::string FormatBitmap(RelayBitmap bitmap);
// "55 01 10 00 00 00 00 66".
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

// Why a finished transaction did not succeed, in one line for a message or a log: the board
// silent, garbled replies, another state than asked. "" for Ok. Gone, Interrupted and Expired
// give only the bare fact; the owner of the line knows its reason.
std::string DescribeFailure(const BusTransaction& transaction);
