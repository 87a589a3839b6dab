#pragma once
// What goes on the relay bus next, for a program that owns the line and uses it as fast as it
// goes. No input or output and no clock of its own: the owner feeds in the bytes received with
// their time, asks at a given time what to send, and sleeps until WakeAt():
//
//     BusSchedulerSettings settings;
//     settings.boards = {1, 2, 3, 4};                               // polled; may be none
//     BusScheduler bus(settings);
//     bus.LineUp(now);
//     bus.Submit(BusCommand::Switch(1, 5, BusCommand::Action::On), now);
//     // in the loop, at time `now`:
//     bus.Feed(bytes, count, at);                                   // whatever came in
//     if (auto frame = bus.Next(now)) write(*frame);                // write failed: LineDown
//     for (const BusEvent& e : bus.TakeEvents()) { ... }
//     // sleep until bus.WakeAt() or until bytes come
//
// The line: one request at a time. The next goes out once the previous reply is complete (or
// its wait is up) and the line has then been quiet for the gap (default 3.5 character times).
//
// Order: due closing edges of pulses first (they keep time), then commands in the order they
// were submitted, then status polls. Each listed board is polled once per poll interval, on
// its own schedule (spread over the interval at start, not moved by a poll that went out late),
// the most overdue first, so polls stay spread and no board is starved when the line is full.
// A command's reply shows the whole board as a poll's does: the board's next poll then comes
// an interval after the command.
// No board is left unpolled: a poll whose board's state would otherwise grow older than
// `maxStateAge` goes before the next command (the polls that must go soonest first, with one
// exchange to spare), so a queue that never empties still leaves each board polled that often
// and takes the rest of the line. A board that does not answer counts as due whenever its poll
// is (every poll interval, or every `silentPollInterval` once counted silent).
// A board that has stayed silent for `silentAfter` requests in a row is asked only once per
// `silentPollInterval`, so that it does not take the line's time from the boards that answer;
// a command for it is tried once, as its polls are, until it answers again (the closing edge
// of a pulse keeps its retries: the relay must come back). Boards not listed keep their
// retries.
//
// Pulses: the opening edge is a command like any other; the closing edge falls due `pulseMs`
// after the board confirmed the opening edge. When the opening edge failed, its closing edge
// goes out at once: the relay may have switched without its reply reaching us. A pending
// closing edge survives a lost line and goes out once the line is back. A later command for
// the same relay takes over when it goes out: the closing edge no longer touches that relay (a
// closing edge of a single relay is dropped, with a CommandDone that says so; one of all
// channels leaves that relay as the board last showed it). A command that never goes out
// (expired, dropped, the line lost) takes nothing over, so no relay is left pulled in by a
// command that did not happen. EndPulsesNow brings every closing edge forward.
//
// Toggle, of one relay or of all 32: resolved when it goes out, from the board's latest reply,
// so two toggles in a row switch twice. When no reply of the board is known (at start, after
// it fell silent or the line was lost), the board is read first with a status request (retried
// as a command), and the toggle resolved from that reply; when the read fails, the toggle fails
// with its reason.
//
// Deadline: a command whose deadline has passed (its asker gave up) is never started, nor the
// read before a toggle: it fails as Expired. Once its first attempt is out, its retries
// complete. A pulse's closing edge has no deadline.
//
// Commands are refused, with a reason, when the line is down, when the queue holds
// `queueLimit` commands, when the command is malformed, and, when boards are listed, when it
// is for an address not listed. With no board listed (a program that polls nothing), any
// address is taken. Requests to the config address (reading or writing the address) are
// never refused for their address.
//
// A status reply of a listed board that changes two or more relays that no request to the
// board decided since its last state taken (a reply whose bytes the line changed in a way the
// 8-bit sum missed, more likely than several relays switching at once unasked) is read again
// before it counts: the board's state, its BoardAnswered and the base of a toggle stay as
// they were (but for the relays a command decided, which its reply confirms) until a second
// reply agrees; a second reply that differs discards the first (counted garbled instead of a
// reply) and is judged in its place. The read goes before the next command. A change of one
// relay nobody asked for (someone else on the line, a board's own doing) is taken at once.
//
// Events carry their reason: a board answered (every status reply, with its bitmap), a board
// stayed silent for `silentAfter` requests in a row (once, until it answers again), a command
// done or failed (with the transaction's outcome and DescribeFailure's words), the line lost
// (once; the queued commands then fail, pending closing edges stay).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/BusTransaction.h"
#include "link/BusVocabulary.h"

struct BusCommand {
    enum class Kind {
        Channel,  // one relay: On, Off or Toggle
        All,      // all 32 relays On, Off or Toggle (the set-all command)
        Set,      // all 32 relays to `bitmap` (the set-all command)
        Pulse,    // one relay (or all, channel 0) to `action`, back after `pulseMs`
        Request,  // a ready request (a poll, reading or writing the address)
    };
    enum class Action { On, Off, Toggle };

    Kind kind = Kind::Channel;
    Action action = Action::On;  // Channel; All and Pulse: On or Off (Off: an inverted pulse)
    std::uint8_t address = 0;
    int channel = 0;                  // Channel: 1..32; Pulse: 1..32, or 0 for all channels
    RelayBitmap bitmap = 0;           // Set
    std::uint32_t pulseMs = 0;        // Pulse: 1..kLongestPulse
    BusRequest request;               // Request; its frame gives the address
    std::optional<BusTiming> timing;  // the scheduler's command timing when not given
    // Not started at or after this time: the command then fails as Expired.
    std::optional<BusClock::time_point> deadline;
    // Set by the scheduler on the closing edge of a pulse (a Channel or Set command).
    bool pulseEnd = false;

    static BusCommand Switch(std::uint8_t address, int channel, Action action);
    static BusCommand SwitchAll(std::uint8_t address, bool on);
    static BusCommand SwitchAll(std::uint8_t address, Action action);
    static BusCommand SetAll(std::uint8_t address, RelayBitmap bitmap);
    static BusCommand PulseOf(std::uint8_t address, int channel, std::chrono::milliseconds width,
                              bool invert = false);
    static BusCommand Raw(const BusRequest& request);

    // The board's address the command goes to.
    std::uint8_t Address() const;
    // "board 1 relay 5 ON", "board 1 all OFF", "board 2 relay 3 pulse 500 ms",
    // "board 2 relay 3 OFF (end of pulse)".
    std::string Describe() const;
};

enum class BusRefusal {
    None,
    LineDown,       // the line is not open
    QueueFull,      // queueLimit commands wait
    NotConfigured,  // no board at that address is listed
    Invalid,        // a channel, width or action out of range
};

struct BusSubmission {
    bool accepted = false;
    std::uint64_t id = 0;  // events about this command carry it
    BusRefusal refusal = BusRefusal::None;
    std::string why;  // the refusal in words
};

struct BusEvent {
    enum class Kind {
        BoardAnswered,  // a status reply from `address` with `bitmap`; `back`: first since
                        // start, since it fell silent or since the line was lost
        BoardSilent,    // `address` left `missed` requests in a row unanswered
        CommandDone,    // confirmed by the board; `bitmap` (status) or `reply` as it answered
        CommandFailed,  // `outcome` and `why`; `reply` when the board answered otherwise
        LineLost,       // the owner reported the line gone
    };
    Kind kind = Kind::LineLost;
    BusClock::time_point at{};
    std::uint8_t address = 0;
    RelayBitmap bitmap = 0;
    bool back = false;
    int missed = 0;
    std::uint64_t id = 0;
    BusCommand command;
    BusOutcome outcome = BusOutcome::Pending;
    std::string why;
    bool hasReply = false;
    RelayFrame reply{};
};

// What went on the line since start: every attempt of a request is an exchange, and ends with
// a valid reply, with nothing (a timeout) or with bytes that made no valid reply (garbled).
struct BusCounters {
    std::uint64_t exchanges = 0;
    std::uint64_t replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t garbled = 0;
};

struct BusSchedulerSettings {
    std::vector<std::uint8_t> boards;  // boards polled, in this order at start; may be empty
    std::chrono::milliseconds pollInterval{100};
    std::chrono::nanoseconds quietGap = kQuietGap;
    // A request and its reply take 16.7 ms at 9600 baud; the rest is the board's turnaround.
    BusTiming commandTiming{std::chrono::milliseconds(50), 2};
    std::chrono::milliseconds pollTimeout{50};  // polls are not retried
    std::size_t queueLimit = 64;
    // Each listed board is polled at least this often, whatever waits (at least pollInterval).
    std::chrono::milliseconds maxStateAge{1000};
    int silentAfter = 5;
    std::chrono::milliseconds silentPollInterval{1000};
};

class BusScheduler {
public:
    explicit BusScheduler(BusSchedulerSettings settings = {});
    BusScheduler(const BusScheduler&) = delete;
    BusScheduler& operator=(const BusScheduler&) = delete;

    // The line is open (again): polls restart, spread over one interval from `now`; due
    // closing edges go out first.
    void LineUp(BusClock::time_point now);
    // The line is gone: one LineLost event; the request out and the queued commands fail
    // (Gone), every board counts as not answering and its state as unknown. Pending closing
    // edges, and the closing edge of a pulse whose opening edge went out, stay.
    void LineDown(BusClock::time_point now);
    bool LineIsUp() const { return m_lineUp; }

    // Queues a command behind the others, or refuses it.
    BusSubmission Submit(const BusCommand& command, BusClock::time_point now);

    // Bytes received at `at`. Bytes while no request is out are dropped (noise, late replies).
    void Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at);
    void Feed(const std::vector<std::uint8_t>& data, BusClock::time_point at) {
        Feed(data.data(), data.size(), at);
    }
    // Settles what `now` has ended and returns the frame to send now, if any; it counts as
    // sent at `now`. When the write fails, call LineDown.
    std::optional<RelayFrame> Next(BusClock::time_point now);
    // When Next has something to do at the latest (a deadline, the end of the gap, a poll or
    // a closing edge falling due); time_point::max() when nothing waits. Bytes received call
    // for Feed at any time.
    BusClock::time_point WakeAt() const;

    // While a request is out: its deadline. A reply read late (the owner woke late) counts as
    // in time when fed just before it.
    std::optional<BusClock::time_point> ReplyDeadline() const;
    // While a request is out: the earliest its reply can be complete (sent plus the
    // exchange's line time), and the bytes of a reply begun that are still missing.
    std::optional<BusClock::time_point> ReplyEarliest() const;
    std::size_t ReplyBytesMissing() const;

    // Every pending closing edge falls due at `now`; a pulse whose opening edge is out or
    // queued gets its closing edge as soon as the opening edge ends.
    void EndPulsesNow(BusClock::time_point now);
    // Fails every queued command (not the one out, not closing edges) as Interrupted.
    std::size_t DropQueued(BusClock::time_point now);

    std::vector<BusEvent> TakeEvents();

    // The board's latest reported bitmap, while known.
    std::optional<RelayBitmap> KnownState(std::uint8_t address) const;
    bool Listed(std::uint8_t address) const;
    std::size_t QueueLength() const { return m_queue.size(); }
    std::size_t PendingClosingEdges() const { return m_closings.size(); }
    // Whether the pulse `id` still has its closing edge to come (waiting or on the line); a
    // closing edge that a later command made needless ends with a CommandDone of its own.
    bool ClosingPending(std::uint64_t id) const;
    // The closing edges still to go out, in the order they fall due.
    std::vector<BusCommand> PendingClosings() const;
    // Nothing out, queued or pending (polls aside).
    bool Idle() const;
    const BusSchedulerSettings& Settings() const { return m_settings; }
    const BusCounters& Counters() const { return m_counters; }
    // The same, for the requests to one board; null before any went to it.
    const BusCounters* BoardCounters(std::uint8_t address) const;

    // The shortest interval at which the line can poll `boards` boards, each poll a request,
    // its reply and the gap; at least the time to poll them all once back to back.
    static std::chrono::nanoseconds ReachableInterval(std::size_t boards,
                                                      std::chrono::nanoseconds gap = kQuietGap);

private:
    // A command while it waits and while it is on the line.
    struct Entry {
        std::uint64_t id = 0;
        BusCommand command;
        // Pulse: the relays its closing edge will return; a closing edge: the relays it
        // returns (the others as the board last showed them).
        RelayBitmap closeMask = 0;
        bool closeAtOnce = false;  // Pulse: EndPulsesNow came before its opening edge ended
        bool reading = false;      // the board's state is being read first
    };
    // A closing edge waiting for its time (or for the line).
    struct Closing {
        std::uint64_t id = 0;
        BusCommand command;  // Channel or Set, pulseEnd set
        RelayBitmap mask = 0;
        BusClock::time_point due{};
    };
    struct Board {
        bool listed = false;
        std::optional<RelayBitmap> state;
        bool answered = false;  // since start, silence or the line lost
        int missed = 0;
        bool silentReported = false;
        BusClock::time_point nextPoll{};
        BusClock::time_point stateAt{};  // when `state` was last taken from a reply
        BusClock::duration replyTime{};  // from its last request to the end of the reply
        BusClock::time_point askedAt{};  // its last request
        // The relays requests decided since `state` was taken: a reply may change those.
        RelayBitmap asked = 0;
        std::optional<RelayBitmap> suspect;  // a reply held until a second one agrees
    };
    enum class Out { None, Poll, Command };

    Board& BoardAt(std::uint8_t address);
    const Board* FindBoard(std::uint8_t address) const;
    bool StartEntry(BusClock::time_point now);
    void BeginCommand(Entry& entry);
    bool ResolveRequest(const Entry& entry, BusRequest& request) const;
    void TakeOver(std::uint8_t address, RelayBitmap mask, BusClock::time_point now);
    // Before a command's first attempt: whether its deadline has passed at `now`.
    bool Expired(const Entry& entry, BusClock::time_point now) const;
    // A listed board counted silent: `silentAfter` requests unanswered, none answered since.
    bool CountedSilent(std::uint8_t address) const;
    void AttemptEnded(BusClock::time_point at);
    void Settle(BusClock::time_point at);
    void FailCommand(const Entry& entry, BusOutcome outcome, const std::string& why,
                     BusClock::time_point at, bool reply);
    void ScheduleClosing(const Entry& entry, BusClock::time_point due);
    void Emit(BusEvent event) { m_events.push_back(std::move(event)); }
    BusClock::duration PollSpacing(const Board& board) const;
    // The board whose poll must go before the next command, so that no state grows older than
    // maxStateAge; none when the command can go first.
    std::optional<std::uint8_t> UrgentPoll(BusClock::time_point now) const;
    // Takes a status reply as the board's state, or holds it for a second read; returns the
    // state to report, none when nothing new is taken.
    std::optional<RelayBitmap> TakeReply(std::uint8_t address, Board& board, RelayBitmap reply,
                                         BusClock::time_point at);
    // The bitmap a command's status reply stands for: the board's state as taken from it.
    RelayBitmap ReplyState() const;

    BusSchedulerSettings m_settings;
    std::map<std::uint8_t, Board> m_boards;
    std::deque<Entry> m_queue;
    std::vector<Closing> m_closings;
    std::vector<BusEvent> m_events;
    std::uint64_t m_nextId = 1;
    bool m_lineUp = false;
    BusClock::time_point m_lineFreeAt{};

    BusTransaction m_transaction;
    Out m_out = Out::None;
    bool m_attemptOut = false;  // an attempt is on the line, waiting for its reply
    Entry m_current;            // the command out (m_out == Command)
    std::uint8_t m_pollAddress = 0;
    BusCounters m_counters;
    std::map<std::uint8_t, BusCounters> m_boardCounters;
};
