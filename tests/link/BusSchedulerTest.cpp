// The scheduler alone, on a simulated bus with a fake clock: commands, replies and time in,
// frames on the wire and events out.
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/BusScheduler.h"

using namespace std::chrono_literals;
using Action = BusCommand::Action;

namespace {

// An hour past the clock's epoch, so that a default-constructed time point can never be mistaken
// for the start of a run.
const BusClock::time_point kStart{std::chrono::hours(1)};

// A board on the simulated bus, answering as the relay boards do.
struct SimBoard {
    // Relay n is bit n-1: relay 5 alone shows as 0x00000010.
    RelayBitmap bitmap = 0;
    bool silent = false;  // hears nothing, answers nothing
    int dropReplies = 0;  // obeys the next N requests, but their replies are lost
    // Comes on top of kExchangeTime, which Deliver adds for the request and the reply themselves.
    std::chrono::microseconds turnaround{0};
};

SimBoard Silent() {
    SimBoard b;
    b.silent = true;
    return b;
}
// With 3 the board obeys a command's three attempts and the command still fails: the relay has
// moved although the scheduler was told nothing. The fourth request is answered again.
SimBoard Dropping(int replies) {
    SimBoard b;
    b.dropReplies = replies;
    return b;
}
SimBoard Slow(std::chrono::milliseconds turnaround) {
    SimBoard b;
    b.turnaround = turnaround;
    return b;
}
// A state the scheduler has not read yet, so a toggle or a masked write that needs it must ask the
// board first.
SimBoard Showing(RelayBitmap bitmap) {
    SimBoard b;
    b.bitmap = bitmap;
    return b;
}

// Something that happens on the bus at a time from the start.
struct Step {
    // Submit uses `command`; Silent, Speaks and DropReplies use `address`, and DropReplies also
    // `count`. The line and pulse operations concern the whole bus and use none of them.
    enum class Op { Submit, LineDown, LineUp, Silent, Speaks, DropReplies, EndPulses };
    std::chrono::milliseconds at;
    Op op;
    BusCommand command{};
    std::uint8_t address = 0;
    int count = 0;
};

// Leaves address and count at their defaults: the board is named inside the command.
Step Submit(std::chrono::milliseconds at, const BusCommand& command) {
    return {at, Step::Op::Submit, command};
}
Step Do(std::chrono::milliseconds at, Step::Op op, std::uint8_t address = 0, int count = 0) {
    return {at, op, {}, address, count};
}

// Turns a frame into the short words the tables compare, such as "1 on 5". Switching frames carry
// their relay number in D4, a set carries a whole bitmap. The config address is printed as "any",
// since it belongs to no single board.
std::string FrameText(const RelayFrame& f) {
    const std::string board =
        f[kFrameAddress] == CONFIG_ADDRESS ? std::string("any") : std::to_string(f[kFrameAddress]);
    switch (f[kFrameCommand]) {
        case CMD_QUERY_STATUS:
            return board + " poll";
        case CMD_CHANNEL_ON:
            return board + " on " + std::to_string(f[kFrameD4]);
        case CMD_CHANNEL_OFF:
            return board + " off " + std::to_string(f[kFrameD4]);
        case CMD_SET_ALL:
            return board + " set " + FormatBitmap(ReadRelayBitmap(f));
        case CMD_READ_ADDRESS:
            return board + " read address";
        // A command these tests do not expect still gets a text, so it shows up as a difference in
        // the list of frames instead of vanishing from it.
        default:
            return board + " ?";
    }
}

// Drives a scheduler as a program's loop does: sleeps until it asks to be woken or bytes
// come, sends what it says, feeds the replies in at the time their last byte arrives.
class SimBus {
public:
    // `at` is the simulated time at which Next handed the frame out, that is the start of the
    // request. The spacing checks subtract these times from one another.
    struct Sent {
        BusClock::time_point at;
        RelayFrame frame;
    };

    SimBus(BusSchedulerSettings settings, std::map<std::uint8_t, SimBoard> boards)
        : bus(std::move(settings)), boards(std::move(boards)) {}

    // May be called again between runs. The whole list is sorted anew, steps already applied
    // included, and m_nextStep is only an index into it, so an added step must not be earlier than
    // one already applied: it would move the others along and one of them would be applied twice.
    void Script(std::vector<Step> steps) {
        for (Step& s : steps) m_steps.push_back(std::move(s));
        // Stable, because steps with the same time must stay in the order written: several cases
        // submit two commands at 0 ms and expect them on the wire in that order.
        std::stable_sort(m_steps.begin(), m_steps.end(),
                         [](const Step& a, const Step& b) { return a.at < b.at; });
    }

    // Runs until `until` after the start.
    void RunTo(std::chrono::milliseconds until) {
        // Times count from kStart, not from the last call, so successive calls need growing
        // values. `now` carries over, and a time already passed could never be reached.
        const BusClock::time_point end = kStart + until;
        int idle = 0;
        // Each round goes to the next moment at which something happens, then feeds replies,
        // applies steps, asks for a frame and collects events. The guard bounds the number of
        // rounds, not the simulated time.
        for (int guard = 0; guard < 2'000'000; ++guard) {
            // WakeAt is time_point::max() when the scheduler has nothing to wait for; `end` then
            // limits the jump.
            BusClock::time_point t = std::min(bus.WakeAt(), end);
            // The owner may wake later than asked (a loaded machine).
            if (late && t == bus.WakeAt() && t > now) t += late(m_wakes++);
            // Lateness was added before this line, so it delays timed wakes alone: a reply or a
            // scripted step that comes earlier still wakes the loop at its own time.
            if (!m_replies.empty()) t = std::min(t, m_replies.front().at);
            if (m_nextStep < m_steps.size()) t = std::min(t, kStart + m_steps[m_nextStep].at);
            // A wake time that already lies in the past means "now"; simulated time must not run
            // backwards.
            t = std::max(t, now);
            // Asked to wake at a time when it then does nothing, again and again: a busy loop.
            idle = t == now ? idle + 1 : 0;
            // Counts rounds in which time stood still and no frame went out. A few are normal, for
            // instance when a reply and a step fall on one moment, hence the margin of 50. The
            // assertion leaves RunTo alone; the calling test goes on to its own checks.
            ASSERT_LT(idle, 50) << "the scheduler asks to be woken at once but sends nothing";
            now = t;
            // Replies go in before the steps of the same moment, so a reply that ends exactly when
            // the line goes down has still arrived.
            while (!m_replies.empty() && m_replies.front().at <= now) {
                // A copy, because the erase below destroys the element it came from.
                const Reply r = m_replies.front();
                m_replies.erase(m_replies.begin());
                // The arrival time is passed rather than `now`: when the loop has woken late, the
                // reply still counts from the moment its last byte came.
                bus.Feed(r.bytes.data(), r.bytes.size(), r.at);
            }
            while (m_nextStep < m_steps.size() && kStart + m_steps[m_nextStep].at <= now)
                Apply(m_steps[m_nextStep++]);
            // At most one frame is taken per round. If another were due at the same moment, the
            // next round would ask for it without time moving on.
            if (auto frame = bus.Next(now)) {
                idle = 0;
                wire.push_back({now, *frame});
                Answer(*frame);
            }
            Collect();
            // The round at `end` is completed before returning, so what falls due at that very
            // time still happens. Tests that want to leave out a poll at a round time therefore
            // stop 1 ms before it.
            if (now >= end && t == end) return;
        }
        FAIL() << "the simulation did not end";
    }

    // Frames on the wire as text, optionally without the status polls.
    std::vector<std::string> Frames(bool polls = true) const {
        // Without polls, the reads that the scheduler makes before a toggle or a masked write are
        // left out as well: they are the same status request.
        std::vector<std::string> out;
        for (const Sent& s : wire)
            if (polls || s.frame[kFrameCommand] != CMD_QUERY_STATUS)
                out.push_back(FrameText(s.frame));
        return out;
    }

    // Events as text, without the boards' every answer unless asked for.
    std::vector<std::string> Events(bool answers = false) const {
        std::vector<std::string> out;
        for (const BusEvent& e : events) {
            switch (e.kind) {
                // Answers come with nearly all traffic and would swamp the tables, so they have to
                // be asked for. " back" marks the first answer after the line came up or after the
                // board was counted silent.
                case BusEvent::Kind::BoardAnswered:
                    if (answers)
                        out.push_back("answered " + std::to_string(e.address) + " " +
                                      FormatBitmap(e.bitmap) + (e.back ? " back" : ""));
                    break;
                case BusEvent::Kind::BoardSilent:
                    out.push_back("silent " + std::to_string(e.address) + " after " +
                                  std::to_string(e.missed));
                    break;
                case BusEvent::Kind::CommandDone:
                    // Done without a reply: nothing went out for it, the event says why.
                    out.push_back("done " + e.command.Describe() +
                                  (e.hasReply ? std::string() : ": " + e.why));
                    break;
                // Gives the outcome's name but not `why`, whose wording is checked in tests of its
                // own.
                case BusEvent::Kind::CommandFailed:
                    out.push_back("failed " + e.command.Describe() + ": " +
                                  BusOutcomeName(e.outcome));
                    break;
                case BusEvent::Kind::LineLost:
                    out.push_back("line lost");
                    break;
            }
        }
        return out;
    }

    // `nth` counts from 0 and is lowered only on a matching kind, because && stops before it
    // otherwise: 1 finds the second such event. The pointer leads into `events`, which grows as
    // the run goes on, so it must not be used after another RunTo.
    const BusEvent* FindEvent(BusEvent::Kind kind, std::size_t nth = 0) const {
        for (const BusEvent& e : events)
            if (e.kind == kind && nth-- == 0) return &e;
        return nullptr;
    }

    // One entry per Submit step in the order applied, refused ones included, so entry 0 belongs to
    // the first command of the script.
    std::vector<BusSubmission> submissions;
    // How late the owner wakes for the n-th wake the scheduler asked for; on time when empty.
    std::function<BusClock::duration(int)> late;
    BusScheduler bus;
    // The board operations in Apply change these during a run. The map is sorted by address, so
    // begin() is the board with the lowest one.
    std::map<std::uint8_t, SimBoard> boards;
    // Kept between calls of RunTo, which lets a test stop, look at the state and go on from there.
    BusClock::time_point now = kStart;
    // Holds what Next gave out, whether or not a board heard it. Retries therefore appear as
    // separate entries.
    std::vector<Sent> wire;
    std::vector<BusEvent> events;
    // The boards' side of the line: while it is false, Answer lets no request through to them. The
    // scheduler is told separately.
    bool lineUp = true;

private:
    struct Reply {
        BusClock::time_point at;
        std::vector<std::uint8_t> bytes;
    };

    // Uses the time the loop has reached, not the step's own, so that the scheduler never sees
    // time go back when a step is added after its moment has passed.
    void Apply(const Step& s) {
        switch (s.op) {
            case Step::Op::Submit:
                submissions.push_back(bus.Submit(s.command, now));
                break;
            case Step::Op::LineDown:
                lineUp = false;
                // Replies still on their way are lost with the line. Left in the list, they would
                // be fed to the scheduler after it was told that the line is down.
                m_replies.clear();
                bus.LineDown(now);
                break;
            case Step::Op::LineUp:
                lineUp = true;
                bus.LineUp(now);
                break;
            case Step::Op::Silent:
                // operator[] adds a board when none has this address, so a script has to name one
                // from the test's map if it means to change that board.
                boards[s.address].silent = true;
                break;
            case Step::Op::Speaks:
                boards[s.address].silent = false;
                break;
            case Step::Op::DropReplies:
                boards[s.address].dropReplies = s.count;
                break;
            case Step::Op::EndPulses:
                bus.EndPulsesNow(now);
                break;
        }
    }

    // The order here decides what a fault means. A silent board returns before the command is
    // carried out, so its relays stay as they are; a board that drops replies has obeyed by then
    // and merely says nothing.
    void Answer(const RelayFrame& request) {
        if (!lineUp) return;
        // A request to the config address names no board, so the first one in the map answers,
        // with its real address in the reply and an empty bitmap.
        if (request[kFrameAddress] == CONFIG_ADDRESS && !boards.empty()) {
            RelayFrame reply;
            FillBitmapFrame(reply, REPLY_HEAD, boards.begin()->first, CMD_READ_ADDRESS, 0);
            Deliver(reply, boards.begin()->second);
            return;
        }
        // An address with no board behind it looks the same as a silent board: nothing comes back
        // and the scheduler has to wait out its time.
        const auto it = boards.find(request[kFrameAddress]);
        if (it == boards.end() || it->second.silent) return;
        SimBoard& board = it->second;
        const std::uint8_t command = request[kFrameCommand];
        const int channel = request[kFrameD4];
        // On and off change one bit and leave the others; a set replaces all 32. The reply below
        // is built afterwards and so shows the new state.
        if (command == CMD_CHANNEL_ON) board.bitmap |= ChannelBit(channel);
        if (command == CMD_CHANNEL_OFF) board.bitmap &= ~ChannelBit(channel);
        if (command == CMD_SET_ALL) board.bitmap = ReadRelayBitmap(request);
        if (board.dropReplies > 0) {
            --board.dropReplies;
            return;
        }
        RelayFrame reply;
        FillBitmapFrame(reply, REPLY_HEAD, request[kFrameAddress], command, board.bitmap);
        Deliver(reply, board);
    }

    // Called while `now` is still the time the request went out, so the arrival time counts from
    // the start of the request.
    void Deliver(const RelayFrame& reply, const SimBoard& board) {
        // The reply's last byte arrives after the request and the reply have passed the line.
        const auto at =
            now + std::chrono::duration_cast<BusClock::duration>(kExchangeTime) + board.turnaround;
        m_replies.push_back({at, {reply.begin(), reply.end()}});
        // The loop looks at the front alone to find the next arrival. Boards differ in turnaround,
        // so a reply added later may have to go before one already waiting.
        std::stable_sort(m_replies.begin(), m_replies.end(),
                         [](const Reply& a, const Reply& b) { return a.at < b.at; });
    }

    // Runs once a round, after the frame was taken, so the list keeps the order in which the
    // scheduler reported things. Taking the events also empties the scheduler's own list.
    void Collect() {
        for (BusEvent& e : bus.TakeEvents()) events.push_back(std::move(e));
    }

    std::vector<Step> m_steps;
    // The first step not yet applied; the ones before it stay in m_steps.
    std::size_t m_nextStep = 0;
    std::vector<Reply> m_replies;
    // Counts the wakes for which `late` was consulted, not the rounds: those begun by a reply may
    // be left out.
    int m_wakes = 0;
};

// No board listed: no polls, so the wire shows the commands alone, as tervoltctl drives it.
BusSchedulerSettings Unpolled() { return {}; }

// --- commands, replies and time to frames and events ------------------------------------------

struct Case {
    const char* what;
    std::map<std::uint8_t, SimBoard> boards;
    std::vector<Step> steps;
    // Must reach past the last expected reply. Making it longer than that strengthens a case,
    // since a frame too many would then show up in the comparison.
    std::chrono::milliseconds runFor;
    // Compared whole, with retries and with the reads made before a toggle, so a frame too many
    // fails the case just as a missing one does.
    std::vector<std::string> frames;
    std::vector<std::string> events;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It makes a failure show the case's name in place of the raw content of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class BusSchedulerCases : public ::testing::TestWithParam<Case> {};

// The line comes up before the script runs, because a command submitted while it is down is
// refused and would leave neither a frame nor an event.
TEST_P(BusSchedulerCases, FramesAndEvents) {
    const Case& c = GetParam();
    SimBus sim(Unpolled(), c.boards);
    sim.bus.LineUp(kStart);
    sim.Script(c.steps);
    sim.RunTo(c.runFor);
    EXPECT_EQ(sim.Frames(), c.frames);
    EXPECT_EQ(sim.Events(), c.events);
}

// The tables share these, and their times are chosen to fit: the pulse of 300 ms is confirmed
// about 17 ms after it goes out, so a command at 100 ms falls inside it and a run of 600 ms sees
// its end.
const BusCommand kOn5 = BusCommand::Switch(1, 5, Action::On);
const BusCommand kOff5 = BusCommand::Switch(1, 5, Action::Off);
const BusCommand kToggle5 = BusCommand::Switch(1, 5, Action::Toggle);
const BusCommand kPulse5 = BusCommand::PulseOf(1, 5, 300ms);
// Board 2 never answers: a command for it holds the line for three attempts (about 160 ms).
const BusCommand kHoldLine = BusCommand::Switch(2, 1, Action::On);

BusCommand ToggleAll(std::uint8_t address) {
    return BusCommand::SwitchAll(address, Action::Toggle);
}

// `command` given up on by its asker `ms` after the start.
BusCommand Until(BusCommand command, std::chrono::milliseconds ms) {
    // An absolute time, counted from kStart like the steps. The command came in by value, so the
    // shared constants keep having no deadline. With kHoldLine ahead of it for about 160 ms, a
    // command given 100 ms expires in the queue.
    command.deadline = kStart + ms;
    return command;
}

// Masked writes show how states are resolved. With 0x000000F0 on the board, pulling in 9-16 gives
// 0x0000FFF0. The next one pulls in 17-24 and releases 7 and 8, and is worked out from that reply:
// 0x00FFFFF0 less 0x000000C0 is 0x00FFFF30. Resolved from the first read it would have undone the
// first write. A closing edge follows a like rule: it is given up for the relays that a later,
// successful command names, and still goes out for the rest, as with "relays 2-32" after a pulse
// of all channels.
INSTANTIATE_TEST_SUITE_P(
    Table, BusSchedulerCases,
    ::testing::Values(
        Case{"commands in the order they came",
             {{1, {}}, {2, {}}},
             {Submit(0ms, kOn5), Submit(0ms, BusCommand::SwitchAll(2, true)), Submit(0ms, kOff5),
              Submit(0ms, BusCommand::SetAll(1, 0x80000001))},
             200ms,
             {"1 on 5", "2 set 0xffffffff", "1 off 5", "1 set 0x80000001"},
             {"done board 1 relay 5 ON", "done board 2 all ON", "done board 1 relay 5 OFF",
              "done board 1 set 0x80000001"}},
        Case{"a silent board: three attempts, then failed",
             {{1, Silent()}},
             {Submit(0ms, kOn5)},
             500ms,
             {"1 on 5", "1 on 5", "1 on 5"},
             {"failed board 1 relay 5 ON: silent"}},
        Case{"the board reports another state: retried, then a mismatch",
             {{1, {}}},
             {Submit(0ms, BusCommand::Raw({PollRequest(1).frame,
                                           BusExpect::Channels(ChannelBit(5), ChannelBit(5))}))},
             500ms,
             {"1 poll", "1 poll", "1 poll"},
             {"failed board 1 request 55 01 10 00 00 00 00 66: mismatch"}},
        Case{"toggle with the state unknown: the board is read first",
             {{1, Showing(ChannelBit(5))}},
             {Submit(0ms, kToggle5), Submit(0ms, kToggle5)},
             300ms,
             {"1 poll", "1 off 5", "1 on 5"},
             {"done board 1 relay 5 TOGGLE", "done board 1 relay 5 TOGGLE"}},
        Case{"toggle resolved from the latest reply, not read again",
             {{1, {}}},
             {Submit(0ms, kOn5), Submit(0ms, kToggle5)},
             300ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 ON", "done board 1 relay 5 TOGGLE"}},
        Case{"toggle on a silent board: reading it fails, nothing switched",
             {{1, Silent()}},
             {Submit(0ms, kToggle5)},
             500ms,
             {"1 poll", "1 poll", "1 poll"},
             {"failed board 1 relay 5 TOGGLE: silent"}},
        Case{"toggle of all 32: read first, then each resolved from the latest reply",
             {{1, Showing(0x0000000F)}},
             {Submit(0ms, ToggleAll(1)), Submit(0ms, ToggleAll(1))},
             300ms,
             {"1 poll", "1 set 0xfffffff0", "1 set 0x0000000f"},
             {"done board 1 all TOGGLE", "done board 1 all TOGGLE"}},
        Case{"toggle of all 32 on a silent board: nothing switched",
             {{1, Silent()}},
             {Submit(0ms, ToggleAll(1))},
             500ms,
             {"1 poll", "1 poll", "1 poll"},
             {"failed board 1 all TOGGLE: silent"}},
        Case{"pulse: the closing edge after the width",
             {{1, {}}},
             {Submit(0ms, kPulse5)},
             600ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"pulse whose opening edge failed still gets its closing edge",
             {{1, Dropping(3)}},
             {Submit(0ms, kPulse5)},
             600ms,
             {"1 on 5", "1 on 5", "1 on 5", "1 off 5"},
             {"failed board 1 relay 5 pulse 300 ms: silent",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a later command for the relay cancels the closing edge",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(100ms, kOn5)},
             600ms,
             {"1 on 5", "1 on 5"},
             {"done board 1 relay 5 pulse 300 ms",
              "done board 1 relay 5 OFF (end of pulse): a later command took over its relays",
              "done board 1 relay 5 ON"}},
        Case{"a later command queued behind the pulse cancels its closing edge too",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(0ms, kOn5)},
             600ms,
             {"1 on 5", "1 on 5"},
             {"done board 1 relay 5 pulse 300 ms",
              "done board 1 relay 5 OFF (end of pulse): a later command took over its relays",
              "done board 1 relay 5 ON"}},
        Case{"a command for another relay leaves the closing edge alone",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(100ms, BusCommand::Switch(1, 6, Action::On))},
             600ms,
             {"1 on 5", "1 on 6", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "done board 1 relay 6 ON",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"pulse of all channels, one relay decided later: the rest come back",
             {{1, {}}},
             {Submit(0ms, BusCommand::PulseOf(1, 0, 300ms)),
              Submit(100ms, BusCommand::Switch(1, 1, Action::On))},
             600ms,
             {"1 set 0xffffffff", "1 on 1", "1 set 0x00000001"},
             {"done board 1 all pulse 300 ms", "done board 1 relay 1 ON",
              "done board 1 relays 2-32 OFF (end of pulse)"}},
        Case{"inverted pulse: off, then on again",
             {{1, Showing(ChannelBit(5))}},
             {Submit(0ms, BusCommand::PulseOf(1, 5, 100ms, true))},
             300ms,
             {"1 off 5", "1 on 5"},
             {"done board 1 relay 5 inverted pulse 100 ms",
              "done board 1 relay 5 ON (end of pulse)"}},
        Case{"EndPulsesNow sends the closing edge at once",
             {{1, {}}},
             {Submit(0ms, BusCommand::PulseOf(1, 5, 86'400'000ms)), Do(100ms, Step::Op::EndPulses)},
             200ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 86400000 ms", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"EndPulsesNow while the opening edge is on the line",
             {{1, {}}},
             {Submit(0ms, BusCommand::PulseOf(1, 5, 60'000ms)), Do(5ms, Step::Op::EndPulses)},
             200ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 60000 ms", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"the closing edge survives a lost line and goes out when it is back",
             {{1, {}}},
             {Submit(0ms, kPulse5), Do(100ms, Step::Op::LineDown), Submit(150ms, kOn5),
              Do(1000ms, Step::Op::LineUp)},
             1100ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "line lost",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a lost line: the command out and the queued ones fail, once lost",
             {{1, {}}, {2, {}}},
             {Submit(0ms, kOn5), Submit(0ms, kOff5), Submit(0ms, BusCommand::SwitchAll(2, true)),
              Do(5ms, Step::Op::LineDown)},
             300ms,
             {"1 on 5"},
             {"line lost", "failed board 1 relay 5 ON: gone", "failed board 1 relay 5 OFF: gone",
              "failed board 2 all ON: gone"}},
        Case{"a pulse lost with the line after its opening edge went out still closes",
             {{1, {}}},
             {Submit(0ms, kPulse5), Do(5ms, Step::Op::LineDown), Do(500ms, Step::Op::LineUp)},
             600ms,
             {"1 on 5", "1 off 5"},
             {"line lost", "failed board 1 relay 5 pulse 300 ms: gone",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"the closing edge out when the line goes is sent again",
             {{1, {}}},
             {Submit(0ms, BusCommand::PulseOf(1, 5, 100ms)), Do(125ms, Step::Op::LineDown),
              Do(500ms, Step::Op::LineUp)},
             600ms,
             {"1 on 5", "1 off 5", "1 off 5"},
             {"done board 1 relay 5 pulse 100 ms", "line lost",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a command still waiting at its deadline is not sent; the next one is",
             {{1, {}}, {2, Silent()}},
             {Submit(0ms, kHoldLine), Submit(0ms, Until(kOn5, 100ms)), Submit(0ms, kOff5)},
             500ms,
             {"2 on 1", "2 on 1", "2 on 1", "1 off 5"},
             {"failed board 2 relay 1 ON: silent", "failed board 1 relay 5 ON: expired",
              "done board 1 relay 5 OFF"}},
        Case{"a command out before its deadline completes its retries after it",
             {{1, Dropping(2)}},
             {Submit(0ms, Until(kOn5, 10ms))},
             500ms,
             {"1 on 5", "1 on 5", "1 on 5"},
             {"done board 1 relay 5 ON"}},
        Case{"a toggle past its deadline does not even read the board",
             {{1, {}}, {2, Silent()}},
             {Submit(0ms, kHoldLine), Submit(0ms, Until(kToggle5, 100ms))},
             500ms,
             {"2 on 1", "2 on 1", "2 on 1"},
             {"failed board 2 relay 1 ON: silent", "failed board 1 relay 5 TOGGLE: expired"}},
        Case{"a deadline that passes during the read before a toggle: nothing switched",
             {{1, {}}},
             {Submit(0ms, Until(kToggle5, 10ms))},
             500ms,
             {"1 poll"},
             {"failed board 1 relay 5 TOGGLE: expired"}},
        Case{"a pulse past its deadline: neither edge goes out",
             {{1, {}}, {2, Silent()}},
             {Submit(0ms, kHoldLine), Submit(0ms, Until(kPulse5, 100ms))},
             800ms,
             {"2 on 1", "2 on 1", "2 on 1"},
             {"failed board 2 relay 1 ON: silent", "failed board 1 relay 5 pulse 300 ms: expired"}},
        Case{"the closing edge of a pulse keeps its time past the pulse's deadline",
             {{1, {}}},
             {Submit(0ms, Until(kPulse5, 50ms))},
             600ms,
             {"1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a command that expired takes no closing edge over: the relay still comes back",
             {{1, {}}, {2, Silent()}},
             {Submit(0ms, kPulse5), Submit(50ms, kHoldLine), Submit(50ms, Until(kOff5, 100ms))},
             600ms,
             {"1 on 5", "2 on 1", "2 on 1", "2 on 1", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "failed board 2 relay 1 ON: silent",
              "failed board 1 relay 5 OFF: expired", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a command lost with the line before it went out takes no closing edge over",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(5ms, kOff5), Do(6ms, Step::Op::LineDown),
              Do(500ms, Step::Op::LineUp)},
             600ms,
             {"1 on 5", "1 off 5"},
             {"line lost", "failed board 1 relay 5 pulse 300 ms: gone",
              "failed board 1 relay 5 OFF: gone", "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a later command that fails takes nothing over: the relay still comes back",
             {{1, {}}},
             {Submit(0ms, kPulse5), Do(100ms, Step::Op::DropReplies, 1, 3), Submit(100ms, kOn5)},
             600ms,
             {"1 on 5", "1 on 5", "1 on 5", "1 on 5", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "failed board 1 relay 5 ON: silent",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"masked writes of different relays one after the other keep both",
             {{1, Showing(0x000000F0)}},
             {Submit(0ms, BusCommand::Masked(1, 0x0000FF00, 0)),
              Submit(0ms, BusCommand::Masked(1, 0x00FF0000, 0x000000C0))},
             300ms,
             {"1 poll", "1 set 0x0000fff0", "1 set 0x00ffff30"},
             {"done board 1 relays 9-16 ON", "done board 1 relays 17-24 ON, 7,8 OFF"}},
        Case{"a masked write resolved from the reply of the command before it",
             {{1, {}}},
             {Submit(0ms, kOn5), Submit(0ms, BusCommand::Masked(1, 0x00000003, 0x00000100))},
             300ms,
             {"1 on 5", "1 set 0x00000013"},
             {"done board 1 relay 5 ON", "done board 1 relays 1,2 ON, 9 OFF"}},
        Case{"a masked write of one relay or of all 32 needs no state",
             {{1, Showing(0x0000000F)}},
             {Submit(0ms, BusCommand::Masked(1, 0, ChannelBit(2))),
              Submit(0ms, BusCommand::Masked(1, 0xFFFF0000, 0x0000FFFF))},
             300ms,
             {"1 off 2", "1 set 0xffff0000"},
             {"done board 1 relay 2 OFF", "done board 1 relays 17-32 ON, 1-16 OFF"}},
        Case{"a masked write on a silent board: reading it fails, nothing switched",
             {{1, Silent()}},
             {Submit(0ms, BusCommand::Masked(1, 0x0000FF00, 0))},
             500ms,
             {"1 poll", "1 poll", "1 poll"},
             {"failed board 1 relays 9-16 ON: silent"}},
        Case{"a masked write of other relays during a pulse leaves its end on time",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(100ms, BusCommand::Masked(1, 0x0000FF00, 0))},
             600ms,
             {"1 on 5", "1 set 0x0000ff10", "1 off 5"},
             {"done board 1 relay 5 pulse 300 ms", "done board 1 relays 9-16 ON",
              "done board 1 relay 5 OFF (end of pulse)"}},
        Case{"a masked write naming the pulse's relay takes its end over",
             {{1, {}}},
             {Submit(0ms, kPulse5), Submit(100ms, BusCommand::Masked(1, 0, 0x00000030))},
             600ms,
             {"1 on 5", "1 set 0x00000000"},
             {"done board 1 relay 5 pulse 300 ms",
              "done board 1 relay 5 OFF (end of pulse): a later command took over its relays",
              "done board 1 relays 5,6 OFF"}},
        Case{"pulse of all channels, a masked write of some: the rest come back on time",
             {{1, {}}},
             {Submit(0ms, BusCommand::PulseOf(1, 0, 300ms)),
              Submit(100ms, BusCommand::Masked(1, 0x000000FF, 0x0000FF00))},
             600ms,
             {"1 set 0xffffffff", "1 set 0xffff00ff", "1 set 0x000000ff"},
             {"done board 1 all pulse 300 ms", "done board 1 relays 1-8 ON, 9-16 OFF",
              "done board 1 relays 17-32 OFF (end of pulse)"}},
        Case{"reading the address at the config address",
             {{1, {}}},
             {Submit(0ms, BusCommand::Raw(ReadAddressRequest()))},
             300ms,
             {"any read address"},
             {"done any board request 55 f5 40 00 00 00 00 8a"}}),
    CaseName());

// --- the line's time --------------------------------------------------------------------------

TEST(BusScheduler, TheQuietGapFollowsEveryReplyAndEveryTimeout) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2, 3};
    // With three boards due every 10 ms there is always a poll waiting, so the distance between
    // two frames is purely the exchange and the gap. An idle moment would make the exact
    // comparisons below fail.
    settings.pollInterval = 10ms;  // more than the line carries: the line is never idle
    SimBus sim(settings, {{1, {}}, {2, Silent()}, {3, Slow(7ms)}});
    sim.bus.LineUp(kStart);
    // Puts two command replies among the polls, so that the gap is checked after those too. Board
    // 2 gets no command, which is why pollTimeout is the only wait that matters for it.
    sim.Script({Submit(40ms, kOn5), Submit(41ms, BusCommand::Switch(3, 1, Action::On))});
    sim.RunTo(2000ms);
    ASSERT_GT(sim.wire.size(), 20u);
    // Converted to clock ticks just as Deliver converts it, so the comparisons can be exact
    // instead of allowing for rounding.
    const auto exchange = std::chrono::duration_cast<BusClock::duration>(kExchangeTime);
    const auto gap = std::chrono::duration_cast<BusClock::duration>(kQuietGap);
    // The distance from one frame to the next depends on the earlier one: on the board it went to
    // and whether that board answered.
    for (std::size_t i = 1; i < sim.wire.size(); ++i) {
        const RelayFrame& before = sim.wire[i - 1].frame;
        const auto spacing = sim.wire[i].at - sim.wire[i - 1].at;
        SCOPED_TRACE(FrameText(before) + " then " + FrameText(sim.wire[i].frame));
        // The line is left quiet for the gap after the reply ends, or after the wait is up,
        // and not a moment longer.
        if (before[kFrameAddress] == 2) {
            EXPECT_EQ(spacing, sim.bus.Settings().pollTimeout + gap);
        } else if (before[kFrameAddress] == 3) {
            // Board 3 answers 7 ms late. The gap has to begin at the end of its reply; counted
            // from the request, it would already be over by then.
            EXPECT_EQ(spacing, exchange + 7ms + gap);
        } else {
            EXPECT_EQ(spacing, exchange + gap);
        }
    }
    // Four boards need four exchanges, each with its gap; the function must count the gap too, or
    // it would promise an interval the line cannot keep.
    EXPECT_EQ(BusScheduler::ReachableInterval(4), 4 * (kExchangeTime + kQuietGap));
    EXPECT_GT(kQuietGap, 3.6ms);
    EXPECT_LT(kQuietGap, 3.7ms);
}

// Mixes bursts of commands with regular polls and checks both sides: no board waits much longer
// than its interval, and no command waits for more than the exchange already on the line.
TEST(BusScheduler, PollsSpreadOverFiveBoardsWithCommandsInBetween) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2, 3, 4, 5};
    settings.pollInterval = 200ms;  // five boards take 102 ms of line time
    std::map<std::uint8_t, SimBoard> boards;
    for (std::uint8_t a = 1; a <= 5; ++a) boards[a] = {};
    SimBus sim(settings, boards);
    sim.bus.LineUp(kStart);
    std::vector<Step> steps;
    // Bursts of commands for board 3 at odd moments.
    for (int i = 0; i < 40; ++i) {
        // Steps of 137 ms do not divide the interval of 200 ms, so the commands meet the polls at
        // changing points. The last comes at 137 * 39 + 11 = 5354 ms, which leaves time to finish
        // before 6000 ms.
        const auto at = std::chrono::milliseconds(137 * i + 11);
        // The relay number runs from 1 to 32 and starts again: i = 31 gives relay 32, i = 32 gives
        // relay 1. The last eight commands therefore repeat earlier frames.
        steps.push_back(Submit(at, BusCommand::Switch(3, i % 32 + 1, Action::On)));
        if (i % 4 == 0) steps.push_back(Submit(at, BusCommand::Switch(1, 1, Action::Toggle)));
    }
    sim.Script(steps);
    sim.RunTo(6000ms);

    // Every command went out, in the order it came, none failed.
    EXPECT_EQ(sim.Events().size(), 50u);
    for (const std::string& e : sim.Events()) EXPECT_EQ(e.rfind("done", 0), 0u) << e;

    // Each board asked (polled, or a command whose reply shows it all) at least once per
    // interval, but for what waits ahead of a poll fallen due: the exchange on the line and
    // the two commands that come at once.
    const auto slack = std::chrono::duration_cast<BusClock::duration>(kExchangeTime + kQuietGap);
    std::map<std::uint8_t, BusClock::time_point> last;
    std::map<std::uint8_t, int> asked;
    for (const auto& sent : sim.wire) {
        const std::uint8_t a = sent.frame[kFrameAddress];
        // A board's first request has none before it to measure from.
        if (last.count(a)) {
            EXPECT_LE(sent.at - last[a], settings.pollInterval + 3 * slack)
                << "board " << int(a) << " at " << (sent.at - kStart) / 1ms << " ms";
        }
        last[a] = sent.at;
        ++asked[a];
    }
    // And not more often than that: a command's reply stands for a poll.
    for (std::uint8_t a = 1; a <= 5; ++a) {
        // 6000 ms at 200 ms each make 30 requests to a board; one fewer is allowed for.
        EXPECT_GE(asked[a], 29) << int(a);
        if (a != 3) {
            // Board 1 may have its 10 toggles on top, because a toggle can come shortly before or
            // after a poll.
            EXPECT_LE(asked[a], 31 + (a == 1 ? 10 : 0)) << int(a);
        }
    }
    // Commands for board 3 come every 137 ms, sooner than its interval of 200 ms, so their replies
    // replace most of its polls. With 40 commands, 12 is the most that may remain.
    EXPECT_LE(asked[3], 40 + 12);
    // Commands never wait behind a poll that has not gone out: each goes out no later than
    // one exchange after it came.
    for (int i = 0; i < 40; ++i) {
        const auto came = kStart + std::chrono::milliseconds(137 * i + 11);
        // The time is part of the search because relays 1 to 8 are switched twice: without it,
        // command 32 would find the frame of command 0.
        const auto it = std::find_if(sim.wire.begin(), sim.wire.end(), [&](const auto& s) {
            return s.frame[kFrameCommand] == CMD_CHANNEL_ON && s.frame[kFrameAddress] == 3 &&
                   s.frame[kFrameD4] == i % 32 + 1 && s.at >= came;
        });
        ASSERT_NE(it, sim.wire.end()) << i;
        // A command for board 3 is submitted ahead of the toggle of the same moment, so the
        // exchange on the line, with its gap, is all it may have to wait for.
        EXPECT_LE(it->at - came, slack) << i;
    }
}

TEST(BusScheduler, PollsOfFiveBoardsAreSpreadOverTheInterval) {
    BusSchedulerSettings settings;
    // Listed from high to low, to show that the list's order decides and not the addresses.
    settings.boards = {5, 4, 3, 2, 1};
    settings.pollInterval = 200ms;
    std::map<std::uint8_t, SimBoard> boards;
    for (std::uint8_t a = 1; a <= 5; ++a) boards[a] = {};
    SimBus sim(settings, boards);
    sim.bus.LineUp(kStart);
    // Stops 1 ms before the round at 2000 ms would begin: ten rounds of five boards make the 50
    // frames.
    sim.RunTo(1999ms);
    ASSERT_EQ(sim.wire.size(), 50u);
    for (std::size_t i = 0; i < sim.wire.size(); ++i) {
        // 200 ms shared by five boards is one poll every 40 ms, so frame 7 goes out at 280 ms, to
        // the third board of the second round. Polling the boards in a bunch would fill the
        // interval as well, but fail here.
        EXPECT_EQ(sim.wire[i].at - kStart, i * 40ms) << i;
        EXPECT_EQ(sim.wire[i].frame[kFrameAddress], 5 - i % 5) << "in the order listed";
    }
}

TEST(BusScheduler, PollsStaySpreadWhenTheOwnerWakesLate) {
    BusSchedulerSettings settings;
    // The interval stays at its default, from which the limits below come: 100 ms for a board, a
    // third of that between neighbours.
    settings.boards = {1, 2, 3};
    SimBus sim(settings, {{1, {}}, {2, {}}, {3, {}}});
    // Every third wake 9 ms late: were a poll's lateness carried on to the board's next poll,
    // the boards would drift into each other and be polled back to back.
    sim.late = [](int n) -> BusClock::duration { return n % 3 == 2 ? 9ms : 0ms; };
    sim.bus.LineUp(kStart);
    sim.RunTo(10'000ms);
    // 10 s hold 100 rounds of three boards, 300 polls; ten may be missing because of the late
    // wakes.
    ASSERT_GE(sim.wire.size(), 290u);
    std::map<std::uint8_t, BusClock::time_point> last;
    for (std::size_t i = 1; i < sim.wire.size(); ++i) {
        // Chrono divides whole milliseconds, so 100ms / 3 is 33 ms and the limit is 23 ms. A poll
        // sent 9 ms late shortens the distance to the next one to about 24 ms.
        EXPECT_GE(sim.wire[i].at - sim.wire[i - 1].at, 100ms / 3 - 10ms) << i;
        const std::uint8_t a = sim.wire[i].frame[kFrameAddress];
        if (last.count(a)) {
            // One poll on time and the next 9 ms late are 109 ms apart. Lateness that added up
            // from round to round would soon go beyond 110 ms.
            EXPECT_LE(sim.wire[i].at - last[a], 110ms) << i;
        }
        last[a] = sim.wire[i].at;
    }
}

TEST(BusScheduler, OneBoardAtTheLinesPaceLeavesTheLineIdleBetweenPolls) {
    BusSchedulerSettings settings;
    settings.boards = {7};
    SimBus sim(settings, {{7, {}}});
    sim.bus.LineUp(kStart);
    // Ten polls, at 0 to 900 ms; the one at 1000 ms is left to the second run.
    sim.RunTo(999ms);
    ASSERT_EQ(sim.wire.size(), 10u);
    for (std::size_t i = 1; i < sim.wire.size(); ++i)
        EXPECT_EQ(sim.wire[i].at - sim.wire[i - 1].at, 100ms);
    // Submitted while the line is idle: out at once, not at the next poll.
    sim.Script({Submit(1030ms, BusCommand::Switch(7, 2, Action::On))});
    sim.RunTo(1100ms);
    // The poll at 1000 ms and the command at 1030 ms. The run also covers 1100 ms, where a poll
    // would be the 13th frame: the command's reply has already shown the board's state, so the
    // next poll comes later.
    ASSERT_EQ(sim.wire.size(), 12u);
    EXPECT_EQ(sim.wire[10].at - kStart, 1000ms);
    EXPECT_EQ(sim.wire[11].at - kStart, 1030ms);
    EXPECT_EQ(FrameText(sim.wire[11].frame), "7 on 2");
}

TEST(BusScheduler, PulseIsTimedFromTheBoardsConfirmation) {
    // The slow reply separates the two moments the width could count from. Timed from the sending
    // of the opening edge, the closing edge would come too early by the exchange and 30 ms, and
    // the relay might be held for less than asked.
    SimBus sim(Unpolled(), {{1, Slow(30ms)}});
    sim.bus.LineUp(kStart);
    sim.Script({Submit(0ms, BusCommand::PulseOf(1, 5, 250ms))});
    sim.RunTo(1000ms);
    ASSERT_EQ(sim.Frames(), (std::vector<std::string>{"1 on 5", "1 off 5"}));
    const BusEvent* done = sim.FindEvent(BusEvent::Kind::CommandDone);
    ASSERT_NE(done, nullptr);
    // The event carries the time the reply's last byte arrived, which is the moment the width is
    // counted from.
    EXPECT_EQ(done->at - sim.wire[0].at, kExchangeTime + 30ms);
    EXPECT_EQ(sim.wire[1].at - done->at, 250ms);
}

TEST(BusScheduler, APulseSaysWhetherItsClosingEdgeIsStillToCome) {
    // Whoever answers for a pulse waits for its end: the closing edge, or the command that
    // made it needless.
    struct Case {
        const char* what;
        SimBoard board;
        std::vector<Step> steps;
        std::chrono::milliseconds lookAt;  // after the opening edge ended
        bool pending;
    };
    // The times are picked to look at a pulse in the middle. In the first case 100 ms lies between
    // the confirmation and the closing edge, due after about 317 ms. In the second the later
    // command, sent at 50 ms, was answered by about 67 ms. In the third the opening edge gives up
    // after about 160 ms, so at 200 ms the first attempt of the closing edge is still waiting for
    // its reply.
    const Case cases[] = {
        {"closing edge waiting for its time", {}, {Submit(0ms, kPulse5)}, 100ms, true},
        {"a later command took the relay over",
         {},
         {Submit(0ms, kPulse5), Submit(50ms, kOn5)},
         100ms,
         false},
        // Three attempts of 50 ms fail; the closing edge goes out at once and tries three times.
        {"the opening edge failed: its closing edge is on the line",
         Silent(),
         {Submit(0ms, kPulse5)},
         200ms,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBus sim(Unpolled(), {{1, c.board}});
        sim.bus.LineUp(kStart);
        sim.Script(c.steps);
        sim.RunTo(c.lookAt);
        // The pulse is the first command in every script here, so its submission has the id under
        // which its closing edge is looked up.
        const std::uint64_t id = sim.submissions.at(0).id;
        EXPECT_EQ(sim.bus.ClosingPending(id), c.pending);
        sim.RunTo(2000ms);
        // Holds for the silent board too: with no boards listed nothing polls it, and once the
        // closing edge has used up its attempts it no longer counts as pending.
        EXPECT_FALSE(sim.bus.ClosingPending(id));
    }
}

TEST(BusScheduler, ClosingEdgesLeftWithTheLineGoneCanBeNamed) {
    SimBus sim(Unpolled(), {{1, {}}});
    sim.bus.LineUp(kStart);
    // The longer pulse is submitted first, so the order of submission and the order of falling due
    // differ. Both opening edges are confirmed well before the line goes at 100 ms, and neither
    // closing edge is due by then.
    sim.Script({Submit(0ms, BusCommand::PulseOf(1, 7, 900ms)), Submit(0ms, kPulse5),
                Do(100ms, Step::Op::LineDown)});
    sim.RunTo(200ms);
    std::vector<std::string> left;
    // Each is described as the command that would still have to go out, not as the pulse it came
    // from.
    for (const BusCommand& c : sim.bus.PendingClosings()) left.push_back(c.Describe());
    // In the order they fall due.
    EXPECT_EQ(left, (std::vector<std::string>{"board 1 relay 5 OFF (end of pulse)",
                                              "board 1 relay 7 OFF (end of pulse)"}));
}

// --- boards that fall silent, a lost line ------------------------------------------------------

TEST(BusScheduler, ASilentBoardIsReportedOnceAndAskedLessOftenUntilItAnswers) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2};
    SimBus sim(settings, {{1, {}}, {2, {}}});
    sim.bus.LineUp(kStart);
    // Board 2 is deaf from 300 ms to 3000 ms: long enough for five missed polls and then for some
    // at the slower pace.
    sim.Script({Do(300ms, Step::Op::Silent, 2), Do(3000ms, Step::Op::Speaks, 2)});
    sim.RunTo(4500ms);
    // The first answer after the line came up counts as a board coming back, since nothing was
    // known of it before.
    EXPECT_EQ(sim.Events(true).front(), "answered 1 0x00000000 back");
    std::vector<std::string> twos;
    for (const std::string& e : sim.Events(true))
        if (e.find(" 2 ") != std::string::npos || e.ends_with(" 2")) twos.push_back(e);
    // Answers, five misses, one event; then back once it answers.
    ASSERT_GE(twos.size(), 3u);
    EXPECT_EQ(twos[0], "answered 2 0x00000000 back");
    const auto silent = std::find(twos.begin(), twos.end(), "silent 2 after 5");
    ASSERT_NE(silent, twos.end());
    // Further misses while it is already counted silent must not be reported again.
    EXPECT_EQ(std::count(twos.begin(), twos.end(), "silent 2 after 5"), 1);
    // Makes sure that there is an event after the silence before it is read.
    ASSERT_NE(silent + 1, twos.end());
    EXPECT_EQ(*(silent + 1), "answered 2 0x00000000 back");
    // While silent it was asked about once a second; board 1 kept its pace.
    int asked = 0, ones = 0;
    for (const auto& s : sim.wire) {
        // By 1000 ms the five misses are over and at 3000 ms the board speaks again, so this
        // window of 2 s shows the slower pace alone.
        if (s.at - kStart < 1000ms || s.at - kStart >= 3000ms) continue;
        asked += s.frame[kFrameAddress] == 2;
        ones += s.frame[kFrameAddress] == 1;
    }
    // About one poll a second gives two in the window, or three when one falls near its edge.
    // Board 1 would have 20 at 100 ms each, and may lack one.
    EXPECT_LE(asked, 3);
    EXPECT_GE(ones, 19);
}

// Follows board 2 from silent but not yet counted so, through counted silent, to answering and
// silent once more. The number of attempts must follow what the scheduler has seen of the board,
// so the failure at 4000 ms gets the full three again.
TEST(BusScheduler, ACommandForABoardCountedSilentIsTriedOnceUntilItAnswersAgain) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2};
    SimBus sim(settings, {{1, {}}, {2, Silent()}});
    sim.bus.LineUp(kStart);
    // Before it counts silent: every attempt. Once silent: one, as its polls. Its pulse's
    // closing edge keeps its retries. Once it answered again: every attempt again.
    sim.Script({Submit(100ms, BusCommand::Switch(2, 1, Action::On)),
                Submit(1000ms, BusCommand::Switch(2, 2, Action::On)),
                Submit(1500ms, BusCommand::PulseOf(2, 3, 100ms)), Do(2000ms, Step::Op::Speaks, 2),
                Do(4000ms, Step::Op::Silent, 2),
                Submit(4000ms, BusCommand::Switch(2, 4, Action::On))});
    sim.RunTo(4500ms);
    std::vector<std::string> commands;
    // The status polls to board 2 are left out; their number depends on timing that this test does
    // not check.
    for (const auto& sent : sim.wire)
        if (sent.frame[kFrameAddress] == 2 && sent.frame[kFrameCommand] != CMD_QUERY_STATUS)
            commands.push_back(FrameText(sent.frame));
    // The closing edge it left unanswered goes out again once it answers.
    EXPECT_EQ(commands, (std::vector<std::string>{"2 on 1", "2 on 1", "2 on 1", "2 on 2", "2 on 3",
                                                  "2 off 3", "2 off 3", "2 off 3", "2 off 3",
                                                  "2 on 4", "2 on 4", "2 on 4"}));
    const std::vector<std::string> events = sim.Events();
    const std::vector<std::string> expected = {"silent 2 after 5",
                                               "failed board 2 relay 2 ON: silent",
                                               "failed board 2 relay 4 ON: silent"};
    // Looks for these events anywhere in the list, because others, such as those of the pulse,
    // come between them.
    for (const std::string& e : expected)
        EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
    // Its words say how often it was tried.
    const BusEvent* once = sim.FindEvent(BusEvent::Kind::CommandFailed, 1);
    ASSERT_NE(once, nullptr);
    EXPECT_NE(once->why.find("(1 attempt,"), std::string::npos) << once->why;
}

TEST(BusScheduler, AClosingEdgeTheBoardLeftUnansweredGoesOutFirstOnceItAnswers) {
    BusSchedulerSettings settings;
    settings.boards = {1};
    SimBus sim(settings, {{1, {}}});
    sim.bus.LineUp(kStart);
    // Deaf from just after the opening edge to a second later; a masked write comes as it
    // wakes, while its state is not known.
    sim.Script({Submit(0ms, BusCommand::PulseOf(1, 5, 100ms)), Do(30ms, Step::Op::Silent, 1),
                Do(1000ms, Step::Op::Speaks, 1),
                Submit(1000ms, BusCommand::Masked(1, 0x0000FF00, 0))});
    // Far enough for the closing edge to have used up its attempts, and before the board listens
    // again.
    sim.RunTo(700ms);
    const BusEvent* failed = sim.FindEvent(BusEvent::Kind::CommandFailed);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->command.pulseEnd);
    // The failure is not the end of it: `kept` says that the scheduler holds on to the closing
    // edge and will send it again.
    EXPECT_TRUE(failed->kept);
    EXPECT_NE(
        failed->why.find("relay 5 may still be held: sent again as soon as the board answers"),
        std::string::npos)
        << failed->why;
    // A missing reply does not tell whether the board obeyed: only the reply may have been lost.
    // Keeping the old state would let a masked write be worked out from a guess.
    EXPECT_EQ(sim.bus.KnownState(1), std::nullopt) << "whether relay 5 released is not known";
    const std::uint64_t pulse = failed->id;  // events grow as the run goes on
    // The failed closing edge carries the id of its pulse, so whoever submitted the pulse can
    // still ask about its end.
    EXPECT_TRUE(sim.bus.ClosingPending(pulse));
    EXPECT_EQ(sim.boards[1].bitmap, ChannelBit(5));
    sim.RunTo(1500ms);
    std::vector<std::string> after;
    for (const auto& sent : sim.wire)
        if (sent.at - kStart >= 1000ms) after.push_back(FrameText(sent.frame));
    // The read before the masked write is the first answer: the closing edge goes next, and
    // the masked write is resolved from the state it left.
    ASSERT_GE(after.size(), 3u);
    // Compares the first three frames, as polls may follow. The third shows the order mattered:
    // worked out from the read, where relay 5 was still on, it would have been 0x0000ff10 and
    // would have held the relay.
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
              (std::vector<std::string>{"1 poll", "1 off 5", "1 set 0x0000ff00"}));
    EXPECT_EQ(sim.boards[1].bitmap, 0x0000FF00u);
    EXPECT_FALSE(sim.bus.ClosingPending(pulse));
    const std::vector<std::string> events = sim.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "done board 1 relay 5 OFF (end of pulse)"),
              events.end());
}

TEST(BusScheduler, AClosingEdgeKeptForTheBoardGoesOutWhenTheLineIsBackOrAtTheEnd) {
    // The two ways share the first 609 ms, in which the closing edge fails and is kept. They
    // differ in what sends it again: the line coming back, or the owner ending its pulses.
    for (const bool lineLost : {true, false}) {
        SCOPED_TRACE(lineLost ? "the line lost and back" : "EndPulsesNow");
        BusSchedulerSettings settings;
        settings.boards = {1};
        SimBus sim(settings, {{1, {}}});
        sim.bus.LineUp(kStart);
        // The board listens again from 600 ms, but being counted silent it is polled about once a
        // second. The step at 610 ms comes before a poll could find it answering, so it must be
        // that step which brings the closing edge out.
        sim.Script({Submit(0ms, BusCommand::PulseOf(1, 5, 100ms)), Do(30ms, Step::Op::Silent, 1),
                    Do(600ms, Step::Op::Speaks, 1)});
        if (lineLost)
            sim.Script({Do(610ms, Step::Op::LineDown), Do(620ms, Step::Op::LineUp)});
        else
            sim.Script({Do(610ms, Step::Op::EndPulses)});
        sim.RunTo(609ms);
        ASSERT_EQ(sim.boards[1].bitmap, ChannelBit(5));
        // The number of frames so far is also the index of the next one. That next frame has to be
        // the closing edge itself, with no poll ahead of it.
        const std::size_t before = sim.wire.size();
        sim.RunTo(700ms);
        ASSERT_GT(sim.wire.size(), before);
        EXPECT_EQ(FrameText(sim.wire[before].frame), "1 off 5");
        EXPECT_EQ(sim.boards[1].bitmap, 0u);
    }
}

TEST(BusScheduler, ALostLineIsOneEventAndForgetsWhatTheBoardsShowed) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2, 3};
    SimBus sim(settings, {{1, {}}, {2, {}}, {3, {}}});
    sim.bus.LineUp(kStart);
    sim.Script({Do(500ms, Step::Op::LineDown)});
    // Runs on for 1.5 s without a line, time enough for five missed polls of each board had they
    // been counted.
    sim.RunTo(2000ms);
    EXPECT_EQ(sim.Events(), (std::vector<std::string>{"line lost"}))
        << "no board is reported silent for a line that is gone";
    // A board may lose power or be switched by hand while the line is gone, so a state from before
    // must not serve for a toggle.
    EXPECT_FALSE(sim.bus.KnownState(1).has_value());
    const std::size_t sent = sim.wire.size();
    EXPECT_EQ(sim.bus.WakeAt(), BusClock::time_point::max()) << "nothing to do without a line";

    // Refused while down; then everything answers again, each board once "back".
    EXPECT_EQ(sim.bus.Submit(kOn5, sim.now).refusal, BusRefusal::LineDown);
    sim.Script({Do(2100ms, Step::Op::LineUp)});
    sim.RunTo(2500ms);
    EXPECT_GT(sim.wire.size(), sent);
    int back = 0;
    for (const std::string& e : sim.Events(true)) back += e.ends_with(" back");
    // Three boards answer for the first time after each of the two times the line came up. Their
    // later answers carry no " back".
    EXPECT_EQ(back, 6);
}

TEST(BusScheduler, RefusalsCarryTheirReason) {
    BusSchedulerSettings settings;
    settings.boards = {1, 2};
    settings.queueLimit = 64;
    // Used without SimBus, and the clock stays at kStart: nothing is answered and no time runs
    // out, so the queue changes through the calls made here alone.
    BusScheduler bus(settings);
    // This command is valid and its board is listed: the line alone is the reason, and the same
    // call is accepted once the line is up.
    EXPECT_EQ(bus.Submit(kOn5, kStart).refusal, BusRefusal::LineDown);
    bus.LineUp(kStart);
    struct Refused {
        const char* what;
        BusCommand command;
        BusRefusal refusal;
        const char* words;
    };
    // Each row breaks one rule. 86'400'001 ms is one more than a day of 86'400'000 ms. Masks 0x3
    // and 0x2 both hold relay 2, which cannot be pulled in and released at once.
    const Refused cases[] = {
        {"board not configured", BusCommand::Switch(3, 1, Action::On), BusRefusal::NotConfigured,
         "no board at address 3 is configured"},
        {"relay 33", BusCommand::Switch(1, 33, Action::On), BusRefusal::Invalid, "relay 33"},
        {"relay 0", BusCommand::Switch(1, 0, Action::Off), BusRefusal::Invalid, "relay 0"},
        {"pulse of 0 ms", BusCommand::PulseOf(1, 2, 0ms), BusRefusal::Invalid, "pulse 0 ms"},
        {"pulse longer than a day", BusCommand::PulseOf(1, 2, 86'400'001ms), BusRefusal::Invalid,
         "86400000"},
        {"a masked write pulling in and releasing one relay", BusCommand::Masked(1, 0x3, 0x2),
         BusRefusal::Invalid, "a masked write names a relay once"},
        {"a masked write of no relay", BusCommand::Masked(1, 0, 0), BusRefusal::Invalid,
         "board 1 no relays"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        const BusSubmission s = bus.Submit(c.command, kStart);
        EXPECT_FALSE(s.accepted);
        EXPECT_EQ(s.refusal, c.refusal);
        EXPECT_NE(s.why.find(c.words), std::string::npos) << s.why;
    }
    // The config address is no board's: reading the address is never refused for it.
    EXPECT_TRUE(bus.Submit(BusCommand::Raw(ReadAddressRequest()), kStart).accepted);
    // A full queue: the command out does not count, 64 wait, the next is refused.
    ASSERT_TRUE(bus.Next(kStart).has_value());
    for (int i = 1; i < 64; ++i)
        ASSERT_TRUE(bus.Submit(BusCommand::Switch(2, i % 32 + 1, Action::On), kStart).accepted)
            << i;
    // i runs from 1 to 63. The next command is the 64th and fits exactly; the one after it is
    // refused.
    EXPECT_EQ(bus.QueueLength(), 63u);
    EXPECT_TRUE(bus.Submit(kOn5, kStart).accepted);
    const BusSubmission full = bus.Submit(kOff5, kStart);
    EXPECT_EQ(full.refusal, BusRefusal::QueueFull);
    EXPECT_EQ(full.why, "too many commands waiting (64)");
    // Dropping the queue fails each one with its reason, then there is room again.
    EXPECT_EQ(bus.DropQueued(kStart), 64u);
    const auto events = bus.TakeEvents();
    // Exactly the 64 commands dropped: the refused submissions left no events, their reason was in
    // the return value, and the request on the line is not touched.
    ASSERT_EQ(events.size(), 64u);
    EXPECT_EQ(events.back().kind, BusEvent::Kind::CommandFailed);
    EXPECT_EQ(events.back().outcome, BusOutcome::Interrupted);
    EXPECT_TRUE(bus.Submit(kOff5, kStart).accepted);
}

TEST(BusScheduler, WithoutBoardsListedAnyAddressIsTakenAndNothingIsPolled) {
    SimBus sim(Unpolled(), {{9, {}}});
    sim.bus.LineUp(kStart);
    sim.RunTo(1000ms);
    EXPECT_TRUE(sim.wire.empty());
    // Nothing queued, on the line or due. Callers that run until the scheduler is idle depend on
    // this.
    EXPECT_TRUE(sim.bus.Idle());
    sim.Script({Submit(1000ms, BusCommand::Switch(9, 3, Action::On))});
    sim.RunTo(1100ms);
    EXPECT_EQ(sim.Frames(), (std::vector<std::string>{"9 on 3"}));
    const BusEvent* done = sim.FindEvent(BusEvent::Kind::CommandDone);
    ASSERT_NE(done, nullptr);
    // The id given at submission comes back in the event; that is how a result is matched to its
    // command.
    EXPECT_EQ(done->id, sim.submissions[0].id);
    EXPECT_EQ(done->bitmap, ChannelBit(3));
    // The reply to a command is remembered like the answer to a poll, even for a board that is not
    // listed.
    EXPECT_EQ(sim.bus.KnownState(9), ChannelBit(3));
}

TEST(BusScheduler, ALateReplyFedBeforeTheDeadlineCounts) {
    BusScheduler bus;
    bus.LineUp(kStart);
    ASSERT_TRUE(bus.Submit(kOn5, kStart).accepted);
    ASSERT_TRUE(bus.Next(kStart).has_value());
    // There is a deadline as long as a request is waiting for its reply, and none once the reply
    // is complete, as the last check shows.
    ASSERT_TRUE(bus.ReplyDeadline().has_value());
    // A reply cannot be complete before the request and the reply have both passed the line.
    EXPECT_EQ(*bus.ReplyEarliest() - kStart, kExchangeTime);
    RelayFrame reply;
    FillBitmapFrame(reply, REPLY_HEAD, 1, CMD_CHANNEL_ON, ChannelBit(5));
    // Half the reply, then the rest just before the deadline.
    bus.Feed(reply.data(), 3, kStart + 15ms);
    // A frame has 8 bytes. Three are in, so the part received is kept until the rest comes.
    EXPECT_EQ(bus.ReplyBytesMissing(), 5u);
    // The deadline itself is already too late, so a nanosecond before it is the last moment at
    // which a reply counts.
    bus.Feed(reply.data() + 3, 5, *bus.ReplyDeadline() - 1ns);
    const auto events = bus.TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    // The board's new state is reported before the command that caused it, so a listener that
    // handles the second event already knows the state.
    EXPECT_EQ(events[0].kind, BusEvent::Kind::BoardAnswered);
    EXPECT_EQ(events[1].kind, BusEvent::Kind::CommandDone);
    EXPECT_FALSE(bus.ReplyDeadline().has_value());
}

}  // namespace

// --- no board left unpolled -------------------------------------------------------------------

struct FloodCase {
    const char* what;
    std::map<std::uint8_t, SimBoard> boards;  // board 1 gets the flood
    // The longest a board's shown state may go without being renewed, however many commands are
    // waiting.
    std::chrono::milliseconds maxStateAge;
};

// Declared next to FloodCase, outside the unnamed namespace, because GoogleTest looks it up in the
// namespace of its argument.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.what; }

class BusSchedulerFlood : public ::testing::TestWithParam<FloodCase> {};

// Keeps the queue full for 10 s and checks that polls still get through: often enough to keep each
// answering board's state young, rarely enough not to hold the commands up, and without the line
// resting.
TEST_P(BusSchedulerFlood, EveryBoardIsPolledWithinTheMaximumStateAge) {
    const FloodCase& c = GetParam();
    BusSchedulerSettings settings;
    // The boards come out of the map in ascending order of address, so board 1, which gets the
    // commands, is listed first.
    for (const auto& [address, board] : c.boards) settings.boards.push_back(address);
    settings.maxStateAge = c.maxStateAge;
    SimBus sim(settings, c.boards);
    sim.bus.LineUp(kStart);
    // Faster than the line carries them: the queue fills and stays full (the rest refused).
    constexpr auto kSpan = 10'000ms;
    std::vector<Step> steps;
    // 2000 commands, one every 5 ms, while an exchange with its gap takes about 20 ms. The relays
    // run from 1 to 32 and the action changes after each pass: command 32, at 160 ms, switches
    // relay 1 off again.
    for (auto at = 0ms; at < kSpan; at += 5ms)
        steps.push_back(
            Submit(at, BusCommand::Switch(1, static_cast<int>(at / 5ms) % 32 + 1,
                                          at / 5ms / 32 % 2 ? Action::Off : Action::On)));
    sim.Script(steps);
    sim.RunTo(kSpan);
    // The checks below are about a line under full load; if the queue had run empty they would
    // prove nothing.
    ASSERT_GT(sim.bus.QueueLength(), 0u) << "the queue ran empty";

    // What one request to a board takes on the line: the reply (or the wait), then the gap.
    const auto gap = std::chrono::duration_cast<BusClock::duration>(kQuietGap);
    auto took = [&](std::uint8_t address) -> BusClock::duration {
        const SimBoard& board = c.boards.at(address);
        if (board.silent) return settings.pollTimeout + gap;
        return std::chrono::duration_cast<BusClock::duration>(kExchangeTime) + board.turnaround +
               gap;
    };
    // The silent boards are left out here, as their wait is no exchange. This is the margin by
    // which a poll fallen due may be late, because a request on the line is never cut short.
    BusClock::duration longest{};
    for (const auto& [address, board] : c.boards)
        if (!board.silent) longest = std::max(longest, took(address));

    std::map<std::uint8_t, BusClock::time_point> last;
    std::map<std::uint8_t, BusClock::duration> oldest;
    for (const BusEvent& e : sim.events) {
        if (e.kind != BusEvent::Kind::BoardAnswered) continue;
        // try_emplace keeps an entry that exists and otherwise puts in kStart, so a board's first
        // answer is measured from the start of the run.
        const auto before = last.try_emplace(e.address, kStart).first->second;
        oldest[e.address] = std::max(oldest[e.address], e.at - before);
        last[e.address] = e.at;
    }
    std::map<std::uint8_t, std::vector<BusClock::time_point>> polls;
    for (const auto& sent : sim.wire)
        if (sent.frame[kFrameCommand] == CMD_QUERY_STATUS)
            polls[sent.frame[kFrameAddress]].push_back(sent.at);
    for (const auto& [address, board] : c.boards) {
        SCOPED_TRACE("board " + std::to_string(address));
        if (board.silent) {
            // Not answering: asked once per silent interval all the same.
            ASSERT_FALSE(polls[address].empty());
            for (std::size_t i = 1; i < polls[address].size(); ++i)
                EXPECT_LE(polls[address][i] - polls[address][i - 1],
                          settings.silentPollInterval + longest);
            continue;
        }
        // Adds the time from the last answer to the end of the run. Otherwise a board that was
        // forgotten halfway would show no long interval at all.
        oldest[address] = std::max(oldest[address], sim.now - last[address]);
        EXPECT_LE(oldest[address], c.maxStateAge + longest);
        // No more often than that keeps: board 1's commands show it, the others are polled
        // about once per age.
        if (address == 1) {
            // Each reply to board 1's commands carries its whole state, so polling it as well
            // would waste line time.
            EXPECT_TRUE(polls[address].empty()) << polls[address].size();
        } else {
            // A poll may go out ahead of its age by as much as one exchange per board and one
            // more. With four boards at about 20 ms that is some 100 ms, so 10'000 ms allow 10'000
            // / 900 = 11 polls and one at the start, 12 in all.
            const auto early = static_cast<long>(c.boards.size() + 1) * longest;
            EXPECT_LE(static_cast<long>(polls[address].size()),
                      kSpan / (c.maxStateAge - early) + 1);
        }
    }
    // Polls of the boards that answer go with commands between them, so that no command
    // waits for more than one (a board that does not answer is asked when its turn comes;
    // at the start every state is as old as the line).
    auto answeringPoll = [&](const SimBus::Sent& sent) {
        return sent.frame[kFrameCommand] == CMD_QUERY_STATUS &&
               !c.boards.at(sent.frame[kFrameAddress]).silent && sent.at >= kStart + c.maxStateAge;
    };
    for (std::size_t i = 1; i < sim.wire.size(); ++i)
        EXPECT_FALSE(answeringPoll(sim.wire[i]) && answeringPoll(sim.wire[i - 1]))
            << "two polls back to back at " << (sim.wire[i].at - kStart) / 1ms << " ms";
    // And the line was never idle while commands waited.
    for (std::size_t i = 1; i < sim.wire.size(); ++i)
        ASSERT_EQ(sim.wire[i].at - sim.wire[i - 1].at, took(sim.wire[i - 1].frame[kFrameAddress]))
            << i;
}

// A case added here needs an age well above one exchange per board and one more, or the limit on
// the number of polls divides by zero or less. Eight boards at about 20 ms need more than 180 ms
// and have 400. With board 2 slower by 12 ms, an exchange counts as about 32 ms, so four boards
// need more than 160 ms and have 250.
INSTANTIATE_TEST_SUITE_P(
    Table, BusSchedulerFlood,
    ::testing::Values(
        FloodCase{"four boards at the default age", {{1, {}}, {2, {}}, {3, {}}, {4, {}}}, 1000ms},
        FloodCase{"eight boards, a short age",
                  {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}, {8, {}}},
                  400ms},
        FloodCase{"a slow board and one that does not answer",
                  {{1, {}}, {2, Slow(12ms)}, {3, {}}, {4, Silent()}},
                  250ms}),
    CaseName());
