#pragma once
// Interlocks: groups of relays of one board that must never be pulled in together, such as the
// two directions of a motor. The logic alone, with no input or output and no clock: the core
// asks, before it submits a command, whether the command may go, and does the waiting itself.
//
//     [interlock]
//     group = 1: 1, 2          ; board 1, relays 1 and 2
//     group = 3: 5-7           ; board 3, relays 5, 6 and 7
//     mode = switch-over       ; or refuse (the default)
//     dead_time = 200          ; ms between releasing one relay of a group and pulling in another
//
// refuse: a command that would pull in a relay while another of its group is on (by the board's
// confirmed state) or about to be pulled in (by a command still waiting, or the closing edge of
// an inverted pulse) is refused with a reason naming that relay and its group.
// switch-over: the others of the group that are on are released first (the verdict names them);
// the core waits for the board's confirmation and the dead time, checks the command again with
// the new state and then sends it. One only about to be pulled in cannot be released first: the
// command is refused.
// In both modes a command that pulls in two or more relays of one group itself (a set-all or
// all-on that breaks a group) is refused: which one was meant cannot be guessed. Releasing is
// never refused, nor a command that pulls in nothing new. While the board's relays are not known
// (it has not answered yet), a command that could pull in a guarded relay is refused.
//
// Pulses: a normal pulse is checked as switching its relay (or all 32) on. An inverted pulse
// releases its relay at once and switches it on at the end (the scheduler's closing edge pulls
// the relay in whatever it was before): when the relay is on now, that end returns it to a
// state that already kept the groups and the pulse is allowed; when it is off, the end pulls it
// in and is checked as switching it on. An inverted pulse of all 32 relays ends with all on.
// A masked write is checked by the relays it names: those it pulls in and those it releases;
// the others stay as the board shows them, so the confirmed state decides for them. Raw
// requests that switch relays (channel on or off, set-all) are checked as the command they
// carry; polls and address requests are allowed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/BusScheduler.h"
#include "link/BusVocabulary.h"

struct InterlockGroup {
    std::uint8_t address = 0;
    RelayBitmap channels = 0;  // two or more channels
    // "1: 1, 2", "3: 5-7": as the group is written in the configuration file.
    std::string Describe() const;
};

enum class InterlockMode { Refuse, SwitchOver };

struct InterlockSettings {
    std::vector<InterlockGroup> groups;
    InterlockMode mode = InterlockMode::Refuse;
    std::chrono::milliseconds deadTime{0};
};

// One `group =` value: "1: 1, 2", "3: 5-7", "2: 1, 3-4, 9". Refuses, with `why` naming the fault:
// no colon, a bad board number (0..255, and not the configuration address CONFIG_ADDRESS), a
// channel out of 1..32, a reversed or malformed range, a channel named twice, fewer than two
// channels, stray text.
std::optional<InterlockGroup> ParseInterlockGroup(const std::string& text, std::string& why);
// "refuse" or "switch-over", in any case.
std::optional<InterlockMode> ParseInterlockMode(const std::string& text);
// "refuse", "switch-over".
std::string InterlockModeName(InterlockMode mode);
// A group whose board is not among the bus's boards: the reason, else empty.
std::string InterlockBoardProblem(const InterlockGroup& group,
                                  const std::vector<std::uint8_t>& boards);

// What a command does to its board's relays, given their state before (toggles need it).
struct CommandEffect {
    RelayBitmap on = 0;   // switched on when the command goes out (a set-all: all it leaves on)
    RelayBitmap off = 0;  // switched off when the command goes out
    // The state decides the effect (a toggle). With the state unknown, `on` and `off` both hold
    // the toggled relays: either may happen.
    bool needsState = false;
    RelayBitmap onAtEnd = 0;   // switched on by the closing edge of an inverted pulse
    RelayBitmap offAtEnd = 0;  // switched off by the closing edge of a normal pulse
};
CommandEffect EffectOf(const BusCommand& command, std::optional<RelayBitmap> state);

struct InterlockVerdict {
    enum class Kind { Allow, Refuse, ReleaseFirst };
    Kind kind = Kind::Allow;
    RelayBitmap release = 0;  // ReleaseFirst: switch these off first
    // Guarded channels the command pulls in, now or at the end of an inverted pulse (the core
    // times the dead time by these).
    RelayBitmap pulls = 0;
    std::string why;  // Refuse: the reason, naming the channel that is on and its group
};

class Interlocks {
public:
    explicit Interlocks(InterlockSettings settings = {});

    // Whether `address` has a group.
    bool Guards(std::uint8_t address) const;
    const InterlockSettings& Settings() const { return m_settings; }

    // `state`: the board's confirmed relays, nullopt when unknown; `waitingOn`: relays that
    // commands still waiting, or closing edges of pulses, will pull in.
    InterlockVerdict Check(const BusCommand& command, std::optional<RelayBitmap> state,
                           RelayBitmap waitingOn = 0) const;

    // Groups that a reported bitmap breaks (two or more of one group on), for an error log.
    std::vector<const InterlockGroup*> Broken(std::uint8_t address, RelayBitmap bitmap) const;

    // Every channel that shares a group with one of `channels` on `address` (dead time
    // bookkeeping): a channel of `channels` is in it only when it shares a group with another.
    RelayBitmap GroupMates(std::uint8_t address, RelayBitmap channels) const;

private:
    std::vector<const InterlockGroup*> GroupsOf(std::uint8_t address) const;

    InterlockSettings m_settings;
};
