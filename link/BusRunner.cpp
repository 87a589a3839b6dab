/*
 * Drives the scheduler over a blocking line on the caller's thread. RunUntil repeats Step, which
 * either sends the frame now due or receives until the scheduler's next wake and feeds it what
 * came. Collect keeps the scheduler's events with the send time and bytes of that moment, and
 * ResultOf finds a command's end among them.
 */
#include "link/BusRunner.h"

#include <algorithm>

BusRunner::BusRunner(BusPort& port, BusSchedulerSettings settings)
    : m_port(port), m_scheduler(std::move(settings)) {
    // Submit refuses commands while the line is down. Nothing in this class raises it again, so
    // after a loss Step keeps returning Gone.
    m_scheduler.LineUp(m_port.Now());
}

std::uint64_t BusRunner::Submit(const BusCommand& command, std::string& why) {
    const BusSubmission submission = m_scheduler.Submit(command, m_port.Now());
    why = submission.why;
    return submission.accepted ? submission.id : 0;
}

void BusRunner::Collect() {
    for (BusEvent& event : m_scheduler.TakeEvents())
        m_events.push_back({std::move(event), m_lastSent, m_sinceSend});
}

void BusRunner::ClearEvents() {
    m_events.clear();
    m_cursor = 0;
}

std::vector<BusEvent> BusRunner::NewEvents() {
    std::vector<BusEvent> events;
    for (; m_cursor < m_events.size(); ++m_cursor) events.push_back(m_events[m_cursor].event);
    return events;
}

BusRunResult BusRunner::ResultOf(std::uint64_t id, bool closing) const {
    BusRunResult result;
    // A pulse's two edges share one id, told apart by pulseEnd. There is no early exit: a closing
    // edge that failed and was sent again has two ends, and the later one wins.
    for (const Kept& kept : m_events) {
        const BusEvent& e = kept.event;
        if (e.id != id || e.command.pulseEnd != closing) continue;
        if (e.kind != BusEvent::Kind::CommandDone && e.kind != BusEvent::Kind::CommandFailed)
            continue;
        result.outcome = e.outcome;
        result.why = e.why;
        result.hasReply = e.hasReply;
        result.reply = e.reply;
        result.bitmap = e.bitmap;
        result.sentAt = kept.sentAt;
        result.received = kept.received;
    }
    return result;
}

void BusRunner::Interrupt(BusClock::time_point now) {
    // Queued pulses are dropped before they open; a command already on the line runs on. A closing
    // edge due at 600 ms, interrupted at 250 ms, becomes due at 250 ms.
    m_scheduler.DropQueued(now);
    m_scheduler.EndPulsesNow(now);
    Collect();
}

BusWait BusRunner::Step() {
    const BusClock::time_point now = m_port.Now();
    if (!m_scheduler.LineIsUp()) return BusWait::Gone;
    if (const std::optional<RelayFrame> frame = m_scheduler.Next(now)) {
        // Late replies and noise from before this request must not answer it.
        m_port.DiscardInput();
        // Reset before the send, so that a command failed by the send itself carries this
        // attempt's time and no older bytes.
        m_sinceSend.clear();
        m_lastSent = now;
        if (!m_port.Send(frame->data(), frame->size())) {
            m_scheduler.LineDown(m_port.Now());
            Collect();
            return BusWait::Gone;
        }
        Collect();
        return BusWait::Bytes;
    }
    Collect();
    const BusClock::time_point wake = m_scheduler.WakeAt();
    if (wake == BusClock::time_point::max()) return BusWait::Deadline;  // nothing to wait for
    m_buffer.clear();
    const BusWait wait = m_port.Receive(m_buffer, wake);
    switch (wait) {
        case BusWait::Bytes: {
            // The port handed them over within the deadline it was given, even when this
            // process ran late to read them.
            BusClock::time_point at = m_port.Now();
            // With a deadline of 100 ms, bytes read at 103 ms are fed as one clock tick before 100
            // ms.
            if (const auto deadline = m_scheduler.ReplyDeadline())
                at = std::min(at, *deadline - BusClock::duration(1));
            m_sinceSend.insert(m_sinceSend.end(), m_buffer.begin(), m_buffer.end());
            m_scheduler.Feed(m_buffer, at);
            break;
        }
        // Not an end: the next Step lets the scheduler retry, fail or send what has fallen due.
        case BusWait::Deadline:
            break;
        case BusWait::Interrupted:
            Interrupt(m_port.Now());
            return BusWait::Interrupted;
        case BusWait::Gone:
            m_scheduler.LineDown(m_port.Now());
            Collect();
            return BusWait::Gone;
    }
    Collect();
    return BusWait::Bytes;
}

BusWait BusRunner::RunUntil(const std::function<bool()>& done) {
    for (;;) {
        if (done()) return BusWait::Bytes;
        const BusWait step = Step();
        if (step == BusWait::Interrupted || step == BusWait::Gone) return step;
        // Step may have collected the last command's timeout just before it found nothing to wait
        // for, so `done` is asked again.
        if (step == BusWait::Deadline) return done() ? BusWait::Bytes : BusWait::Deadline;
    }
}

BusRunResult BusRunner::Run(const BusCommand& command) {
    std::string why;
    const std::uint64_t id = Submit(command, why);
    if (id == 0) {
        BusRunResult refused;
        refused.why = why;
        return refused;
    }
    const BusWait wait = RunUntil([&] { return ResultOf(id).outcome != BusOutcome::Pending; });
    BusRunResult result = ResultOf(id);
    // A command still on the line has no end yet and is marked here; one that ended just before,
    // say as Silent, keeps its outcome.
    if (wait == BusWait::Interrupted || wait == BusWait::Gone) {
        // Ended here, not by the board: the command may still be out.
        if (result.outcome == BusOutcome::Pending || result.outcome == BusOutcome::Interrupted ||
            result.outcome == BusOutcome::Gone)
            result.outcome = wait == BusWait::Gone ? BusOutcome::Gone : BusOutcome::Interrupted;
    }
    // Kept events of single commands are of no further use.
    if (m_scheduler.PendingClosingEdges() == 0) ClearEvents();
    return result;
}

BusWait BusRunner::FinishPulses() {
    // Idle also needs an empty queue and nothing on the line, not just closed pulses.
    auto settled = [&] { return m_scheduler.Idle(); };
    for (;;) {
        const BusWait wait = RunUntil(settled);
        if (wait != BusWait::Interrupted) return wait;
        if (!m_resetInterrupt) return wait;
        m_resetInterrupt();
    }
}
