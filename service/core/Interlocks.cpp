/*
 * Decides whether a relay command may go out, given groups of relays on one board that must not be
 * on together. Configuration text becomes groups through ParseInterlockGroup; EffectOf boils a
 * command down to bit masks of what it switches, and Check holds those masks against the board's
 * groups, its confirmed state and the relays still waiting to be pulled in. The answer is a
 * verdict: allow, refuse with a reason, or release some relays first. Nothing is remembered
 * between calls, so the caller passes the current state each time and checks again after a
 * release.
 */
#include "service/core/Interlocks.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <utility>

namespace {

bool ValidChannel(int channel) { return channel >= 1 && channel <= kChannelCount; }

// A channel outside 1 to 32 becomes an empty mask, so a command that names one counts as switching
// nothing.
RelayBitmap BitOf(int channel) { return ValidChannel(channel) ? ChannelBit(channel) : 0; }

// Counts the zero bits below the lowest set one: 0b0100 has two, so relay 3. The bitmap must not
// be 0, for which the result is no relay number.
int LowestChannel(RelayBitmap bitmap) { return std::countr_zero(bitmap) + 1; }

// Adding 1 to the complement negates the value, which leaves only the lowest set bit in common:
// 0b0110 & 0b1010 is 0b0010. Zero stays zero.
RelayBitmap LowestBit(RelayBitmap bitmap) { return bitmap & (~bitmap + 1); }

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank text has no character to keep; without this return, substr would start at npos and
    // throw.
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A whole number of decimal digits only; false for anything else (and for overflow, with
// `digits` set so that the caller can say "out of range" rather than "not a number").
bool ParseNumber(const std::string& text, long& value, bool& digits) {
    // The cast matters, since isdigit is undefined for a negative char. Testing the characters
    // first also keeps out the minus sign that from_chars would accept.
    digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    if (!digits) return false;
    // With digits only, the one way left to fail is a number too large for long; value then keeps
    // what the caller put in.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "1, 2", "5-7", "1, 3-4, 9": runs of three or more as ranges.
std::string ChannelList(RelayBitmap bitmap) {
    std::string text;
    for (int c = 1; c <= kChannelCount; ++c) {
        if (!(bitmap & ChannelBit(c))) continue;
        // last walks to the end of the run of set bits. Testing it against kChannelCount first
        // keeps ChannelBit from being asked for a channel past the last.
        int last = c;
        while (last < kChannelCount && (bitmap & ChannelBit(last + 1))) ++last;
        if (!text.empty()) text += ", ";
        text += std::to_string(c);
        // A run of two is written as two items: relays 3, 4 and 9 give "3, 4, 9", while 5 to 7
        // give "5-7".
        if (last == c + 1) text += ", " + std::to_string(last);
        if (last > c + 1) text += "-" + std::to_string(last);
        // Skips the rest of the run, which is already written; the loop's ++c then moves past it.
        c = last;
    }
    return text;
}

// "relays 1 and 2", "relays 1, 2 and 3".
std::string RelaysInWords(RelayBitmap bitmap) {
    std::vector<int> channels;
    for (int c = 1; c <= kChannelCount; ++c)
        if (bitmap & ChannelBit(c)) channels.push_back(c);
    if (channels.size() == 1) return "relay " + std::to_string(channels.front());
    std::string text = "relays ";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) text += i + 1 == channels.size() ? " and " : ", ";
        text += std::to_string(channels[i]);
    }
    return text;
}

std::string GroupWords(const InterlockGroup& group) {
    return "interlock group " + group.Describe();
}

std::string Board(std::uint8_t address) { return "board " + std::to_string(address); }

}  // namespace

// --- configuration --------------------------------------------------------------------------

std::string InterlockGroup::Describe() const {
    // For a valid group, ParseInterlockGroup reads this text back into the same group.
    return std::to_string(address) + ": " + ChannelList(channels);
}

// Works from left to right and stops at the first fault, so `why` names one problem at a time. On
// success `why` is left untouched.
std::optional<InterlockGroup> ParseInterlockGroup(const std::string& text, std::string& why) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        why = "\"" + Trim(text) +
              "\" has no ':' after the board; write BOARD: RELAYS, such as 1: 1, 2";
        return std::nullopt;
    }
    InterlockGroup group;
    const std::string board = Trim(text.substr(0, colon));
    long address = 0;
    bool digits = false;
    // A value too large for long fails inside ParseNumber, so the comparison with 255 sees only a
    // number that was really read. A minus sign fails there too, as a non-digit.
    if (!ParseNumber(board, address, digits) || address > 255) {
        why = "\"" + board + "\" is not a board address (0..255)";
        return std::nullopt;
    }
    if (address == CONFIG_ADDRESS) {
        why = "245 (0xF5) is the configuration address, not a board's";
        return std::nullopt;
    }
    group.address = static_cast<std::uint8_t>(address);

    const std::string list = text.substr(colon + 1);
    // Walks the items between commas; begin is the start of the current one. A trailing comma
    // leaves an empty last item, so "1, 2," is refused rather than read as two relays.
    std::size_t begin = 0;
    while (true) {
        const std::size_t comma = list.find(',', begin);
        const std::string item = Trim(
            list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (item.empty()) {
            why =
                Trim(list).empty() ? "no relays after the ':'" : "an empty item in the relay list";
            return std::nullopt;
        }
        // One channel, or a range of them.
        const std::size_t dash = item.find('-');
        const std::string firstText = Trim(item.substr(0, dash));
        const std::string lastText =
            dash == std::string::npos ? firstText : Trim(item.substr(dash + 1));
        long first = 0;
        long last = 0;
        bool firstDigits = false;
        bool lastDigits = false;
        const bool firstOk = ParseNumber(firstText, first, firstDigits);
        const bool lastOk = ParseNumber(lastText, last, lastDigits);
        // Text that is no number is reported before the range is looked at. "5-" and "1 2" end
        // here, the latter with the hint about commas, while "40" or a number too large for long
        // goes on to the checks below.
        if (!firstDigits || !lastDigits) {
            why =
                "\"" + item + "\" is not a relay (1 to 32) or a range of relays such as 5-7" +
                (item.find_first_of(" \t") != std::string::npos ? "; relays are separated by commas"
                                                                : "");
            return std::nullopt;
        }
        if (!firstOk || first < 1 || first > kChannelCount) {
            why = "relay " + firstText + " is not one of 1 to 32";
            return std::nullopt;
        }
        if (!lastOk || last < 1 || last > kChannelCount) {
            why = "relay " + lastText + " is not one of 1 to 32";
            return std::nullopt;
        }
        if (last < first) {
            why = "\"" + item + "\" is a reversed range; write it as " + lastText + "-" + firstText;
            return std::nullopt;
        }
        // Both ends are within 1 to 32 by now, so each c has a bit. Repeats are found across items
        // as well: "1-3, 2" fails at relay 2.
        for (long c = first; c <= last; ++c) {
            const RelayBitmap bit = ChannelBit(static_cast<int>(c));
            if (group.channels & bit) {
                why = "relay " + std::to_string(c) + " is named twice";
                return std::nullopt;
            }
            group.channels |= bit;
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    // Each accepted item has set at least one bit, so fewer than two means exactly one, and
    // LowestChannel has a bit to find.
    if (std::popcount(group.channels) < 2) {
        why = "a group needs two or more relays; this one names only relay " +
              std::to_string(LowestChannel(group.channels));
        return std::nullopt;
    }
    return group;
}

std::optional<InterlockMode> ParseInterlockMode(const std::string& text) {
    std::string lower;
    // Trimming and lowering first lets " Switch-Over " match. Other text, blank included, gives
    // nullopt, and the caller decides what that means.
    for (const char c : Trim(text))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "refuse") return InterlockMode::Refuse;
    if (lower == "switch-over") return InterlockMode::SwitchOver;
    return std::nullopt;
}

std::string InterlockModeName(InterlockMode mode) {
    return mode == InterlockMode::SwitchOver ? "switch-over" : "refuse";
}

std::string InterlockBoardProblem(const InterlockGroup& group,
                                  const std::vector<std::uint8_t>& boards) {
    if (std::find(boards.begin(), boards.end(), group.address) != boards.end()) return "";
    std::string listed;
    for (const std::uint8_t b : boards) listed += (listed.empty() ? "" : ", ") + std::to_string(b);
    return GroupWords(group) + " is for " + Board(group.address) +
           ", which is not among the boards on the bus (addresses = " +
           (listed.empty() ? "none" : listed) + ")";
}

// --- commands -------------------------------------------------------------------------------

CommandEffect EffectOf(const BusCommand& command, std::optional<RelayBitmap> state) {
    // The masks start empty. A frame that switches nothing leaves them so, and Check then allows
    // the command.
    CommandEffect effect;
    // Toggles: on what is off, off what is on; with the state unknown, either.
    auto toggle = [&](RelayBitmap mask) {
        effect.needsState = true;
        // Mask 0b011 with state 0b001 gives on 0b010 and off 0b001. With no state both hold 0b011,
        // and needsState tells Check that these are only possibilities.
        effect.on = state ? mask & ~*state : mask;
        effect.off = state ? mask & *state : mask;
    };
    auto change = [&](RelayBitmap mask, BusCommand::Action action) {
        switch (action) {
            case BusCommand::Action::On:
                effect.on = mask;
                break;
            case BusCommand::Action::Off:
                effect.off = mask;
                break;
            case BusCommand::Action::Toggle:
                toggle(mask);
                break;
        }
    };
    switch (command.kind) {
        case BusCommand::Kind::Channel:
            change(BitOf(command.channel), command.action);
            break;
        case BusCommand::Kind::All:
            change(kAllChannels, command.action);
            break;
        case BusCommand::Kind::Set:
            // on includes relays that may be on already; Check takes those out again with the
            // state.
            effect.on = command.bitmap;
            effect.off = ~command.bitmap;
            break;
        case BusCommand::Kind::Masked:
            // The relays it names, whatever the board shows by the time it goes out; the
            // others stay as they are.
            effect.on = command.pullIn;
            effect.off = command.release;
            break;
        case BusCommand::Kind::Pulse: {
            // Channel 0 means all relays for a pulse; for the Channel kind above it would give an
            // empty mask.
            const RelayBitmap mask = command.channel == 0 ? kAllChannels : BitOf(command.channel);
            // As the scheduler sends it: On is a normal pulse, anything else an inverted one.
            if (command.action == BusCommand::Action::On) {
                effect.on = mask;
                effect.offAtEnd = mask;
            } else {
                effect.off = mask;
                effect.onAtEnd = mask;
            }
            break;
        }
        case BusCommand::Kind::Request: {
            // A raw frame is judged by its command byte, so relays switched this way meet the same
            // groups as with an ordinary command. D4 is read as the channel number, and one
            // outside 1 to 32 gives an empty mask.
            const RelayFrame& frame = command.request.frame;
            switch (frame[kFrameCommand]) {
                case CMD_CHANNEL_ON:
                    effect.on = BitOf(frame[kFrameD4]);
                    break;
                case CMD_CHANNEL_OFF:
                    effect.off = BitOf(frame[kFrameD4]);
                    break;
                case CMD_SET_ALL:
                    effect.on = ReadRelayBitmap(frame);
                    effect.off = ~effect.on;
                    break;
                default:
                    break;
            }
            break;
        }
    }
    return effect;
}

// --- the checks -----------------------------------------------------------------------------

Interlocks::Interlocks(InterlockSettings settings) : m_settings(std::move(settings)) {}

bool Interlocks::Guards(std::uint8_t address) const { return !GroupsOf(address).empty(); }

// The pointers lead into m_settings.groups, so they must not outlive this object. They keep the
// order of the configuration, which decides the group a refusal names when several apply.
std::vector<const InterlockGroup*> Interlocks::GroupsOf(std::uint8_t address) const {
    std::vector<const InterlockGroup*> groups;
    for (const InterlockGroup& g : m_settings.groups)
        if (g.address == address && g.channels != 0) groups.push_back(&g);
    return groups;
}

// The order of the tests matters. Commands that pull in nothing new leave first; then come
// commands that break a group by themselves, then the unknown state, then relays still waiting,
// and last the relays that are on. Later steps rely on the earlier ones having returned.
InterlockVerdict Interlocks::Check(const BusCommand& command, std::optional<RelayBitmap> state,
                                   RelayBitmap waitingOn) const {
    InterlockVerdict verdict;
    const std::uint8_t address = command.Address();
    const std::vector<const InterlockGroup*> groups = GroupsOf(address);
    if (groups.empty()) return verdict;
    RelayBitmap guarded = 0;
    for (const InterlockGroup* g : groups) guarded |= g->channels;

    // Returns a copy of the verdict as a refusal. release is cleared, but pulls keeps the value it
    // had.
    auto refuse = [&](std::string why) {
        verdict.kind = InterlockVerdict::Kind::Refuse;
        verdict.release = 0;
        verdict.why = std::move(why);
        return verdict;
    };
    const CommandEffect effect = EffectOf(command, state);
    const bool inverted = effect.onAtEnd != 0;
    const std::string subject = inverted ? "the end of the inverted pulse" : "the command";
    // What the command leaves on of its own accord, now or at the end of an inverted pulse.
    const RelayBitmap holds = effect.on | effect.onAtEnd;
    // What it pulls in that is not on now: with the state unknown, whatever it may pull in.
    const RelayBitmap pulls = (state ? holds & ~*state : holds) & guarded;
    verdict.pulls = pulls;
    // Releases leave here, and so does a set-all that repeats the present state, even if that
    // state breaks a group.
    if (pulls == 0) return verdict;

    // Two or more of one group at once: refused in either mode, whatever the state. A toggle
    // whose state is unknown is not known to pull in either.
    if (state || !effect.needsState) {
        for (const InterlockGroup* g : groups) {
            // The count is over holds, not pulls: with relay 1 on, a set-all that keeps 1 and adds
            // 2 pulls in only one relay but leaves both on. The second condition passes a group in
            // which nothing new is pulled in.
            if (std::popcount(holds & g->channels) >= 2 && (pulls & g->channels)) {
                return refuse(subject + " pulls in " + RelaysInWords(holds & g->channels) + " of " +
                              Board(address) + " together, which " + GroupWords(*g) + " forbids");
            }
        }
    }
    // pulls is not 0 and lies within the groups, so without a state this loop is sure to return.
    // That is what allows *state to be read further down.
    if (!state) {
        for (const InterlockGroup* g : groups) {
            if (pulls & g->channels) {
                return refuse("the relays of " + Board(address) + " are not known yet, so " +
                              GroupWords(*g) +
                              " cannot be checked; try again once the board answers");
            }
        }
    }

    // Each group now holds at most one relay that the command pulls in; the others of the group
    // must be off and stay so.
    for (const InterlockGroup* g : groups) {
        if (!(pulls & g->channels)) continue;
        // Taking out holds keeps a waiting command for the same relay from blocking this one. This
        // loop covers all groups before a release is worked out, so a relay about to be pulled in
        // rules the command out first.
        const RelayBitmap waiting = g->channels & ~holds & waitingOn;
        if (waiting) {
            return refuse(RelaysInWords(LowestBit(waiting)) + " of " + Board(address) +
                          " is about to be pulled in by a command still waiting (" +
                          GroupWords(*g) + ")");
        }
    }
    RelayBitmap release = 0;
    for (const InterlockGroup* g : groups) {
        if (!(pulls & g->channels)) continue;
        // A relay that the command itself would switch off counts too. For a group of 1 and 2 with
        // relay 1 on, a set-all to 0b010 gives on = 0b001: switch-over releases relay 1
        // beforehand, and refuse mode turns the command down.
        const RelayBitmap on = g->channels & ~holds & *state;
        if (on == 0) continue;
        if (m_settings.mode == InterlockMode::Refuse) {
            return refuse(RelaysInWords(LowestBit(on)) + " of " + Board(address) + " is on (" +
                          GroupWords(*g) + "); release it first");
        }
        // A toggle of all relays does otherwise once some are released (it would pull them in
        // again with the one asked for): it cannot wait for the release.
        if (effect.needsState && (on & (effect.on | effect.off))) {
            return refuse("toggling all relays of " + Board(address) + " would release " +
                          RelaysInWords(on) + " and pull in " + RelaysInWords(pulls & g->channels) +
                          " at once (" + GroupWords(*g) +
                          "); switch them one at a time, or set all relays to a bitmap");
        }
        // Groups may share relays: with groups 1, 2 and 2, 3, pulling in 2 while 1 and 3 are on
        // collects 0b101.
        release |= on;
    }
    if (release == 0) return verdict;
    verdict.kind = InterlockVerdict::Kind::ReleaseFirst;
    verdict.release = release;
    return verdict;
}

std::vector<const InterlockGroup*> Interlocks::Broken(std::uint8_t address,
                                                      RelayBitmap bitmap) const {
    std::vector<const InterlockGroup*> broken;
    for (const InterlockGroup* g : GroupsOf(address))
        if (std::popcount(bitmap & g->channels) >= 2) broken.push_back(g);
    return broken;
}

RelayBitmap Interlocks::GroupMates(std::uint8_t address, RelayBitmap channels) const {
    RelayBitmap mates = 0;
    for (const InterlockGroup* g : GroupsOf(address)) {
        // With groups 1, 2 and 2, 3, asking for relay 2 gives relays 1 and 3. Asking for 1 and 2
        // together gives all three: the first group holds both, so they are each other's mates,
        // and the second adds 3.
        const RelayBitmap mine = g->channels & channels;
        if (mine == 0) continue;
        // The others of the group; a channel of `channels` counts when another of them shares it.
        mates |= g->channels & ~mine;
        if (std::popcount(mine) >= 2) mates |= mine;
    }
    return mates;
}
