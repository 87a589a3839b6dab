/*
 * Turns the text a person writes for channels, bitmaps and durations into checked values, or into
 * a message that quotes the bad text. Channel text is taken as the word all, as a list of numbers
 * and ranges, or as a caption looked up through the caller's function. The one-channel and bitmap
 * parsers wrap their own checks around that same path. Nothing is kept between calls. An output
 * may already have been changed when a parse fails, so use it only after a true result.
 */
#include "ctl/Channels.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// Looks at the characters only, not the form: "5-" counts as a list and gets a list error instead
// of a caption search. A caption made only of digits, such as "12", can therefore not be reached
// by name.
bool IsListText(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',' && c != '-') return false;
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A channel number of the list: digits only, 1..32.
bool ParseNumber(std::string_view text, int& channel, std::string& error) {
    // Sets no error here; ParseList has already refused empty items and empty range ends with
    // messages of its own.
    if (text.empty()) return false;
    // At most three digits keeps the sum below at 999 or less, so it cannot overflow an int.
    if (text.size() > 3) {
        error = "channel " + std::string(text) + " is out of range (1..32)";
        return false;
    }
    channel = 0;
    // Relies on every character being a digit: IsListText let in only digits, commas and dashes,
    // and ParseList has split off the other two.
    for (char c : text) channel = channel * 10 + (c - '0');
    if (channel < 1 || channel > kChannelCount) {
        error = "channel " + std::string(text) + " is out of range (1..32)";
        return false;
    }
    return true;
}

// Walks from comma to comma and ORs each item into the mask, so repeated or overlapping items do
// no harm. "1,3,5-8" gives 0xf5.
bool ParseList(const std::string& text, RelayBitmap& mask, std::string& error) {
    mask = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // After a trailing comma start equals the text's size, which substr accepts and answers
        // with an empty view. "1," is thus reported as an empty item.
        const std::string_view item = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) {
            error = "empty item in channel list \"" + text + "\"";
            return false;
        }
        const std::size_t dash = item.find('-');
        int first = 0, last = 0;
        if (dash == std::string_view::npos) {
            if (!ParseNumber(item, first, error)) return false;
            last = first;
        } else {
            const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
            // Catches "-5", "5-" and "1-2-3" before ParseNumber would see an empty text or a dash.
            if (a.empty() || b.empty() || b.find('-') != std::string_view::npos) {
                // In steps: "\"" + std::string(...) trips GCC 12's -Wrestrict.
                error = "\"";
                error += item;
                error += "\" is not a channel range (like 5-8)";
                return false;
            }
            if (!ParseNumber(a, first, error) || !ParseNumber(b, last, error)) return false;
            if (last < first) {
                error = "channel range " + std::string(item) + " runs backwards";
                return false;
            }
        }
        for (int c = first; c <= last; ++c) mask |= ChannelBit(c);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Only an exact match selects a channel. Partial matches are collected just to be offered in the
// error, so a shortened caption cannot switch a relay by accident.
bool ParseCaption(const std::string& text, const CaptionFn& captions, int& channel,
                  std::string& error) {
    std::vector<int> exact, near;
    // Indexed by channel number; slot 0 stays unused.
    std::vector<std::string> names(kChannelCount + 1);
    for (int c = 1; c <= kChannelCount; ++c) {
        names[c] = captions ? captions(c) : std::string();
        if (names[c].empty()) continue;
        if (names[c] == text)
            exact.push_back(c);
        else if (names[c].find(text) != std::string::npos)
            near.push_back(c);
    }
    if (exact.size() == 1) {
        channel = exact.front();
        return true;
    }
    auto list = [&](const std::vector<int>& channels) {
        std::string s;
        for (int c : channels) s += "\n  " + std::to_string(c) + "  " + names[c];
        return s;
    };
    if (exact.size() > 1) {
        error = "caption \"" + text + "\" names several channels; give the number:" + list(exact);
        return false;
    }
    error = "no channel is captioned \"" + text + "\" in name.txt";
    if (!near.empty()) {
        error += "; captions that contain it:" + list(near);
    } else {
        std::vector<int> all;
        for (int c = 1; c <= kChannelCount; ++c)
            if (!names[c].empty()) all.push_back(c);
        error += all.empty() ? " (no captions for this address)" : "; captions:" + list(all);
    }
    return false;
}

}  // namespace

bool ParseChannels(const std::string& text, const CaptionFn& captions, ChannelChoice& choice,
                   std::string& error) {
    choice = {};
    if (text.empty()) {
        error = "no channels given";
        return false;
    }
    // Tested before captions, so a channel captioned "all" must be given by number.
    if (EqualsIgnoringCase(text, "all")) {
        choice = {kAllChannels, true};
        return true;
    }
    if (IsListText(text)) return ParseList(text, choice.mask, error);
    int channel = 0;
    if (!ParseCaption(text, captions, channel, error)) return false;
    choice.mask = ChannelBit(channel);
    return true;
}

bool ParseOneChannel(const std::string& text, const CaptionFn& captions, int& channel,
                     std::string& error) {
    ChannelChoice choice;
    if (!ParseChannels(text, captions, choice, error)) return false;
    // mask & (mask - 1) clears the lowest set bit, so anything left means two or more channels:
    // 0x11 & 0x10 leaves 0x10.
    if (choice.all || (choice.mask & (choice.mask - 1)) != 0) {
        error = "\"" + text + "\" is more than one channel; give one";
        return false;
    }
    // The search ends because a successful parse set at least one bit and the check above refused
    // more than one.
    channel = 1;
    while (ChannelBit(channel) != choice.mask) ++channel;
    return true;
}

// Digits without 0x are a channel list: "10" pulls in channel 10, while "0x10" pulls in channel 5.
bool ParseBitmap(const std::string& text, const CaptionFn& captions, RelayBitmap& bitmap,
                 std::string& error) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        // Eight digits fill 32 bits exactly, so stoul below can neither overflow nor meet a
        // character it rejects.
        bool hex = !digits.empty() && digits.size() <= 8;
        for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (!hex) {
            error = "bitmap \"" + text + "\" is not 1 to 8 hexadecimal digits after 0x";
            return false;
        }
        bitmap = static_cast<RelayBitmap>(std::stoul(digits, nullptr, 16));
        return true;
    }
    // What the text output prints for a board with every relay released.
    if (EqualsIgnoringCase(text, "none")) {
        bitmap = 0;
        return true;
    }
    ChannelChoice choice;
    if (!ParseChannels(text, captions, choice, error)) {
        error += " (a bitmap is hexadecimal like 0x0000ffff, or a channel list)";
        return false;
    }
    bitmap = choice.mask;
    return true;
}

// Splits the text at the first character that is neither digit nor dot: "1.5s" becomes 1.5 times
// 1000, or 1500 ms. A sign leaves the number empty, so negative durations are refused.
bool ParseDuration(const std::string& text, std::chrono::milliseconds& duration,
                   std::string& error) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
    const std::string number = text.substr(0, i), unit = text.substr(i);
    double scale = 0;
    if (unit == "ms")
        scale = 1;
    else if (unit == "s")
        scale = 1000;
    else if (unit == "min")
        scale = 60000;
    else if (unit == "h")
        scale = 3600000;
    // A scale of 0 means an unknown or missing unit. The other tests keep out what stod would
    // throw on or read only in part, such as "." or "1.2.3".
    bool good = scale > 0 && !number.empty() && number.find('.') == number.rfind('.') &&
                number != "." && number.size() <= 20;
    if (!good) {
        error = "\"" + text + "\" is not a duration (like 500ms, 1.5s, 2min, 1h)";
        return false;
    }
    const double ms = std::stod(number) * scale;
    if (ms > static_cast<double>(kLongestDuration.count())) {
        error = "duration " + text + " is longer than a day";
        return false;
    }
    // The tolerance absorbs binary rounding of decimal fractions, while "0.0005s", half a
    // millisecond, is still refused.
    if (std::fabs(ms - std::round(ms)) > 1e-6) {
        error = "duration " + text + " is not a whole number of milliseconds";
        return false;
    }
    duration = std::chrono::milliseconds(static_cast<long long>(std::llround(ms)));
    return true;
}
