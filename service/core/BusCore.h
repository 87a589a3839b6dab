#pragma once
// The core of the bus service: it owns the serial line and the scheduler, knows each board's
// confirmed state, its age and its availability, counts what happens, and decides which
// command goes next. Faces (MQTT, and others) know only this interface:
//
//     core.AddFace(&face);                       // its descriptors, deadlines and events
//     core.Submit(command, {"mqtt", ""}, done);  // refused now, or `done` called exactly once
//     core.Board(address);                       // the confirmed state and its age
//     core.Run(stopFd);                          // one thread, one poll loop, until stopped
//
// Fairness: every command carries its source. Each source waits in a queue of its own, and
// the sources with commands waiting are served in turn, one command each; only one command is
// on the bus at a time, so a source that floods delays another's command by at most one of
// its own. A source's own limit refuses that source alone. When all the sources together
// hold the total limit, the refusal goes to those that hold the most: a source that holds at
// least two more than the newcomer gives up its newest waiting command (answered queue-full),
// so a source with nothing waiting can queue its first command; a newcomer that holds about as
// many as the largest holder is refused itself. Only when every command waiting is the one
// command of a source of its own is a newcomer refused with nothing of its own waiting.
//
// Withdrawn: a face whose client has gone (its connection closed) withdraws the client's
// commands; one not yet on the line is then never sent, and counted as withdrawn.
//
// Interlocks: see Interlocks.h. A command is checked when it comes (against the confirmed
// state and the commands still waiting) and again when it goes out (against the confirmed
// state); in switch-over mode the others of its group are released first, and a channel is
// pulled in no sooner than the dead time after another of its group was seen released.
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/BusScheduler.h"
#include "link/ResultCodes.h"
#include "serial/LinePort.h"
#include "service/Log.h"
#include "service/core/Interlocks.h"

// Who asked: the face, and within it the client when the face can tell one from another
// ("mqtt" and a request's response topic; "modbus" and "10.0.0.7:50122").
struct CommandSource {
    std::string face;
    std::string client;
    std::string Name() const { return client.empty() ? face : face + " " + client; }
};

enum class CommandRefusal {
    None,
    LineDown,
    QueueFull,
    NoBoard,
    Invalid,
    Interlock,
    ReadOnly,
    Stopping,
    Withdrawn  // its asker went away before it went on the line
};

// The one outcome of a command.
struct CommandResult {
    std::uint64_t id = 0;
    bool ok = false;
    BusCommand command;
    std::uint8_t address = 0;
    // A failure: the refusal when the core refused it, else the bus's outcome.
    CommandRefusal refusal = CommandRefusal::None;
    BusOutcome outcome = BusOutcome::Ok;
    std::string why;
    // The board's relays after the command, when known, and when it reported them.
    std::optional<RelayBitmap> state;
    std::chrono::system_clock::time_point stateAt{};
};

// "interlock", "silent", ... (see link/ResultCodes.h); "" for success.
const char* ResultCodeOf(const CommandResult& result);
const char* RefusalCode(CommandRefusal refusal);

struct CoreSubmission {
    bool accepted = false;
    std::uint64_t id = 0;
    CommandRefusal refusal = CommandRefusal::None;
    std::string why;
};

using OutcomeHandler = std::function<void(const CommandResult&)>;

struct BoardView {
    std::optional<RelayBitmap> state;  // the last reported, while known
    std::chrono::system_clock::time_point reportedAt{};
    BusClock::time_point reportedSteady{};  // for the state's age
    bool everReported = false;              // reportedSteady holds a report's time
    // Known once the board answered or left five requests unanswered, or the line is gone.
    std::optional<bool> available;
    std::uint64_t confirmed = 0;  // commands the board confirmed
    double lastLatencyMs = 0;     // of the last command that ended
};

// Command latency, from submission to outcome.
struct LatencyHistogram {
    static constexpr std::array<double, 10> kBoundsMs = {5,  10,  20,  30,   45,
                                                         60, 100, 250, 1000, 5000};
    std::array<std::uint64_t, kBoundsMs.size() + 1> counts{};  // the last: above every bound
    std::uint64_t count = 0;
    double sumMs = 0;
    void Add(double ms);
};

struct CoreCounters {
    BusCounters bus;
    // By source and by code ("ok", "silent", "interlock", ...); sources beyond a bound are
    // counted under "<face> (others)".
    std::map<std::string, std::map<std::string, std::uint64_t>> commands;
    LatencyHistogram latency;
};

// A face: the core's loop asks it, between two waits, for its descriptors and its deadline,
// and hands it what became ready. It must never block.
class CoreFace {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~CoreFace() = default;
    virtual const char* FaceName() const = 0;
    // Work due at `now`, then the descriptors to watch (appended) and the latest wake.
    virtual void Prepare(Clock::time_point now, std::vector<pollfd>& fds,
                         Clock::time_point& wake) = 0;
    // After the wait: the descriptors it appended, with their revents, in its order.
    virtual void Ready(Clock::time_point now, const pollfd* fds, std::size_t count) = 0;
    // The service stops: last words, within a bounded time.
    virtual void Goodbye() {}
    // A face that must end the service (another process serves this bus): the exit status.
    virtual std::optional<int> ExitStatus() const { return std::nullopt; }

    // Events of the bus. A board's every status reply (with `changed` when its relays differ
    // from the last report); a board's availability; the line opened or lost.
    virtual void BoardReported(std::uint8_t /*address*/, RelayBitmap /*bitmap*/, bool /*changed*/) {
    }
    virtual void AvailabilityChanged(std::uint8_t /*address*/, bool /*available*/) {}
    virtual void LineChanged(bool /*up*/) {}
};

struct CoreSettings {
    std::string port;  // "COMn" or a device path
    BusSchedulerSettings bus;
    InterlockSettings interlocks;
    std::size_t sourceQueueLimit = 64;  // waiting commands per source
    std::size_t totalQueueLimit = 1024;
};

// The line the core drives: the real serial port, or a fake in tests.
class CoreLine {
public:
    virtual ~CoreLine() = default;
    virtual bool Open(std::string& error) = 0;  // error: said once per reason
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual int Fd() const = 0;
    virtual bool Send(const std::uint8_t* data, std::size_t size) = 0;
    // What is there now; false when the line is gone.
    virtual bool Receive(std::vector<std::uint8_t>& bytes) = 0;
    virtual std::string ErrorText() const = 0;
    virtual std::string Describe() const = 0;  // "COM1 (/dev/ttyUSB0)"
};

class BusCore {
public:
    using Clock = std::chrono::steady_clock;

    // `line`: null for the serial port named in the settings.
    explicit BusCore(CoreSettings settings, CoreLine* line = nullptr);
    ~BusCore();
    BusCore(const BusCore&) = delete;
    BusCore& operator=(const BusCore&) = delete;

    void AddFace(CoreFace* face) { m_faces.push_back(face); }
    // A face whose commands are all refused (reading is not refused).
    void SetReadOnly(const std::string& face, bool readOnly);

    // Queues a command for its source, or refuses it now (and `done` is never called).
    CoreSubmission Submit(const BusCommand& command, const CommandSource& source,
                          OutcomeHandler done);
    // The asker of command `id` has gone: a command still waiting, or handed to the line but
    // not yet sent, is dropped and counted as withdrawn; its `done` is called now, with that
    // outcome. False when it is on the line already (it then ends as usual) or has ended.
    bool Withdraw(std::uint64_t id);

    const BoardView* Board(std::uint8_t address) const;
    bool Served(std::uint8_t address) const { return m_bus.Listed(address); }
    // Available: the line is up and the board answers.
    bool Available(std::uint8_t address) const;
    bool LineUp() const { return m_line->IsOpen(); }
    const std::vector<std::uint8_t>& Addresses() const { return m_settings.bus.boards; }
    CoreCounters Counters() const;
    // The line's counters for one board (requests to it, timeouts, garbled replies).
    BusCounters BoardCounters(std::uint8_t address) const;
    // How often each board is polled, for the age of a state.
    std::chrono::milliseconds PollInterval() const { return m_settings.bus.pollInterval; }
    std::size_t WaitingCount() const { return m_waitingCount; }

    // Runs until `stopFd` becomes readable (a signalfd) or a face ends the service; returns
    // the exit status.
    int Run(int stopFd);

    // One round of the loop without waiting, at `now`: for tests that drive a fake line.
    void Step(Clock::time_point now);
    Clock::time_point WakeAt() const;
    // Asked to stop: the waiting commands fail as stopping, pulses end at once (and answer
    // stopping: they were cut short). True while the bus has something left to finish.
    bool BeginStop(Clock::time_point now);
    // Gives every command not yet answered its outcome (the service stops).
    void AnswerLeftovers();

private:
    struct Waiting {
        std::uint64_t id = 0;
        BusCommand command;
        CommandSource source;
        OutcomeHandler done;
        Clock::time_point submitted{};
        bool stateRead = false;  // the board was read for its interlock check
    };
    // The command on the bus, or the release before it.
    struct Current {
        Waiting waiting;
        std::uint64_t busId = 0;
        bool releasing = false;  // the release before a switch-over
        bool reading = false;    // the read of a board whose state is not known
        RelayBitmap release = 0;
    };
    struct OpenPulse {
        Waiting waiting;
        CommandResult opened;
        bool cutShort = false;  // its end brought forward because the service stops
    };

    void TryOpenLine();
    void LineGone();
    void ServeLine();
    void ServeBus();
    void OnBusEvent(const BusEvent& event);
    void OnCommandEvent(const BusEvent& event);
    void Dispatch();
    // Whether the head of a source's queue may go now; false when it waits (dead time) or
    // was answered (refused).
    bool TryStart(std::deque<Waiting>& queue);
    void Finish(Waiting waiting, CommandResult result);
    // Room for one more command of `name` when every source together holds the total limit:
    // the newest command of the largest holder gives way; false when `name` holds about as
    // many as it (the refusal, in `why`).
    bool MakeRoom(const std::string& name, std::size_t holds, std::string& why);
    // Takes command `id` out of its source's queue; nothing when it does not wait there.
    std::optional<Waiting> TakeWaiting(const std::string& source, std::uint64_t id);
    // Answers the commands that gave way to others (from the loop, never within Submit).
    void AnswerDisplaced();
    void Refuse(Waiting waiting, CommandRefusal refusal, const std::string& why);
    CommandResult ResultOf(const Waiting& waiting) const;
    RelayBitmap ClosingsPullIn(std::uint8_t address) const;
    RelayBitmap QueuedPullIn(std::uint8_t address) const;
    void NoteReport(std::uint8_t address, RelayBitmap bitmap);
    void SetAvailable(std::uint8_t address, bool available);
    void LogRefusal(const std::string& what, const CommandSource& source, const std::string& why);
    void Count(const CommandSource& source, const char* code);
    void ReportHeld(bool atStop);
    void LogCounters() const;
    // The closing edges still to go out, in words; empty when none.
    std::string PendingClosingsText() const;

    CoreSettings m_settings;
    std::unique_ptr<CoreLine> m_ownLine;
    CoreLine* m_line;
    BusScheduler m_bus;
    Interlocks m_interlocks;
    std::vector<CoreFace*> m_faces;
    std::map<std::string, bool> m_readOnly;

    Clock::time_point m_now{};
    Clock::time_point m_reopenAt{};
    Clock::time_point m_lineQuietUntil{};
    std::string m_lastOpenError;
    bool m_stopping = false;

    std::uint64_t m_nextId = 1;
    std::map<std::string, std::deque<Waiting>> m_queues;  // by source name
    std::deque<std::string> m_turns;  // the sources with commands waiting, in their turn
    std::size_t m_waitingCount = 0;
    // Commands that gave way to another source's, with their refusal, to be answered.
    std::vector<std::pair<Waiting, std::string>> m_displaced;
    std::optional<Current> m_current;
    std::map<std::uint64_t, OpenPulse> m_pulses;  // by bus id: waiting for the closing edge
    Clock::time_point m_deadTimeWake = Clock::time_point::max();

    std::map<std::uint8_t, BoardView> m_boards;
    // When each board's channels were last seen released, by channel index 0..31.
    std::map<std::uint8_t, std::array<Clock::time_point, 32>> m_releasedAt;
    std::map<std::uint8_t, std::vector<const InterlockGroup*>> m_brokenReported;

    CoreCounters m_counters;
    LogLimiter m_refusedLog{20, std::chrono::minutes(1)};
    LogLimiter m_failureLog{20, std::chrono::minutes(1)};
    long m_refusedCount = 0;
};
