#pragma once
// The bus scheduler driven over a blocking line, for a program that does one thing at a time
// (tervoltctl): it submits a command and waits for its end, while the scheduler keeps the rules
// every program on the bus shares: the quiet gap after each reply, a pulse's closing edge timed
// from the board's confirmation of its opening edge, the longest pulse.
//
//     BusRunner runner(port, settings);
//     const BusRunResult r = runner.Run(BusCommand::Raw(PollRequest(1)));
//
// An interrupt reported by the port (Ctrl+C) ends the wait: queued commands are dropped and
// every pulse's closing edge is brought forward; FinishPulses then sends them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/BusPort.h"
#include "link/BusScheduler.h"

struct BusRunResult {
    // Ok, Silent, Garbled, Mismatch as the transaction ended; Interrupted and Gone from the port.
    BusOutcome outcome = BusOutcome::Pending;
    std::string why;  // DescribeFailure's words for a failure
    bool hasReply = false;
    RelayFrame reply{};             // the board's last matching reply
    RelayBitmap bitmap = 0;         // its bitmap, for a status reply
    BusClock::time_point sentAt{};  // when the command's last attempt went out
    // Every byte received from the last attempt's send to the command's end, the reply among
    // them, and what came with it in the same read (a second board answering).
    std::vector<std::uint8_t> received;
};

class BusRunner {
public:
    BusRunner(BusPort& port, BusSchedulerSettings settings);
    BusRunner(const BusRunner&) = delete;
    BusRunner& operator=(const BusRunner&) = delete;

    // Called to clear an interrupt the port reported, so that the line serves once more for
    // the closing edges. Without it, an interrupt also ends FinishPulses.
    void SetInterruptReset(std::function<void()> reset) { m_resetInterrupt = std::move(reset); }

    // Submits `command` and runs the line until it has ended. A refused command ends at once
    // (outcome Pending, `why` the refusal).
    BusRunResult Run(const BusCommand& command);

    // Submits `command` without waiting; its id, or 0 when refused (`why` says why).
    std::uint64_t Submit(const BusCommand& command, std::string& why);
    // Runs the line until `done` holds (asked before every step on the line: a frame sent or a
    // wait), the line is idle, or the port reports an interrupt or the line's loss. Bytes:
    // `done` holds; Deadline: nothing left to wait for, `done` unmet.
    BusWait RunUntil(const std::function<bool()>& done);
    // Runs until no pulse is under way: after an interrupt, its closing edges go out at once.
    // Further interrupts are cleared and do not stop them (each is bounded by its timeout).
    BusWait FinishPulses();

    // The end of command `id` (its closing edge's, with `closing`) as a result; outcome
    // Pending while it has not ended. Taken from the events kept.
    BusRunResult ResultOf(std::uint64_t id, bool closing = false) const;
    // The events kept since the last call, oldest first.
    std::vector<BusEvent> NewEvents();
    // Forgets the events kept.
    void ClearEvents();

    BusScheduler& Scheduler() { return m_scheduler; }

private:
    // An event with the line's record of the attempt that ended in it.
    struct Kept {
        BusEvent event;
        BusClock::time_point sentAt{};
        std::vector<std::uint8_t> received;
    };
    // One wait on the line: sends what is due, else receives until the next wake.
    BusWait Step();
    void Collect();
    void Interrupt(BusClock::time_point now);

    BusPort& m_port;
    BusScheduler m_scheduler;
    std::function<void()> m_resetInterrupt;
    std::vector<Kept> m_events;
    std::vector<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_sinceSend;  // bytes received since the last frame went out
    BusClock::time_point m_lastSent{};
    std::size_t m_cursor = 0;  // NewEvents has handed out the events before this
};
