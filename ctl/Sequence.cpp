/*
 * Turns the text of a sequence file into a tree of SequenceStep values and executes nothing
 * itself. ParseSequence settles the encoding, cuts the text into lines, drops comments and hands
 * each line that is left to ParseStep, which branches on the first word and leaves channels,
 * bitmaps and durations to shared parsers. A stack of pointers to step lists tracks nesting: a
 * step goes into the innermost open list, repeat opens its own body and end closes it. The first
 * error stops the parse; ParseStep gives the reason and ParseSequence puts the line number before
 * it.
 */
#include "ctl/Sequence.h"

#include <cctype>

#include "platform/CodePage936.h"

namespace {

// Newline is not among the blanks because lines are already cut at it; \r is, so files with CRLF
// line ends parse like the others.
std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\f\v";
    const std::size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Splits off the first word; `rest` keeps the remainder, trimmed.
std::string FirstWord(const std::string& line, std::string& rest) {
    // isspace is undefined for negative values, which the bytes of a UTF-8 caption are where char
    // is signed; hence the cast.
    std::size_t end = 0;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    std::string word = line.substr(0, end);
    rest = Trim(line.substr(end));
    return word;
}

// Splits off the last word; `rest` keeps what is before it, trimmed.
std::string LastWord(const std::string& text, std::string& rest) {
    std::size_t start = text.size();
    while (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) --start;
    // Copied out before `rest` is written, since ParseStep passes one string as both arguments.
    std::string word = text.substr(start);
    rest = Trim(text.substr(0, start));  // `rest` may be `text`
    return word;
}

bool ParseCount(const std::string& text, long& count) {
    // Seven characters are enough for 1000000 and keep stol from overflowing. Leading zeros count:
    // "0000005" is 5, one more zero is refused.
    if (text.empty() || text.size() > 7) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    count = std::stol(text);
    return count >= 1 && count <= kLongestRepeat;
}

// On false, `step` may be half filled, so the caller must drop it.
bool ParseStep(const std::string& text, const CaptionFn& captions, SequenceStep& step,
               std::string& error) {
    using Kind = SequenceStep::Kind;
    std::string args;
    const std::string word = FirstWord(text, args);
    if (word == "on" || word == "off" || word == "toggle") {
        step.kind = word == "on" ? Kind::On : word == "off" ? Kind::Off : Kind::Toggle;
        return ParseChannels(args, captions, step.channels, error);
    }
    if (word == "set") {
        step.kind = Kind::Set;
        if (args.empty()) {
            error = "set needs a bitmap";
            return false;
        }
        return ParseBitmap(args, captions, step.bitmap, error);
    }
    if (word == "pulse" || word == "cycle") {
        // cycle is pulse inverted, by the name power-cycling tools give it: off, wait, on.
        const bool cycle = word == "cycle";
        const char* const like = cycle ? "cycle 3 2s" : "pulse 3 500ms";
        step.kind = Kind::Pulse;
        step.invert = cycle;
        std::string rest;
        // For "3 500ms invert" the first cut gives "invert" and "3 500ms", the second "500ms" and
        // "3". For cycle the word invert is not taken off, so the check below reports it.
        std::string last = LastWord(args, rest);
        if (!cycle && last == "invert") {
            step.invert = true;
            last = LastWord(rest, rest);
        }
        if (rest.empty()) {
            error = word + " needs channels and a duration, like: " + like;
            return false;
        }
        std::string before;
        const std::string previous = LastWord(rest, before);
        std::chrono::milliseconds ignored{};
        std::string unused;
        // Catches "3 500ms inverted": the last word is no duration but the one before it is.
        // Without this, "3 500ms" would go to ParseChannels and the error would speak of channels.
        if (!before.empty() && !ParseDuration(last, ignored, unused) &&
            ParseDuration(previous, ignored, unused)) {
            error = "\"" + last + "\" after the duration: " +
                    (cycle ? std::string("nothing may follow it") : "only invert may follow it");
            return false;
        }
        if (!ParseChannels(rest, captions, step.channels, error)) return false;
        if (!ParseDuration(last, step.duration, error)) return false;
        // A zero is refused for pulse and cycle only; wait returns whatever ParseDuration accepts.
        if (step.duration.count() == 0) {
            error = "a " + word + " must last at least 1ms";
            return false;
        }
        return true;
    }
    if (word == "wait") {
        step.kind = Kind::Wait;
        return ParseDuration(args, step.duration, error);
    }
    if (word == "expect") {
        step.kind = Kind::Expect;
        std::string rest;
        const std::string state = LastWord(args, rest);
        if ((state != "on" && state != "off") || rest.empty()) {
            error = "expect needs channels and on or off, like: expect 1-4 on";
            return false;
        }
        step.expectOn = state == "on";
        return ParseChannels(rest, captions, step.channels, error);
    }
    if (word == "repeat") {
        step.kind = Kind::Repeat;
        if (!ParseCount(args, step.count)) {
            error = "repeat needs a count from 1 to " + std::to_string(kLongestRepeat);
            return false;
        }
        return true;
    }
    error = "unknown step \"" + word +
            "\" (on, off, toggle, set, pulse, cycle, wait, expect, repeat, end)";
    return false;
}

}  // namespace

bool ParseSequence(const std::string& content, const CaptionFn& captions,
                   std::vector<SequenceStep>& steps, std::string& error) {
    std::string text = content;
    // Left in place, the mark would stick to the first word of the file and make it an unknown
    // step.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!IsValidUtf8(text)) text = Cp936ToUtf8(text);

    // Steps parsed before a bad line stay in `steps`, so a caller must go by the return value.
    steps.clear();
    // The open repeats, innermost last, each with the line it began on.
    std::vector<std::vector<SequenceStep>*> open{&steps};
    // One entry shorter than `open`, whose first entry is the file's own list and is never popped.
    std::vector<int> openLines;
    int lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // A comment may also follow a step, after a blank.
        for (std::size_t hash = line.find('#'); hash != std::string::npos;
             hash = line.find('#', hash + 1)) {
            // In "on Lamp#2 # left" the first # follows a letter and stays; the second follows a
            // blank and cuts the line there.
            if (hash == 0 || std::isspace(static_cast<unsigned char>(line[hash - 1]))) {
                line.erase(hash);
                break;
            }
        }
        line = Trim(line);
        ++lineNumber;
        if (line.empty()) continue;
        if (line.find('\0') != std::string::npos) {
            error = std::to_string(lineNumber) + ": a NUL byte; this is no sequence file";
            return false;
        }
        // Handled here and not in ParseStep, because it closes a list and makes no step.
        if (line == "end") {
            if (openLines.empty()) {
                error = std::to_string(lineNumber) + ": end without repeat";
                return false;
            }
            open.pop_back();
            openLines.pop_back();
            continue;
        }
        SequenceStep step;
        step.line = lineNumber;
        step.text = line;
        std::string why;
        if (!ParseStep(line, captions, step, why)) {
            error = std::to_string(lineNumber) + ": " + why;
            return false;
        }
        open.back()->push_back(std::move(step));
        if (open.back()->back().kind == SequenceStep::Kind::Repeat) {
            // The pointer stays valid while the repeat is open: steps are added to the innermost
            // list only, so the vector that holds this repeat cannot grow until end pops its body.
            open.push_back(&open.back()->back().body);
            openLines.push_back(lineNumber);
        }
    }
    if (!openLines.empty()) {
        error = std::to_string(openLines.back()) + ": repeat without end";
        return false;
    }
    return true;
}
