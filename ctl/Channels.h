#pragma once
// What a person writes for channels, bitmaps and durations on the command line and in sequence
// files, checked completely before anything goes on the wire.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "link/BusVocabulary.h"

// A pulse, a cycle or a wait: at most the longest pulse the bus scheduler takes (a day).
constexpr std::chrono::milliseconds kLongestDuration = kLongestPulse;

// The caption of channel n (1..32) of the selected board, UTF-8, "" when it has none.
using CaptionFn = std::function<std::string(int channel)>;

struct ChannelChoice {
    RelayBitmap mask = 0;
    bool all = false;  // written as "all"
};

// CHANNELS: "5", "1,3,5-8", "all", or one channel's caption. Text made only of digits, commas
// and dashes is a list; anything else is a caption, which must match exactly one channel.
// False with `error` set to what is wrong (for a caption, with the candidates).
bool ParseChannels(const std::string& text, const CaptionFn& captions, ChannelChoice& choice,
                   std::string& error);

// One channel, by number or caption.
bool ParseOneChannel(const std::string& text, const CaptionFn& captions, int& channel,
                     std::string& error);

// BITMAP: hexadecimal with 0x (up to 8 digits), CHANNELS, the channels to pull in, or "none".
bool ParseBitmap(const std::string& text, const CaptionFn& captions, RelayBitmap& bitmap,
                 std::string& error);

// A duration with its unit: "500ms", "1.5s", "2min", "1h"; 0 up to a day, whole milliseconds.
bool ParseDuration(const std::string& text, std::chrono::milliseconds& duration,
                   std::string& error);
