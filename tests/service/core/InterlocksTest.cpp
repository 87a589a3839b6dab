// The interlocks alone: the parsing of a group, what a command does to a board's relays, and
// the verdicts over tables of groups, state, waiting commands and commands.
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "link/BusScheduler.h"
#include "link/BusVocabulary.h"
#include "service/core/Interlocks.h"

using namespace std::chrono_literals;
using Action = BusCommand::Action;
using Verdict = InterlockVerdict::Kind;

namespace {

// Starts from an empty bitmap and ORs in one bit per channel, so the order of the channels does
// not matter and a channel given twice counts once. Channels are numbered as on the board, from 1:
// Bits({1, 32}) names the two edge relays. The tables below state both their inputs and their
// expected bitmaps with it.
RelayBitmap Bits(std::initializer_list<int> channels) {
    RelayBitmap bits = 0;
    for (const int c : channels) bits |= ChannelBit(c);
    return bits;
}

// Builds the groups through the real parser, so the verdict tables are written in the same text
// form that the parsing tests cover. The order of the texts is kept, which lets a test refer to a
// group by its index.
std::vector<InterlockGroup> Groups(const std::vector<const char*>& texts) {
    std::vector<InterlockGroup> groups;
    for (const char* text : texts) {
        std::string why;
        const std::optional<InterlockGroup> group = ParseInterlockGroup(text, why);
        // A text that does not parse marks the running test as failed and is left out. ADD_FAILURE
        // is used because the fatal ASSERT macros need a function returning void, and this one
        // returns the groups.
        if (!group) {
            ADD_FAILURE() << "group \"" << text << "\": " << why;
            continue;
        }
        groups.push_back(*group);
    }
    return groups;
}

// Sets just the groups and the mode. The dead time stays at its default of 0 ms, so the verdicts
// checked through this helper do not depend on one.
Interlocks Make(InterlockMode mode, const std::vector<const char*>& groups) {
    InterlockSettings settings;
    settings.groups = Groups(groups);
    settings.mode = mode;
    return Interlocks(settings);
}

// The board that the shorthands below address unless told otherwise. It has to match the "1:" in
// the group texts, since a group guards just the board it names; with another number here, the
// conflict cases would come out as Allow.
constexpr std::uint8_t kBoard = 1;

// The address can be overridden so that a case can aim at a board without groups: On(1, 2) is
// relay 1 of board 2.
BusCommand On(int channel, std::uint8_t address = kBoard) {
    return BusCommand::Switch(address, channel, Action::On);
}
BusCommand Off(int channel) { return BusCommand::Switch(kBoard, channel, Action::Off); }
BusCommand Toggle(int channel) { return BusCommand::Switch(kBoard, channel, Action::Toggle); }
// Action::Toggle is accepted here as well and inverts the whole board, which makes its effect
// depend on the state, unlike On and Off.
BusCommand All(Action action, std::uint8_t address = kBoard) {
    return BusCommand::SwitchAll(address, action);
}
// Replaces the state of the whole board: relays missing from the bitmap are released, not left
// alone. Set(0) is therefore a pure release, and the tables expect it to pass even while the state
// is unknown.
BusCommand Set(RelayBitmap bitmap) { return BusCommand::SetAll(kBoard, bitmap); }
// Channel 0 stands for all relays of the board, as the "pulse of all" rows expect. The 500 ms
// length plays no part in the expected results; what counts is what happens at the start and at
// the end of the pulse.
BusCommand Pulse(int channel) { return BusCommand::PulseOf(kBoard, channel, 500ms); }
// The last argument turns the pulse round: the relay is released first and pulled in when the
// pulse ends. The interlocks thus have to look at the end of this command, where a plain pulse
// pulls in at its start.
BusCommand Inverted(int channel) { return BusCommand::PulseOf(kBoard, channel, 500ms, true); }

// --- parsing --------------------------------------------------------------------------------

struct GoodGroup {
    const char* what;
    const char* text;
    std::uint8_t address;
    // Compared as a bitmap, so a range and a list naming the same relays are equal here.
    RelayBitmap channels;
    // The group written back in its normal form, which may differ from the text it was parsed
    // from.
    const char* described;
};

// GoogleTest finds this overload through the argument's type and prints the case by its
// description. Without it, a failing case would be shown as the raw bytes of the struct. It has to
// stay in the same namespace as the struct to be found.
void PrintTo(const GoodGroup& c, std::ostream* os) { *os << c.what; }

class InterlockGroupGood : public ::testing::TestWithParam<GoodGroup> {};

TEST_P(InterlockGroupGood, Parses) {
    const GoodGroup& c = GetParam();
    std::string why;
    const std::optional<InterlockGroup> group = ParseInterlockGroup(c.text, why);
    // Fatal on purpose: the lines below read through the optional, which must not happen when it
    // is empty.
    ASSERT_TRUE(group) << why;
    EXPECT_EQ(group->address, c.address);
    EXPECT_EQ(group->channels, c.channels);
    // The description is built from the parsed relays and not copied from the text. They come out
    // in ascending order, three or more neighbours are joined into a range, and two neighbours
    // stay a list: "2: 1, 3-4, 9" becomes "2: 1, 3, 4, 9", and "0: 32, 1" becomes "0: 1, 32". The
    // messages of the interlocks quote this form, so a change to it also shows in the expected
    // reasons further down.
    EXPECT_EQ(group->Describe(), c.described);
}

// Covers both ends of each range: boards 0 and 255, relays 1 and 32. Blanks and tabs may stand
// around the numbers and separators, also inside a range. Leading zeros do not make a number octal
// or invalid, so "007" is board 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterlockGroupGood,
    ::testing::Values(GoodGroup{"two relays", "1: 1, 2", 1, Bits({1, 2}), "1: 1, 2"},
                      GoodGroup{"a range", "3: 5-7", 3, Bits({5, 6, 7}), "3: 5-7"},
                      GoodGroup{"mixed", "2: 1, 3-4, 9", 2, Bits({1, 3, 4, 9}), "2: 1, 3, 4, 9"},
                      GoodGroup{"no spaces", "2:1,3-4,9", 2, Bits({1, 3, 4, 9}), "2: 1, 3, 4, 9"},
                      GoodGroup{"spaces and tabs", " 4 :\t1 ,\t2 ", 4, Bits({1, 2}), "4: 1, 2"},
                      GoodGroup{"spaces in a range", "5: 10 - 12", 5, Bits({10, 11, 12}),
                                "5: 10-12"},
                      GoodGroup{"board 0 and the edges", "0: 32, 1", 0, Bits({1, 32}), "0: 1, 32"},
                      GoodGroup{"board 255", "255: 31-32", 255, Bits({31, 32}), "255: 31, 32"},
                      GoodGroup{"leading zeros", "007: 01, 02", 7, Bits({1, 2}), "7: 1, 2"},
                      GoodGroup{"all 32", "9: 1-32", 9, kAllChannels, "9: 1-32"}),
    CaseName());

struct BadGroup {
    const char* what;
    const char* text;
    const char* fault;  // a part of `why`
};

void PrintTo(const BadGroup& c, std::ostream* os) { *os << c.what; }

class InterlockGroupBad : public ::testing::TestWithParam<BadGroup> {};

// A rejected text must yield no group and also a reason. Just a part of the reason is compared, so
// a row can pin down the words that matter to it and leave the rest of the sentence free to
// change.
TEST_P(InterlockGroupBad, NamesTheFault) {
    const BadGroup& c = GetParam();
    std::string why;
    EXPECT_FALSE(ParseInterlockGroup(c.text, why));
    // Prints the whole reason on a mismatch, since the comparison itself would just show two
    // positions.
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
}

// The relay 4294967297 is 2^32 + 1: cut down to 32 bits it would become relay 1, and the text
// would pass as the valid group 1, 2. The twenty-digit number does not fit 64 bits either. Both
// must be reported as out of range. "1: 3-3" is a well-formed range but names a single relay, so
// it fails on the size of the group instead. "1: 1-3, 2" shows that duplicates are looked for
// after ranges are expanded.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterlockGroupBad,
    ::testing::Values(
        BadGroup{"no colon", "1 1, 2", "\"1 1, 2\" has no ':' after the board"},
        BadGroup{"empty", "", "has no ':'"},
        BadGroup{"no board", ": 1, 2", "\"\" is not a board address (0..255)"},
        BadGroup{"board too high", "256: 1, 2", "\"256\" is not a board address"},
        BadGroup{"board negative", "-1: 1, 2", "\"-1\" is not a board address"},
        BadGroup{"board a word", "motor: 1, 2", "\"motor\" is not a board address"},
        BadGroup{"board in hex", "0x01: 1, 2", "\"0x01\" is not a board address"},
        BadGroup{"configuration address", "245: 1, 2", "configuration address"},
        BadGroup{"relay 0", "1: 0, 1", "relay 0 is not one of 1 to 32"},
        BadGroup{"relay 33", "1: 1, 33", "relay 33 is not one of 1 to 32"},
        BadGroup{"range past 32", "1: 30-40", "relay 40 is not one of 1 to 32"},
        BadGroup{"huge relay", "1: 1, 99999999999999999999", "is not one of 1 to 32"},
        BadGroup{"relay wrapping to 1", "1: 4294967297, 2", "is not one of 1 to 32"},
        BadGroup{"reversed range", "1: 7-5", "\"7-5\" is a reversed range; write it as 5-7"},
        BadGroup{"open range", "1: 5-", "\"5-\" is not a relay (1 to 32) or a range"},
        BadGroup{"range without start", "1: -5, 6", "\"-5\" is not a relay"},
        BadGroup{"double range", "1: 1-2-3", "\"1-2-3\" is not a relay"},
        BadGroup{"relay twice", "1: 2, 2", "relay 2 is named twice"},
        BadGroup{"relay twice by a range", "1: 1-3, 2", "relay 2 is named twice"},
        BadGroup{"one relay", "1: 3", "two or more relays; this one names only relay 3"},
        BadGroup{"one relay as a range", "1: 3-3", "two or more relays"},
        BadGroup{"no relays", "1:", "no relays after the ':'"},
        BadGroup{"empty item", "1: 1,, 2", "an empty item"},
        BadGroup{"trailing comma", "1: 1, 2,", "an empty item"},
        BadGroup{"no comma", "1: 1 2",
                 "\"1 2\" is not a relay (1 to 32) or a range of relays "
                 "such as 5-7; relays are separated by commas"},
        BadGroup{"stray word", "1: 1, 2 motor", "\"2 motor\" is not a relay"},
        BadGroup{"second colon", "1: 1, 2: 3", "\"2: 3\" is not a relay"},
        BadGroup{"a comment", "1: 1, 2 ; up and down", "is not a relay"}),
    CaseName());

// Case and surrounding blanks are ignored, but the hyphen in "switch-over" is required. An empty
// text gives no mode rather than the default one, so the caller has to tell a missing setting from
// a wrong one. The names written back are the lower-case spellings that the parser accepts.
TEST(InterlockMode, Parses) {
    EXPECT_EQ(ParseInterlockMode("refuse"), InterlockMode::Refuse);
    EXPECT_EQ(ParseInterlockMode("switch-over"), InterlockMode::SwitchOver);
    EXPECT_EQ(ParseInterlockMode("Switch-Over"), InterlockMode::SwitchOver);
    EXPECT_EQ(ParseInterlockMode(" REFUSE "), InterlockMode::Refuse);
    EXPECT_FALSE(ParseInterlockMode(""));
    EXPECT_FALSE(ParseInterlockMode("switchover"));
    EXPECT_FALSE(ParseInterlockMode("deny"));
    EXPECT_EQ(InterlockModeName(InterlockMode::Refuse), "refuse");
    EXPECT_EQ(InterlockModeName(InterlockMode::SwitchOver), "switch-over");
}

// Whether a board is on the bus is checked apart from the parsing, because the text "7: 3-5" is
// valid by itself and becomes a problem only against a list of addresses. An empty string means
// there is no problem.
TEST(InterlockBoardProblem, NamesABoardNotOnTheBus) {
    const std::vector<InterlockGroup> groups = Groups({"1: 1, 2", "7: 3-5"});
    EXPECT_EQ(InterlockBoardProblem(groups[0], {1, 2}), "");
    // The message carries both the group and the configured addresses, so the mismatch can be seen
    // from the text alone.
    EXPECT_EQ(InterlockBoardProblem(groups[1], {1, 2}),
              "interlock group 7: 3-5 is for board 7, which is not among the boards on the bus "
              "(addresses = 1, 2)");
}

// Without any settings the mode is the stricter one, Refuse, and no groups exist.
TEST(InterlockSettings, Defaults) {
    const InterlockSettings settings;
    EXPECT_TRUE(settings.groups.empty());
    EXPECT_EQ(settings.mode, InterlockMode::Refuse);
    EXPECT_EQ(settings.deadTime, 0ms);
    const Interlocks none;
    EXPECT_FALSE(none.Guards(kBoard));
    // With no group to protect, even switching on all relays of a board whose state is unknown is
    // allowed: the state matters just where a group is touched.
    EXPECT_EQ(none.Check(All(Action::On), std::nullopt).kind, Verdict::Allow);
}

// --- what a command does --------------------------------------------------------------------

struct EffectCase {
    const char* what;
    BusCommand command;
    // Empty means that the state is not known, which differs from a known bitmap of 0, where all
    // relays are off.
    std::optional<RelayBitmap> state;
    // The relays the command pulls in as soon as it is carried out. Relays that are on already are
    // not taken out: "on" of relay 3 lists relay 3 whatever the state.
    RelayBitmap on;
    RelayBitmap off;
    // True for toggles, whose result cannot be told without the state. It stays true when the
    // state is given, as it describes the kind of command and not a lack of knowledge.
    bool needsState;
    // The relays pulled in when a pulse runs out, which is the case for an inverted pulse. Kept
    // apart from `on` because at the start of that pulse the same relays are released.
    RelayBitmap onAtEnd;
    // The relays released when a plain pulse runs out; 0 for commands that are not pulses.
    RelayBitmap offAtEnd;
};

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.what; }

class CommandEffects : public ::testing::TestWithParam<EffectCase> {};

// Checks the effect by itself, with no group involved. The verdicts further down depend on what a
// command pulls in and releases, so a failure here is the first one to look at when both tables
// fail.
TEST_P(CommandEffects, Are) {
    const EffectCase& c = GetParam();
    const CommandEffect effect = EffectOf(c.command, c.state);
    EXPECT_EQ(effect.on, c.on);
    EXPECT_EQ(effect.off, c.off);
    EXPECT_EQ(effect.needsState, c.needsState);
    EXPECT_EQ(effect.onAtEnd, c.onAtEnd);
    EXPECT_EQ(effect.offAtEnd, c.offAtEnd);
}

// Gives the empty state a name and a type, so that the rows can tell "not known" from the 0 of a
// board with all relays off.
constexpr std::optional<RelayBitmap> kUnknown = std::nullopt;

// A toggle with an unknown state lists its relay in both `on` and `off`, since either may happen.
// With relays 1 and 32 on, toggling all releases those two and pulls in 2 to 31. Raw requests must
// give the same effect as the ordinary command they encode, and a poll gives none. Relay 33 does
// not exist, so its command has no effect. The masked write names relays 2, 9 and 3 and leaves
// relay 1, which is on, out of both bitmaps.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandEffects,
    ::testing::Values(
        EffectCase{"on", On(3), kUnknown, Bits({3}), 0, false, 0, 0},
        EffectCase{"off", Off(3), kUnknown, 0, Bits({3}), false, 0, 0},
        EffectCase{"toggle of a relay off", Toggle(3), Bits({1}), Bits({3}), 0, true, 0, 0},
        EffectCase{"toggle of a relay on", Toggle(3), Bits({3}), 0, Bits({3}), true, 0, 0},
        EffectCase{"toggle, state unknown", Toggle(3), kUnknown, Bits({3}), Bits({3}), true, 0, 0},
        EffectCase{"all on", All(Action::On), kUnknown, kAllChannels, 0, false, 0, 0},
        EffectCase{"all off", All(Action::Off), kUnknown, 0, kAllChannels, false, 0, 0},
        EffectCase{"toggle all", All(Action::Toggle), Bits({1, 32}), ~Bits({1, 32}), Bits({1, 32}),
                   true, 0, 0},
        EffectCase{"set-all", Set(Bits({2, 9})), kUnknown, Bits({2, 9}), ~Bits({2, 9}), false, 0,
                   0},
        EffectCase{"pulse", Pulse(4), kUnknown, Bits({4}), 0, false, 0, Bits({4})},
        EffectCase{"inverted pulse", Inverted(4), Bits({4}), 0, Bits({4}), false, Bits({4}), 0},
        EffectCase{"pulse of all", Pulse(0), kUnknown, kAllChannels, 0, false, 0, kAllChannels},
        EffectCase{"inverted pulse of all", Inverted(0), kUnknown, 0, kAllChannels, false,
                   kAllChannels, 0},
        EffectCase{"raw channel on", BusCommand::Raw(ChannelRequest(kBoard, 6, true)), kUnknown,
                   Bits({6}), 0, false, 0, 0},
        EffectCase{"raw channel off", BusCommand::Raw(ChannelRequest(kBoard, 6, false)), kUnknown,
                   0, Bits({6}), false, 0, 0},
        EffectCase{"raw set-all", BusCommand::Raw(SetAllRequest(kBoard, Bits({1, 2}))), kUnknown,
                   Bits({1, 2}), ~Bits({1, 2}), false, 0, 0},
        EffectCase{"raw poll", BusCommand::Raw(PollRequest(kBoard)), kUnknown, 0, 0, false, 0, 0},
        EffectCase{"relay out of range", On(33), kUnknown, 0, 0, false, 0, 0},
        EffectCase{"masked write: the relays it names, whatever the state",
                   BusCommand::Masked(kBoard, Bits({2, 9}), Bits({3})), Bits({1, 3}), Bits({2, 9}),
                   Bits({3}), false, 0, 0}),
    CaseName());

// --- verdicts -------------------------------------------------------------------------------

constexpr InterlockMode R = InterlockMode::Refuse;
// In this mode a conflict with a relay that is on can be answered with ReleaseFirst instead of
// Refuse. The other reasons to refuse hold in both modes, which is why many rows below come in
// pairs.
constexpr InterlockMode S = InterlockMode::SwitchOver;

const std::vector<const char*> kPair = {"1: 1, 2"};
// The groups share no relay, so a relay that is on in one must not influence a command for the
// other.
const std::vector<const char*> kTwoGroups = {"1: 1, 2", "1: 5-7"};
const std::vector<const char*> kShared = {"1: 1, 2", "1: 2, 3"};  // relay 2 in both

// One row is one call of Check: the settings, what is known of the board, what is still queued,
// the command, and the verdict expected.
struct CheckCase {
    const char* what;
    InterlockMode mode;
    std::vector<const char*> groups;
    // The relays that are on now, or kUnknown. The rows write 0u for a board known to have all
    // relays off.
    std::optional<RelayBitmap> state;
    // The relays that commands still waiting are going to pull in. They are not on yet, so they do
    // not show up in `state`, but they would meet the relay of this command once they are carried
    // out.
    RelayBitmap waitingOn;
    BusCommand command;
    Verdict kind;
    // Stays 0 for Allow and Refuse.
    RelayBitmap release;  // ReleaseFirst
    const char* says;     // Refuse: the whole reason, or a part of it after "..."
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class InterlockChecks : public ::testing::TestWithParam<CheckCase> {};

// Compares the kind, the relays to release and the reason, so a refusal for the wrong cause fails
// as well.
TEST_P(InterlockChecks, Decide) {
    const CheckCase& c = GetParam();
    const Interlocks interlocks = Make(c.mode, c.groups);
    const InterlockVerdict verdict = interlocks.Check(c.command, c.state, c.waitingOn);
    // On an unexpected refusal the reason is printed, which tells what rule the interlocks
    // applied.
    EXPECT_EQ(verdict.kind, c.kind) << verdict.why;
    EXPECT_EQ(verdict.release, c.release);
    const std::string says = c.says;
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // text begins with "...". The three dots are then cut off, and the rest may stand anywhere in
    // the reason.
    if (says.rfind("...", 0) == 0) {
        EXPECT_NE(verdict.why.find(says.substr(3)), std::string::npos) << verdict.why;
    } else {
        // Rows expecting Allow or ReleaseFirst have an empty text here, so such a verdict must
        // come without a reason.
        EXPECT_EQ(verdict.why, says);
    }
}

// The reason for a relay that is on right now. In switch-over mode the same situation mostly leads
// to ReleaseFirst and this text is not used.
const char* const kTwoOn = "relay 2 of board 1 is on (interlock group 1: 1, 2); release it first";
const char* const kOneOn = "relay 1 of board 1 is on (interlock group 1: 1, 2); release it first";
// A waiting command leads to a refusal in both modes. It also outranks a relay that is on: with
// relay 2 both on and waiting, switch-over still refuses, because releasing it now would not stop
// the queued command from pulling it in again.
const char* const kTwoWaiting =
    "relay 2 of board 1 is about to be pulled in by a command still waiting (interlock group "
    "1: 1, 2)";
// Used when the command itself would leave several relays of a group on. Releasing others first
// cannot help here, so switch-over refuses too. This is found without knowing the state: "all on"
// for an unknown board gets this reason and not the one about the unknown board.
const char* const kTogether =
    "the command pulls in relays 1 and 2 of board 1 together, which interlock group 1: 1, 2 "
    "forbids";
// Used when a command pulls in a guarded relay while the state is unknown. Pure releases and
// commands for relays outside the groups do not need the state and pass.
const char* const kUnknownBoard =
    "the relays of board 1 are not known yet, so interlock group 1: 1, 2 cannot be checked; try "
    "again once the board answers";

// A relay already on is not pulled in again, so switching it on passes even if its group is
// broken. Set-all of 2 and 9 with 1 and 9 on pulls in just relay 2; switch-over then asks to
// release relay 1 first. Toggling all cannot be split that way: with relay 1 on, releasing it
// first would leave both off, and the toggle would then pull in both. An inverted pulse of a relay
// that is off ends with it on, so it is judged like switching it on.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterlockChecks,
    ::testing::Values(
        // One relay on, the other of the group off, on or about to be.
        CheckCase{"on, the other off", R, kPair, 0u, 0, On(1), Verdict::Allow, 0, ""},
        CheckCase{"on, the other on: refuse", R, kPair, Bits({2}), 0, On(1), Verdict::Refuse, 0,
                  kTwoOn},
        CheckCase{"on, the other on: switch-over", S, kPair, Bits({2}), 0, On(1),
                  Verdict::ReleaseFirst, Bits({2}), ""},
        CheckCase{"on, the other waiting: refuse", R, kPair, 0u, Bits({2}), On(1), Verdict::Refuse,
                  0, kTwoWaiting},
        CheckCase{"on, the other waiting: switch-over", S, kPair, 0u, Bits({2}), On(1),
                  Verdict::Refuse, 0, kTwoWaiting},
        CheckCase{"on, the other on and waiting: switch-over", S, kPair, Bits({2}), Bits({2}),
                  On(1), Verdict::Refuse, 0, kTwoWaiting},
        CheckCase{"on, itself waiting", R, kPair, 0u, Bits({1}), On(1), Verdict::Allow, 0, ""},
        CheckCase{"on, a relay outside the group on and waiting", R, kPair, Bits({3}), Bits({4}),
                  On(1), Verdict::Allow, 0, ""},
        CheckCase{"on of a relay outside the group", R, kPair, Bits({1}), 0, On(3), Verdict::Allow,
                  0, ""},
        CheckCase{"on, already on", R, kPair, Bits({1}), Bits({2}), On(1), Verdict::Allow, 0, ""},
        CheckCase{"on, already on with the group broken", R, kPair, Bits({1, 2}), 0, On(1),
                  Verdict::Allow, 0, ""},
        CheckCase{"switch-over, one on and one waiting",
                  S,
                  {"1: 1-3"},
                  Bits({2}),
                  Bits({3}),
                  On(1),
                  Verdict::Refuse,
                  0,
                  "relay 3 of board 1 is about to be pulled in by a command still waiting "
                  "(interlock group 1: 1-3)"},
        CheckCase{"switch-over, two others on",
                  S,
                  {"1: 1-3"},
                  Bits({2, 3}),
                  0,
                  On(1),
                  Verdict::ReleaseFirst,
                  Bits({2, 3}),
                  ""},

        // Releases.
        CheckCase{"off, the other on", R, kPair, Bits({1, 2}), Bits({2}), Off(1), Verdict::Allow, 0,
                  ""},
        CheckCase{"off, state unknown", R, kPair, kUnknown, 0, Off(1), Verdict::Allow, 0, ""},
        CheckCase{"all off, state unknown", S, kPair, kUnknown, Bits({1}), All(Action::Off),
                  Verdict::Allow, 0, ""},
        CheckCase{"all off, the group broken", R, kPair, Bits({1, 2}), 0, All(Action::Off),
                  Verdict::Allow, 0, ""},
        CheckCase{"set-all to nothing, state unknown", R, kPair, kUnknown, 0, Set(0),
                  Verdict::Allow, 0, ""},

        // The state unknown.
        CheckCase{"on, state unknown", R, kPair, kUnknown, 0, On(1), Verdict::Refuse, 0,
                  kUnknownBoard},
        CheckCase{"on, state unknown: switch-over", S, kPair, kUnknown, 0, On(2), Verdict::Refuse,
                  0, kUnknownBoard},
        CheckCase{"on of an unguarded relay, state unknown", R, kPair, kUnknown, 0, On(3),
                  Verdict::Allow, 0, ""},

        // Boards without groups.
        CheckCase{"another board", R, kPair, Bits({2}), Bits({2}), On(1, 2), Verdict::Allow, 0, ""},
        CheckCase{"another board, all on, state unknown", R, kPair, kUnknown, 0, All(Action::On, 2),
                  Verdict::Allow, 0, ""},

        // All on and set-all.
        CheckCase{"all on: refuse", R, kPair, 0u, 0, All(Action::On), Verdict::Refuse, 0,
                  kTogether},
        CheckCase{"all on: switch-over", S, kPair, Bits({1}), 0, All(Action::On), Verdict::Refuse,
                  0, kTogether},
        CheckCase{"all on, state unknown", R, kPair, kUnknown, 0, All(Action::On), Verdict::Refuse,
                  0, kTogether},
        CheckCase{"all on, all on already", R, kPair, kAllChannels, 0, All(Action::On),
                  Verdict::Allow, 0, ""},
        CheckCase{"set-all breaking a group", S, kPair, 0u, 0, Set(Bits({1, 2, 9})),
                  Verdict::Refuse, 0, kTogether},
        CheckCase{"set-all keeping one on and pulling in the other", S, kPair, Bits({1}), 0,
                  Set(Bits({1, 2})), Verdict::Refuse, 0, kTogether},
        CheckCase{"set-all breaking a group of three",
                  R,
                  {"1: 4-6"},
                  0u,
                  0,
                  Set(Bits({4, 5, 6})),
                  Verdict::Refuse,
                  0,
                  "the command pulls in relays 4, 5 and 6 of board 1 together, which interlock "
                  "group 1: 4-6 forbids"},
        CheckCase{"set-all with one of a group", R, kPair, 0u, 0, Set(Bits({1, 9})), Verdict::Allow,
                  0, ""},
        CheckCase{"set-all keeping the one on", R, kPair, Bits({1}), Bits({9}), Set(Bits({1, 9})),
                  Verdict::Allow, 0, ""},
        CheckCase{"set-all swapping within a group: refuse", R, kPair, Bits({1}), 0, Set(Bits({2})),
                  Verdict::Refuse, 0, kOneOn},
        CheckCase{"set-all swapping within a group: switch-over", S, kPair, Bits({1, 9}), 0,
                  Set(Bits({2, 9})), Verdict::ReleaseFirst, Bits({1}), ""},
        CheckCase{"set-all swapping, the other waiting", S, kPair, 0u, Bits({1}), Set(Bits({2})),
                  Verdict::Refuse, 0, "...relay 1 of board 1 is about to be"},
        CheckCase{"set-all with a guarded relay, state unknown", R, kPair, kUnknown, 0,
                  Set(Bits({1})), Verdict::Refuse, 0, kUnknownBoard},
        CheckCase{"set-all with no guarded relay, state unknown", R, kPair, kUnknown, 0,
                  Set(Bits({9})), Verdict::Allow, 0, ""},
        CheckCase{"set-all of a broken group as it is", R, kPair, Bits({1, 2}), 0,
                  Set(Bits({1, 2, 3})), Verdict::Allow, 0, ""},

        // Pulses.
        CheckCase{"pulse, the other off", R, kPair, 0u, 0, Pulse(1), Verdict::Allow, 0, ""},
        CheckCase{"pulse, the other on: refuse", R, kPair, Bits({2}), 0, Pulse(1), Verdict::Refuse,
                  0, kTwoOn},
        CheckCase{"pulse, the other on: switch-over", S, kPair, Bits({2}), 0, Pulse(1),
                  Verdict::ReleaseFirst, Bits({2}), ""},
        CheckCase{"pulse, the other waiting", S, kPair, 0u, Bits({2}), Pulse(1), Verdict::Refuse, 0,
                  kTwoWaiting},
        CheckCase{"pulse, state unknown", R, kPair, kUnknown, 0, Pulse(1), Verdict::Refuse, 0,
                  kUnknownBoard},
        CheckCase{"pulse of all", S, kPair, 0u, 0, Pulse(0), Verdict::Refuse, 0, kTogether},
        CheckCase{"inverted pulse of a relay on", R, kPair, Bits({1}), 0, Inverted(1),
                  Verdict::Allow, 0, ""},
        CheckCase{"inverted pulse of a relay on, the other waiting", R, kPair, Bits({1}), Bits({2}),
                  Inverted(1), Verdict::Allow, 0, ""},
        CheckCase{"inverted pulse of a relay off, the other off", R, kPair, 0u, 0, Inverted(1),
                  Verdict::Allow, 0, ""},
        CheckCase{"inverted pulse of a relay off, the other on: refuse", R, kPair, Bits({2}), 0,
                  Inverted(1), Verdict::Refuse, 0, kTwoOn},
        CheckCase{"inverted pulse of a relay off, the other on: switch-over", S, kPair, Bits({2}),
                  0, Inverted(1), Verdict::ReleaseFirst, Bits({2}), ""},
        CheckCase{"inverted pulse, state unknown", R, kPair, kUnknown, 0, Inverted(1),
                  Verdict::Refuse, 0, kUnknownBoard},
        CheckCase{"inverted pulse of an unguarded relay, state unknown", R, kPair, kUnknown, 0,
                  Inverted(3), Verdict::Allow, 0, ""},
        CheckCase{"inverted pulse of all", S, kPair, Bits({1}), 0, Inverted(0), Verdict::Refuse, 0,
                  "the end of the inverted pulse pulls in relays 1 and 2 of board 1 together, "
                  "which interlock group 1: 1, 2 forbids"},
        CheckCase{"inverted pulse of all, all on already", R, kPair, kAllChannels, 0, Inverted(0),
                  Verdict::Allow, 0, ""},

        // Toggles.
        CheckCase{"toggle of a relay off, the other off", R, kPair, 0u, 0, Toggle(1),
                  Verdict::Allow, 0, ""},
        CheckCase{"toggle of a relay off, the other on: refuse", R, kPair, Bits({2}), 0, Toggle(1),
                  Verdict::Refuse, 0, kTwoOn},
        CheckCase{"toggle of a relay off, the other on: switch-over", S, kPair, Bits({2}), 0,
                  Toggle(1), Verdict::ReleaseFirst, Bits({2}), ""},
        CheckCase{"toggle of a relay on", R, kPair, Bits({1}), Bits({2}), Toggle(1), Verdict::Allow,
                  0, ""},
        CheckCase{"toggle, state unknown", S, kPair, kUnknown, 0, Toggle(1), Verdict::Refuse, 0,
                  kUnknownBoard},
        CheckCase{"toggle of an unguarded relay, state unknown", R, kPair, kUnknown, 0, Toggle(9),
                  Verdict::Allow, 0, ""},
        CheckCase{"toggle all, none on", R, kPair, 0u, 0, All(Action::Toggle), Verdict::Refuse, 0,
                  kTogether},
        CheckCase{"toggle all, both on", R, kPair, Bits({1, 2}), 0, All(Action::Toggle),
                  Verdict::Allow, 0, ""},
        CheckCase{"toggle all swapping: refuse", R, kPair, Bits({1}), 0, All(Action::Toggle),
                  Verdict::Refuse, 0, kOneOn},
        CheckCase{"toggle all swapping: switch-over", S, kPair, Bits({1}), 0, All(Action::Toggle),
                  Verdict::Refuse, 0,
                  "toggling all relays of board 1 would release relay 1 and pull in relay 2 at "
                  "once (interlock group 1: 1, 2); switch them one at a time, or set all relays "
                  "to a bitmap"},
        CheckCase{"toggle all, state unknown", S, kPair, kUnknown, 0, All(Action::Toggle),
                  Verdict::Refuse, 0, kUnknownBoard},

        // Two groups on one board; a relay in two groups.
        CheckCase{"two groups, a conflict in the second", R, kTwoGroups, Bits({1, 6}), 0, On(5),
                  Verdict::Refuse, 0,
                  "relay 6 of board 1 is on (interlock group 1: 5-7); release it first"},
        CheckCase{"two groups, the first does not count", R, kTwoGroups, Bits({2}), Bits({1}),
                  On(5), Verdict::Allow, 0, ""},
        CheckCase{"two groups, set-all swapping in both", S, kTwoGroups, Bits({1, 6}), 0,
                  Set(Bits({2, 7})), Verdict::ReleaseFirst, Bits({1, 6}), ""},
        CheckCase{"two groups, set-all breaking the second", S, kTwoGroups, 0u, 0,
                  Set(Bits({1, 5, 7})), Verdict::Refuse, 0,
                  "the command pulls in relays 5 and 7 of board 1 together, which interlock "
                  "group 1: 5-7 forbids"},
        CheckCase{"a relay in two groups: refuse", R, kShared, Bits({1, 3}), 0, On(2),
                  Verdict::Refuse, 0, kOneOn},
        CheckCase{"a relay in two groups: switch-over", S, kShared, Bits({1, 3}), 0, On(2),
                  Verdict::ReleaseFirst, Bits({1, 3}), ""},
        CheckCase{"a relay in two groups, one waiting", S, kShared, Bits({1}), Bits({3}), On(2),
                  Verdict::Refuse, 0,
                  "relay 3 of board 1 is about to be pulled in by a command still waiting "
                  "(interlock group 1: 2, 3)"},
        CheckCase{"the two ends of overlapping groups", R, kShared, Bits({1}), 0, On(3),
                  Verdict::Allow, 0, ""},

        // Raw requests.
        CheckCase{"poll, state unknown", R, kPair, kUnknown, Bits({1, 2}),
                  BusCommand::Raw(PollRequest(kBoard)), Verdict::Allow, 0, ""},
        CheckCase{"reading the address", R, kPair, kUnknown, 0,
                  BusCommand::Raw(ReadAddressRequest()), Verdict::Allow, 0, ""},
        CheckCase{"writing the address", R, kPair, Bits({1}), 0,
                  BusCommand::Raw(WriteAddressRequest(kBoard)), Verdict::Allow, 0, ""},
        CheckCase{"raw channel on, the other on", R, kPair, Bits({2}), 0,
                  BusCommand::Raw(ChannelRequest(kBoard, 1, true)), Verdict::Refuse, 0, kTwoOn},
        CheckCase{"raw channel off", R, kPair, kUnknown, 0,
                  BusCommand::Raw(ChannelRequest(kBoard, 1, false)), Verdict::Allow, 0, ""},
        CheckCase{"raw set-all breaking a group", R, kPair, 0u, 0,
                  BusCommand::Raw(SetAllRequest(kBoard, Bits({1, 2}))), Verdict::Refuse, 0,
                  kTogether},
        // A masked write leaves the relays it does not name as they are: one of them on
        // keeps the group's rule.
        CheckCase{"masked write pulling in one of a group, the other on", R, kPair, Bits({2}), 0,
                  BusCommand::Masked(kBoard, Bits({1, 9}), 0), Verdict::Refuse, 0, kTwoOn},
        CheckCase{"masked write pulling in one and releasing the other: switch-over", S, kPair,
                  Bits({2}), 0, BusCommand::Masked(kBoard, Bits({1}), Bits({2})),
                  Verdict::ReleaseFirst, Bits({2}), ""},
        CheckCase{"masked write of other relays beside an active group", R, kPair, Bits({2}), 0,
                  BusCommand::Masked(kBoard, Bits({5, 9}), Bits({6})), Verdict::Allow, 0, ""},
        CheckCase{"masked write pulling in a whole group", R, kPair, 0u, 0,
                  BusCommand::Masked(kBoard, Bits({1, 2}), 0), Verdict::Refuse, 0, kTogether}),
    CaseName());

// `pulls` holds the guarded relays that the command newly pulls in, the ones a dead time would
// have to be kept for. It is filled for a ReleaseFirst verdict too: in the first check relay 2 is
// on, so relay 1 has to wait for its release.
TEST(Interlocks, NameThePullsForTheDeadTime) {
    const Interlocks interlocks = Make(S, kTwoGroups);
    EXPECT_EQ(interlocks.Check(On(1), Bits({2})).pulls, Bits({1}));
    EXPECT_EQ(interlocks.Check(On(1), 0u).pulls, Bits({1}));
    // Relay 5 is on already and relay 9 belongs to no group, which leaves relay 1 of the three.
    EXPECT_EQ(interlocks.Check(Set(Bits({1, 5, 9})), Bits({5})).pulls, Bits({1}));
    // The relay is off and pulled in at the end of the pulse, and that counts as a pull as well.
    EXPECT_EQ(interlocks.Check(Inverted(6), 0u).pulls, Bits({6}));
    // Nothing is newly pulled in from here on: the relay is on already, is in no group, or is
    // being released.
    EXPECT_EQ(interlocks.Check(On(1), Bits({1})).pulls, 0u);
    EXPECT_EQ(interlocks.Check(On(9), 0u).pulls, 0u);
    EXPECT_EQ(interlocks.Check(Off(1), Bits({1})).pulls, 0u);
}

// Board 2 lies between two guarded boards, so this also shows that addresses are matched one by
// one and not as a range.
TEST(Interlocks, GuardTheBoardsOfTheirGroups) {
    const Interlocks interlocks = Make(R, {"1: 1, 2", "3: 4-6"});
    EXPECT_TRUE(interlocks.Guards(1));
    EXPECT_FALSE(interlocks.Guards(2));
    EXPECT_TRUE(interlocks.Guards(3));
    EXPECT_EQ(interlocks.Settings().groups.size(), 2u);
    EXPECT_EQ(interlocks.Settings().mode, R);
}

// A group counts as broken once two of its relays are on, not just when all of them are. Groups of
// other boards are left out even if they name the same relays.
TEST(Interlocks, FindTheGroupsABitmapBreaks) {
    const Interlocks interlocks = Make(R, {"1: 1, 2", "1: 5-7", "2: 1, 2"});
    const auto described = [&](std::uint8_t address, RelayBitmap bitmap) {
        std::vector<std::string> groups;
        // Broken returns pointers to groups; turning them into their descriptions lets the test
        // compare by content and gives readable output on failure.
        for (const InterlockGroup* g : interlocks.Broken(address, bitmap))
            groups.push_back(g->Describe());
        return groups;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(described(1, Bits({1, 2, 5})), Names{"1: 1, 2"});
    // Relays 5 and 7 are two of the three in 5-7, which is enough, while relay 1 alone leaves the
    // first group intact.
    EXPECT_EQ(described(1, Bits({1, 5, 7})), Names{"1: 5-7"});
    // The parentheses are needed because the macro would otherwise split its arguments at the
    // comma between the two names; braces do not protect it.
    EXPECT_EQ(described(1, Bits({1, 2, 5, 6, 7})), (Names{"1: 1, 2", "1: 5-7"}));
    // Each group has one relay on at most, and relay 9 is in neither.
    EXPECT_EQ(described(1, Bits({1, 5, 9})), Names{});
    EXPECT_EQ(described(1, 0), Names{});
    EXPECT_EQ(described(2, Bits({1, 2})), Names{"2: 1, 2"});
    EXPECT_EQ(described(3, kAllChannels), Names{});
}

// The mates of a relay are the other relays of the groups it belongs to, gathered over the groups
// of that board. The search does not go on from the mates: relay 1 gives relay 2, but not relay 3,
// which shares a group just with relay 2.
TEST(Interlocks, NameTheMatesOfChannels) {
    const Interlocks interlocks = Make(R, {"1: 1, 2", "1: 2, 3", "1: 5-7", "2: 1, 9"});
    EXPECT_EQ(interlocks.GroupMates(1, Bits({1})), Bits({2}));
    EXPECT_EQ(interlocks.GroupMates(1, Bits({2})), Bits({1, 3}));
    EXPECT_EQ(interlocks.GroupMates(1, Bits({5})), Bits({6, 7}));
    // A relay asked about can itself be in the answer when it is the mate of another: relay 1
    // brings in 2, and relay 2 brings in 1 and 3. A caller must not take the result to be free of
    // its own channels.
    EXPECT_EQ(interlocks.GroupMates(1, Bits({1, 2})), Bits({1, 2, 3}));
    EXPECT_EQ(interlocks.GroupMates(1, Bits({1, 5})), Bits({2, 6, 7}));
    // Relay 9 is grouped on board 2 but not on board 1, so the address decides; the next check
    // finds that same group from its other end.
    EXPECT_EQ(interlocks.GroupMates(1, Bits({9})), 0u);
    EXPECT_EQ(interlocks.GroupMates(2, Bits({1})), Bits({9}));
    EXPECT_EQ(interlocks.GroupMates(4, Bits({1})), 0u);
}

}  // namespace
