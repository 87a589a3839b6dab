#pragma once
// Sequence files for test rigs: one step a line, checked whole before anything is sent.
//
//   # a comment                  blank lines and lines starting with # are skipped
//   on 1-4                       on / off / toggle CHANNELS
//   set 0x0000000f               all 32 at once (hexadecimal or a channel list)
//   pulse 3 500ms [invert]       on, wait, off (invert: off, wait, on)
//   cycle 3 2s                   off, wait, on (a pulse inverted)
//   wait 1.5s                    units ms, s, min, h; up to a day
//   expect 1-4 on                read the board: the channels must be on (or off)
//   repeat 10                    the steps up to the matching "end", 10 times (nests)
//   end
#include <chrono>
#include <string>
#include <vector>

#include "ctl/Channels.h"

struct SequenceStep {
    enum class Kind { On, Off, Toggle, Set, Pulse, Wait, Expect, Repeat };
    Kind kind = Kind::Wait;
    int line = 0;                           // in the file, from 1
    std::string text;                       // the step as written, without blanks around it
    ChannelChoice channels;                 // On, Off, Toggle, Pulse, Expect
    RelayBitmap bitmap = 0;                 // Set
    std::chrono::milliseconds duration{0};  // Pulse, Wait
    bool invert = false;                    // Pulse
    bool expectOn = false;                  // Expect
    long count = 0;                         // Repeat
    std::vector<SequenceStep> body;         // Repeat
};

constexpr long kLongestRepeat = 1000000;

// Parses a whole file. False with `error` = "LINE: what is wrong" at the first bad line.
// A file that is not valid UTF-8 is read as code page 936, as name.txt is.
bool ParseSequence(const std::string& content, const CaptionFn& captions,
                   std::vector<SequenceStep>& steps, std::string& error);
