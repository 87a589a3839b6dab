/*
 * Shares one serial line among the faces, one command at a time. Submit checks a command and puts
 * it in its source's queue; Dispatch takes the sources in turn and hands a command to m_bus;
 * ServeBus sends the frames m_bus gives out and ServeLine feeds it the bytes that arrive. Events
 * taken from m_bus update the board views or end a command in Finish, which calls its handler.
 * m_current is what is out now, and m_pulses holds commands whose pulse has yet to end. These
 * share m_now and use no lock, so they belong on the loop's thread.
 */
#include "service/core/BusCore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "serial/PortOpen.h"
#include "service/ServiceNotify.h"

namespace {

constexpr auto kReopenEvery = std::chrono::seconds(1);
// The loop wakes at least this often (the faces' keep-alives, the watchdog).
constexpr auto kLongestSleep = std::chrono::seconds(1);
// At a stop, the pulses under way are ended first, for at most this long: a request and its
// retries take well under a second.
constexpr auto kFinishBusWait = std::chrono::seconds(1);
// Sources counted one by one; more (one per response topic, say) are counted together.
constexpr std::size_t kCountedSources = 64;

// A wake time already past gives a negative wait, which ppoll would reject with EINVAL, so it is
// raised to zero. A wait of 1.5 s becomes {1, 500000000}.
timespec Timespec(std::chrono::steady_clock::duration wait) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(wait, std::chrono::steady_clock::duration::zero()))
                        .count();
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The serial port, opened as every program of the suite opens it.
class SerialLine final : public CoreLine {
public:
    explicit SerialLine(std::string port) : m_port(std::move(port)) {}
    bool Open(std::string& error) override {
        PortOpenFailure failure;
        if (m_line.Open(m_port, failure)) return true;
        // The report's lines (reason, then what to do) stay lines; under systemd the advice
        // is the administrator's.
        error = OpenFailureText(failure, AdviceForEnvironment(), ServiceUnitName());
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    void Close() override { m_line.Close(); }
    bool IsOpen() const override { return m_line.IsOpen(); }
    int Fd() const override { return m_line.Fd(); }
    bool Send(const std::uint8_t* data, std::size_t size) override {
        return m_line.Send(data, size);
    }
    // False means the device has gone. `bytes` may still hold data then, and ServeLine feeds it to
    // m_bus before it acts on the loss.
    bool Receive(std::vector<std::uint8_t>& bytes) override {
        const BusWait result = m_line.Receive(bytes, BusClock::now());
        return result != BusWait::Gone && !m_line.IsGone();
    }
    std::string ErrorText() const override { return m_line.ErrorText(); }
    std::string Describe() const override { return PortAndDevice(m_port, m_line.Device()); }

private:
    std::string m_port;
    LinePort m_line;
};

// A fresh status poll or the read of an address: it changes nothing on the board.
bool IsRead(const BusCommand& command) {
    // The frame is compared with the poll built for its own address, so a raw request that differs
    // from it counts as a write, as does each command kind other than Request. The read-only check
    // in Submit rests on this.
    if (command.kind != BusCommand::Kind::Request) return false;
    const RelayFrame& frame = command.request.frame;
    return frame == PollRequest(frame[kFrameAddress]).frame || frame == ReadAddressRequest().frame;
}

}  // namespace

const char* RefusalCode(CommandRefusal refusal) {
    switch (refusal) {
        case CommandRefusal::LineDown:
            return ResultCode::kLineGone;
        case CommandRefusal::QueueFull:
            return ResultCode::kQueueFull;
        case CommandRefusal::NoBoard:
            return ResultCode::kNoBoard;
        case CommandRefusal::Invalid:
            return ResultCode::kBadRequest;
        case CommandRefusal::Interlock:
            return ResultCode::kInterlock;
        case CommandRefusal::ReadOnly:
            return ResultCode::kReadOnly;
        case CommandRefusal::Stopping:
            return ResultCode::kStopping;
        case CommandRefusal::None:
            break;
    }
    return "";
}

// A refusal is looked at before the outcome because results that carry a refusal leave `outcome`
// unset.
const char* ResultCodeOf(const CommandResult& result) {
    if (result.ok) return "";
    if (result.refusal != CommandRefusal::None) return RefusalCode(result.refusal);
    return ResultCodeOf(result.outcome);
}

// Bounds are inclusive upper limits: a time equal to a bound counts in that bound's bucket, and
// one above the last bound goes into an extra bucket, so `counts` needs one element more than
// kBoundsMs. Buckets are not cumulative.
void LatencyHistogram::Add(double ms) {
    std::size_t bucket = 0;
    while (bucket < kBoundsMs.size() && ms > kBoundsMs[bucket]) ++bucket;
    ++counts[bucket];
    ++count;
    sumMs += ms;
}

// The initialisers read m_settings, not the parameter, which has been moved from; m_settings must
// therefore be declared before the members built from it. A line passed in is not owned, but the
// destructor closes it, so it must outlive this object.
BusCore::BusCore(CoreSettings settings, CoreLine* line)
    : m_settings(std::move(settings)),
      m_ownLine(line == nullptr ? std::make_unique<SerialLine>(m_settings.port) : nullptr),
      m_line(line == nullptr ? m_ownLine.get() : line),
      m_bus(m_settings.bus),
      m_interlocks(m_settings.interlocks) {
    for (const std::uint8_t address : m_settings.bus.boards) m_boards[address] = BoardView{};
}

BusCore::~BusCore() { m_line->Close(); }

void BusCore::SetReadOnly(const std::string& face, bool readOnly) { m_readOnly[face] = readOnly; }

const BoardView* BusCore::Board(std::uint8_t address) const {
    const auto found = m_boards.find(address);
    return found == m_boards.end() ? nullptr : &found->second;
}

// A board not heard from yet has no value in `available` and counts as unavailable, as does each
// board while the line is closed.
bool BusCore::Available(std::uint8_t address) const {
    const BoardView* board = Board(address);
    return board != nullptr && m_line->IsOpen() && board->available.value_or(false);
}

CoreCounters BusCore::Counters() const {
    CoreCounters counters = m_counters;
    counters.bus = m_bus.Counters();
    return counters;
}

BusCounters BusCore::BoardCounters(std::uint8_t address) const {
    const BusCounters* counters = m_bus.BoardCounters(address);
    return counters != nullptr ? *counters : BusCounters{};
}

// --- commands ---------------------------------------------------------------------------------

CoreSubmission BusCore::Submit(const BusCommand& command, const CommandSource& source,
                               OutcomeHandler done) {
    CoreSubmission submission;
    // A refusal here is told in the returned submission alone: `done` is not called. Once a
    // command is accepted, a later refusal goes through Refuse and does reach `done`.
    auto refuse = [&](CommandRefusal refusal, std::string why) {
        submission.refusal = refusal;
        submission.why = std::move(why);
        LogRefusal(command.Describe(), source, submission.why);
        Count(source, RefusalCode(refusal));
        return submission;
    };
    const std::uint8_t address = command.Address();
    // This test and the one for the open line come before m_queues is touched. BeginStop and
    // LineGone rely on that: they walk the queues while handlers run, and a handler may submit
    // again.
    if (m_stopping) return refuse(CommandRefusal::Stopping, "the service is stopping");
    if (const auto ro = m_readOnly.find(source.face);
        ro != m_readOnly.end() && ro->second && !IsRead(command))
        return refuse(CommandRefusal::ReadOnly,
                      "the " + source.face + " face is read-only (read_only = true)");
    if (!m_bus.Listed(address) && !IsConfigRequest(command.request.frame))
        return refuse(CommandRefusal::NoBoard,
                      "no board at address " + std::to_string(address) + " is served");
    if (!m_line->IsOpen()) return refuse(CommandRefusal::LineDown, "the serial line is not open");
    const std::string name = source.Name();
    std::deque<Waiting>& queue = m_queues[name];
    // With a limit of 4, the fifth waiting command is refused. A command already handed to m_bus
    // has left the queue and does not count, but one whose release or board read is under way
    // still does.
    if (queue.size() >= m_settings.sourceQueueLimit) {
        return refuse(CommandRefusal::QueueFull, std::to_string(queue.size()) + " commands of " +
                                                     name + " wait already (at most " +
                                                     std::to_string(m_settings.sourceQueueLimit) +
                                                     " per source)");
    }
    // m_waitingCount stands for the summed length of the queues, so code that adds or removes a
    // queued command must adjust it too.
    if (m_waitingCount >= m_settings.totalQueueLimit) {
        return refuse(CommandRefusal::QueueFull,
                      std::to_string(m_waitingCount) + " commands wait already (at most " +
                          std::to_string(m_settings.totalQueueLimit) + " in all)");
    }
    if (m_interlocks.Guards(address)) {
        // Besides the present state, the check gets the relays that pending pulse ends and waiting
        // commands would switch on, so a conflict with something not yet sent can be refused
        // early. A ReleaseFirst verdict is not acted on here; TryStart checks again when the
        // command's turn comes.
        const InterlockVerdict verdict = m_interlocks.Check(
            command, m_bus.KnownState(address), ClosingsPullIn(address) | QueuedPullIn(address));
        // Unknown now, known by the time it goes: checked again then.
        const bool unknown = !m_bus.KnownState(address);
        if (verdict.kind == InterlockVerdict::Kind::Refuse && !unknown)
            return refuse(CommandRefusal::Interlock, verdict.why);
    }
    Waiting waiting;
    waiting.id = m_nextId++;
    waiting.command = command;
    waiting.source = source;
    waiting.done = std::move(done);
    // The latency in Finish runs from here, so it includes the wait in the queue, a release and
    // the dead time.
    waiting.submitted = m_now;
    if (queue.empty()) {
        // A source that starts to wait goes ahead of the one whose command is on the bus (at
        // the back since that went out): it waits for that command alone, not for its next.
        auto at = m_turns.end();
        // With turns [B, A], A's command on the bus and more of A's waiting, a new source C gives
        // [B, C, A]. If A has nothing more waiting it has no turn, and C simply goes to the end.
        if (m_current && !m_turns.empty() && m_turns.back() == m_current->waiting.source.Name())
            --at;
        m_turns.insert(at, name);
    }
    queue.push_back(std::move(waiting));
    ++m_waitingCount;
    submission.accepted = true;
    submission.id = queue.back().id;
    // It goes from the loop, never from within this call: its outcome comes later, always.
    return submission;
}

// Gathers the relays of this board that the ends of pulses under way will switch on. A pulse that
// drops a relay for a while can end by pulling it in again, and the interlocks must know of that
// before another relay of the group is switched on.
RelayBitmap BusCore::ClosingsPullIn(std::uint8_t address) const {
    RelayBitmap on = 0;
    for (const BusCommand& closing : m_bus.PendingClosings()) {
        if (closing.Address() != address) continue;
        on |= EffectOf(closing, m_bus.KnownState(address)).on;
    }
    return on;
}

// Counts the relays that waiting commands would newly switch on. With state 0b0011, a command that
// turns on 0b0110 adds 0b0100; with an unknown state it adds both bits. While a release or a board
// read is out, m_current is skipped, since the command it serves is still in its queue and counted
// there.
RelayBitmap BusCore::QueuedPullIn(std::uint8_t address) const {
    const std::optional<RelayBitmap> state = m_bus.KnownState(address);
    RelayBitmap on = 0;
    auto add = [&](const BusCommand& command) {
        if (command.Address() != address) return;
        const CommandEffect effect = EffectOf(command, state);
        on |= effect.on & ~(state ? *state : RelayBitmap{0});
    };
    for (const auto& [name, queue] : m_queues)
        for (const Waiting& waiting : queue) add(waiting.command);
    if (m_current && !m_current->releasing && !m_current->reading) add(m_current->waiting.command);
    return on;
}

void BusCore::Dispatch() {
    // Nothing to wake for while a command is out: its end comes from the line.
    m_deadTimeWake = Clock::time_point::max();
    if (m_current || !m_line->IsOpen()) return;
    // Each source with commands waiting, in turn: the first that can go, goes.
    for (std::size_t tried = 0; tried < m_turns.size() && !m_current;) {
        // A copy, because pop_front below destroys the element while the name is still needed.
        const std::string name = m_turns.front();
        std::deque<Waiting>& queue = m_queues[name];
        const bool started = !queue.empty() && TryStart(queue);
        if (queue.empty()) {
            m_turns.pop_front();
            // This ends the life of `queue`, so the loop goes on at once. `tried` is not raised:
            // m_turns has become shorter instead, and raising it too would leave a source without
            // its look in this pass.
            m_queues.erase(name);
            continue;  // its turn is gone; the next source is now first
        }
        // Served or waiting for its dead time: the next source's turn.
        m_turns.pop_front();
        m_turns.push_back(name);
        if (started) return;
        ++tried;
    }
}

// True means that something went to m_bus and m_current is set: the command itself, or a release
// or board read on its behalf. False means that the first command was refused and removed, or that
// it stays in place until its dead time has passed.
bool BusCore::TryStart(std::deque<Waiting>& queue) {
    Waiting& head = queue.front();
    const std::uint8_t address = head.command.Address();
    if (m_interlocks.Guards(address)) {
        const std::optional<RelayBitmap> state = m_bus.KnownState(address);
        // Unlike in Submit, other waiting commands are left out here: they have not gone yet and
        // are checked in their own turn. Counting them could make two queued commands refuse each
        // other.
        const InterlockVerdict verdict =
            m_interlocks.Check(head.command, state, ClosingsPullIn(address));
        // stateRead allows one read per command. If the state is still unknown at the next try,
        // the refusal stands instead of a second read.
        if (verdict.kind == InterlockVerdict::Kind::Refuse && !state && !head.stateRead) {
            // Not known (at start, after silence): the board is read first, then checked.
            head.stateRead = true;
            const BusSubmission submitted =
                m_bus.Submit(BusCommand::Raw(PollRequest(address)), m_now);
            // If m_bus does not take the poll, control falls through to the refusal below.
            if (submitted.accepted) {
                Current current;
                // The read carries the id and source of the command it serves, which stays first
                // in its queue; OnCommandEvent finds it by these if the read fails.
                current.waiting.id = head.id;
                current.waiting.command = BusCommand::Raw(PollRequest(address));
                current.waiting.source = head.source;
                current.busId = submitted.id;
                current.reading = true;
                m_current = std::move(current);
                return true;
            }
        }
        if (verdict.kind == InterlockVerdict::Kind::Refuse) {
            Waiting refused = std::move(head);
            queue.pop_front();
            --m_waitingCount;
            Refuse(std::move(refused), CommandRefusal::Interlock, verdict.why);
            return false;
        }
        if (verdict.kind == InterlockVerdict::Kind::ReleaseFirst) {
            // One command releases them all: the board confirms them together.
            const RelayBitmap keep = state ? *state & ~verdict.release : 0;
            // With state 0b0111 and release 0b0110, `keep` is 0b0001. A release of a single relay
            // is sent as a plain Off below, which names that relay alone. The comparison is with
            // the whole mask, so a mask of two relays matches no channel and `single` stays 0.
            BusCommand release = BusCommand::SetAll(address, keep);
            int single = 0;
            for (int channel = 1; channel <= kChannelCount; ++channel)
                if (verdict.release == ChannelBit(channel)) single = channel;
            if (single != 0) release = BusCommand::Switch(address, single, BusCommand::Action::Off);
            const BusSubmission submitted = m_bus.Submit(release, m_now);
            if (!submitted.accepted) {
                // Without the release the command would close a relay against its group, so it is
                // refused rather than tried later.
                Waiting refused = std::move(head);
                queue.pop_front();
                --m_waitingCount;
                Refuse(std::move(refused), CommandRefusal::Interlock,
                       "cannot release " + release.Describe() + " first: " + submitted.why);
                return false;
            }
            LOG_INFO("interlock: %s first, for %s from %s", release.Describe().c_str(),
                     head.command.Describe().c_str(), head.source.Name().c_str());
            // The command stays first in its queue until the release is confirmed.
            Current current;
            current.waiting.id = head.id;
            current.waiting.command = release;
            current.waiting.source = head.source;
            current.busId = submitted.id;
            current.releasing = true;
            current.release = verdict.release;
            m_current = std::move(current);
            return true;
        }
        if (verdict.pulls != 0 && m_settings.interlocks.deadTime.count() > 0) {
            // The dead time concerns the other relays of the groups, not those this command pulls
            // in. With a dead time of 500 ms and a mate seen released at 1000 ms, a try at 1200 ms
            // sets the wake to 1500 ms. The latest release among the mates decides.
            const RelayBitmap mates =
                m_interlocks.GroupMates(address, verdict.pulls) & ~verdict.pulls;
            Clock::time_point earliest{};
            const auto released = m_releasedAt.find(address);
            if (released != m_releasedAt.end()) {
                for (int channel = 1; channel <= kChannelCount; ++channel) {
                    if ((mates & ChannelBit(channel)) == 0) continue;
                    earliest = std::max(
                        earliest, released->second[channel - 1] + m_settings.interlocks.deadTime);
                }
            }
            if (m_now < earliest) {
                // The command stays first in its queue, so later commands of the same source wait
                // behind it and keep their order, while other sources may go. m_deadTimeWake keeps
                // the earliest such time, as several sources may be waiting.
                m_deadTimeWake = std::min(m_deadTimeWake, earliest);
                return false;
            }
        }
    }
    // `head` refers to the queue's first element, so it is moved out before pop_front and must not
    // be used after it.
    Waiting waiting = std::move(head);
    queue.pop_front();
    --m_waitingCount;
    const BusSubmission submitted = m_bus.Submit(waiting.command, m_now);
    if (!submitted.accepted) {
        const CommandRefusal refusal =
            submitted.refusal == BusRefusal::QueueFull       ? CommandRefusal::QueueFull
            : submitted.refusal == BusRefusal::LineDown      ? CommandRefusal::LineDown
            : submitted.refusal == BusRefusal::NotConfigured ? CommandRefusal::NoBoard
                                                             : CommandRefusal::Invalid;
        Refuse(std::move(waiting), refusal, submitted.why);
        return false;
    }
    Current current;
    current.waiting = std::move(waiting);
    // There are two numberings: waiting.id is what Submit returned to the caller, busId is what
    // m_bus puts on its events.
    current.busId = submitted.id;
    m_current = std::move(current);
    return true;
}

// Starts a result from the board's last report; the caller adds success, refusal or outcome. The
// state stays unset for a board that is offline, because SetAvailable clears it.
CommandResult BusCore::ResultOf(const Waiting& waiting) const {
    CommandResult result;
    result.id = waiting.id;
    result.command = waiting.command;
    result.address = waiting.command.Address();
    if (const BoardView* board = Board(result.address); board != nullptr && board->state) {
        result.state = board->state;
        result.stateAt = board->reportedAt;
    }
    return result;
}

// For commands accepted earlier. The caller has already taken the command out of its queue and
// lowered m_waitingCount; here it is logged and its handler gets the refusal.
void BusCore::Refuse(Waiting waiting, CommandRefusal refusal, const std::string& why) {
    LogRefusal(waiting.command.Describe(), waiting.source, why);
    CommandResult result = ResultOf(waiting);
    result.refusal = refusal;
    result.why = why;
    Finish(std::move(waiting), std::move(result));
}

void BusCore::Finish(Waiting waiting, CommandResult result) {
    const char* code = ResultCodeOf(result);
    Count(waiting.source, result.ok ? "ok" : code);
    const double ms = std::chrono::duration<double, std::milli>(m_now - waiting.submitted).count();
    m_counters.latency.Add(ms);
    // The latency is kept for failed commands too, but `confirmed` counts successes alone. Results
    // for an address that is not served leave the board views untouched.
    if (const auto board = m_boards.find(result.address); board != m_boards.end()) {
        board->second.lastLatencyMs = ms;
        if (result.ok) ++board->second.confirmed;
    }
    // Refusals are left out: Refuse has logged its own, and commands ended by a stop get no line
    // each. Failures have a limiter of their own, so a flood of refusals cannot hide them.
    if (!result.ok && result.refusal == CommandRefusal::None) {
        long suppressed = 0;
        if (m_failureLog.Allow(m_now, suppressed)) {
            if (suppressed > 0) LOG_WARNING("%ld more failed commands were not logged", suppressed);
            LOG_WARNING("%s failed: %s (from %s)", waiting.command.Describe().c_str(),
                        result.why.c_str(), waiting.source.Name().c_str());
        }
    }
    // Called last, when counters and board figures are up to date, and directly from within the
    // event or queue handling that led here. A handler may submit again, so callers move the
    // command out of the shared structures first.
    if (waiting.done) waiting.done(result);
}

void BusCore::Count(const CommandSource& source, const char* code) {
    std::string name = source.Name();
    // Once 64 names are counted, a new one goes under its face, as "<face> (others)", while names
    // counted before keep their own entry. The map can thus pass 64 by one entry per face, but not
    // by one per source.
    if (!m_counters.commands.count(name) && m_counters.commands.size() >= kCountedSources)
        name = source.face + " (others)";
    ++m_counters.commands[name][code];
}

void BusCore::LogRefusal(const std::string& what, const CommandSource& source,
                         const std::string& why) {
    // Raised before the limiter is asked, so the total includes refusals that got no line.
    ++m_refusedCount;
    long held = 0;
    if (!m_refusedLog.Allow(m_now, held)) return;
    if (held > 0) LOG_WARNING("%ld more refused commands were not logged one by one", held);
    LOG_WARNING("refused %s from %s: %s (%ld refused since start)", what.c_str(),
                source.Name().c_str(), why.c_str(), m_refusedCount);
}

void BusCore::ReportHeld(bool atStop) {
    // The maximum time makes TakeHeld give out its count even though the period has not ended;
    // after the stop there is no later chance to tell it.
    const auto now = atStop ? Clock::time_point::max() : m_now;
    if (const long held = m_refusedLog.TakeHeld(now); held > 0)
        LOG_WARNING(
            "%ld more refused commands were not logged one by one (%ld refused since start)", held,
            m_refusedCount);
    if (const long held = m_failureLog.TakeHeld(now); held > 0)
        LOG_WARNING("%ld more failed commands were not logged", held);
}

// --- bus events -------------------------------------------------------------------------------

void BusCore::NoteReport(std::uint8_t address, RelayBitmap bitmap) {
    // The operator would create a view for an unknown address, so OnBusEvent lets through only
    // addresses already in m_boards.
    BoardView& board = m_boards[address];
    const bool changed = !board.state || *board.state != bitmap;
    if (board.state) {
        // Channels seen released: the dead time of their groups runs from now.
        const RelayBitmap released = *board.state & ~bitmap;
        // From 0b0101 to 0b0001 gives 0b0100 as released. The time noted is that of the report,
        // not of the switching, so the dead time counts from when the board has shown the relay to
        // be off.
        if (released != 0) {
            auto& times = m_releasedAt[address];
            for (int channel = 1; channel <= kChannelCount; ++channel)
                if (released & ChannelBit(channel)) times[channel - 1] = m_now;
        }
    }
    board.state = bitmap;
    board.reportedAt = std::chrono::system_clock::now();
    // Two clocks are kept: the system time can be shown to people, while the steady time gives
    // ages that do not jump when the system clock is set.
    board.reportedSteady = m_now;
    if (m_interlocks.Guards(address)) {
        // Logged once each time a group becomes broken, not at every poll while it stays so.
        std::vector<const InterlockGroup*> broken = m_interlocks.Broken(address, bitmap);
        std::vector<const InterlockGroup*>& before = m_brokenReported[address];
        for (const InterlockGroup* group : broken) {
            if (std::find(before.begin(), before.end(), group) != before.end()) continue;
            LOG_ERROR(
                "board %u reports relays on together that must never be (interlock group %s): "
                "switched on the line directly?",
                address, group->Describe().c_str());
        }
        // The new list replaces the old one even when it is empty, so a group that recovers and
        // breaks again is logged again.
        before = std::move(broken);
    }
    // The faces are told after the view is updated, so one that reads Board() from here sees the
    // new state. The first report after silence counts as changed, since the state was cleared.
    for (CoreFace* face : m_faces) face->BoardReported(address, bitmap, changed);
}

void BusCore::SetAvailable(std::uint8_t address, bool available) {
    const auto board = m_boards.find(address);
    // Told once per change.
    if (board == m_boards.end() || board->second.available == available) return;
    // `available` starts without a value, so the first news of a board, even that it is offline,
    // differs from it and is told.
    board->second.available = available;
    if (!available) board->second.state.reset();
    for (CoreFace* face : m_faces) face->AvailabilityChanged(address, available);
}

void BusCore::OnBusEvent(const BusEvent& event) {
    switch (event.kind) {
        case BusEvent::Kind::BoardAnswered:
            if (!m_boards.count(event.address)) return;
            // The state goes in before the board is announced as available, so a face that reacts
            // to the announcement finds a state to show.
            NoteReport(event.address, event.bitmap);
            if (event.back) LOG_INFO("board %u answers", event.address);
            SetAvailable(event.address, true);
            break;
        case BusEvent::Kind::BoardSilent:
            LOG_WARNING("board %u is offline (%d requests in a row unanswered)", event.address,
                        event.missed);
            SetAvailable(event.address, false);
            break;
        case BusEvent::Kind::CommandDone:
        case BusEvent::Kind::CommandFailed:
            OnCommandEvent(event);
            break;
        case BusEvent::Kind::LineLost:
            // LineGone logs it once, with the device's reason.
            for (const std::uint8_t address : m_settings.bus.boards) SetAvailable(address, false);
            break;
    }
}

void BusCore::OnCommandEvent(const BusEvent& event) {
    const bool done = event.kind == BusEvent::Kind::CommandDone;
    // The end of a pulse carries the same id as its start, so the id alone is not enough: events
    // marked pulseEnd go to m_pulses below.
    if (m_current && m_current->busId == event.id && !event.command.pulseEnd) {
        Current current = std::move(*m_current);
        // The slot is freed before Finish runs, so the handler finds no command out and the next
        // Dispatch can start another.
        m_current.reset();
        if (current.releasing || current.reading) {
            if (!done) {
                // The command it was for cannot go: answered with the release's reason.
                std::deque<Waiting>& queue = m_queues[current.waiting.source.Name()];
                // The command may have left its queue meanwhile, so the id is compared before
                // anything is removed. On success nothing is removed here: the command goes
                // through TryStart again, with its interlock check repeated against the newer
                // state.
                if (!queue.empty() && queue.front().id == current.waiting.id) {
                    Waiting waiting = std::move(queue.front());
                    queue.pop_front();
                    --m_waitingCount;
                    CommandResult result = ResultOf(waiting);
                    result.outcome = event.outcome;
                    result.why = (current.reading ? std::string("could not read the board first: ")
                                                  : "could not release " +
                                                        event.command.Describe() + " first: ") +
                                 event.why;
                    Finish(std::move(waiting), std::move(result));
                }
            }
            return;  // the command goes on its source's next turn, after the dead time
        }
        CommandResult result = ResultOf(current.waiting);
        result.ok = done;
        if (!done) {
            result.outcome = event.outcome;
            result.why = event.why;
        }
        // A status in the reply to this very command is newer than the board view that ResultOf
        // copied, so it replaces it.
        if (event.hasReply && ClassifyReply(event.reply) == ReplyKind::Status) {
            result.state = event.bitmap;
            result.stateAt = std::chrono::system_clock::now();
        }
        // A pulse has its outcome once it has ended: its closing edge, which carries the same
        // id, is confirmed, failed, or made needless by a later command.
        if (event.command.kind == BusCommand::Kind::Pulse && m_bus.ClosingPending(event.id)) {
            // The command is answered once its closing edge has ended, so the result of the
            // opening edge is kept until then, failed or not.
            m_pulses[event.id] = OpenPulse{std::move(current.waiting), std::move(result)};
            return;
        }
        Finish(std::move(current.waiting), std::move(result));
        return;
    }
    const auto pulse = m_pulses.find(event.id);
    if (pulse == m_pulses.end()) return;
    OpenPulse open = std::move(pulse->second);
    m_pulses.erase(pulse);
    CommandResult result = ResultOf(open.waiting);
    result.ok = done;
    if (!done) {
        result.outcome = event.outcome;
        result.why = "end of the pulse: " + event.why;
    }
    // If the opening edge timed out and the closing edge was confirmed, the result is still a
    // failure with the outcome of the opening, and the reason ends in "the relay was then put
    // back".
    if (!open.opened.ok) {
        // A failed opening edge stays the reason even when the relay was then put back.
        result.ok = false;
        result.outcome = open.opened.outcome;
        result.why =
            open.opened.why + "; the relay was then put back" + (done ? "" : " (unconfirmed)");
    }
    Finish(std::move(open.waiting), std::move(result));
}

// --- line -------------------------------------------------------------------------------------

void BusCore::TryOpenLine() {
    std::string error;
    if (!m_line->Open(error)) {
        // Said once per reason, not every second.
        if (error != m_lastOpenError) {
            LOG_WARNING("cannot open the serial line (trying again every second): %s",
                        error.c_str());
            m_lastOpenError = error;
        }
        m_reopenAt = m_now + kReopenEvery;
        return;
    }
    LOG_INFO("serial line open: %s", m_line->Describe().c_str());
    // Forgetting the reason lets the same one be logged again if the line fails later; LineGone
    // does this too.
    m_lastOpenError.clear();
    m_lineQuietUntil = m_now;
    m_bus.LineUp(m_now);
    for (CoreFace* face : m_faces) face->LineChanged(true);
}

void BusCore::LineGone() {
    // Read before Close(), so the text does not depend on what closing leaves behind.
    const std::string error = m_line->ErrorText();
    LOG_WARNING("serial line %s lost: %s; every board offline, reopening every second",
                m_settings.port.c_str(), error.empty() ? "the device went away" : error.c_str());
    // Closed before the handlers run: a handler that submits again is then refused for the closed
    // line before Submit reaches the queues walked below.
    m_line->Close();
    m_bus.LineDown(m_now);
    // These events come first: they can end the command that was out and mark boards offline. What
    // still waits in the queues is answered after that.
    for (const BusEvent& event : m_bus.TakeEvents()) OnBusEvent(event);
    // Commands that waited for their turn cannot go either.
    for (auto& [name, queue] : m_queues) {
        while (!queue.empty()) {
            Waiting waiting = std::move(queue.front());
            queue.pop_front();
            CommandResult result = ResultOf(waiting);
            result.outcome = BusOutcome::Gone;
            result.why =
                "the serial line was lost: " + (error.empty() ? "the device went away" : error);
            Finish(std::move(waiting), std::move(result));
        }
    }
    m_queues.clear();
    m_turns.clear();
    m_waitingCount = 0;
    m_reopenAt = m_now + kReopenEvery;
    m_lastOpenError.clear();
    for (CoreFace* face : m_faces) face->LineChanged(false);
}

void BusCore::ServeLine() {
    std::vector<std::uint8_t> bytes;
    // What is there now: the loop's poll said the line is ready, or it left the line alone
    // while a reply came in.
    const bool alive = m_line->Receive(bytes);
    if (!bytes.empty()) {
        // Bytes read after the reply's deadline came before it: this loop was busy, or left
        // the line alone while they arrived.
        BusClock::time_point at = m_now;
        // If the deadline is at 100 ms and the loop reads at 130 ms, the bytes are stamped one
        // clock tick before 100 ms, so a late wake does not turn a reply that came in time into a
        // timeout.
        if (const auto deadline = m_bus.ReplyDeadline())
            at = std::min(at, *deadline - BusClock::duration(1));
        m_bus.Feed(bytes, at);
        // Once a reply has begun, the line is left alone until all but the last of its
        // missing bytes can have come, so the rest is read in one wake, not one per byte, and
        // the loop then wakes as the last one comes.
        const auto missing = static_cast<long>(m_bus.ReplyBytesMissing());
        // Five missing bytes keep the line alone for four byte times; one or none gives no wait at
        // all.
        m_lineQuietUntil = m_now + std::max(missing - 1, 0L) *
                                       std::chrono::duration_cast<Clock::duration>(kByteTime);
    }
    // The loss is handled after the bytes were fed, and LineGone also takes the events they
    // caused, so a reply that came just before the loss is not thrown away.
    if (!alive) {
        LineGone();
        return;
    }
    for (const BusEvent& event : m_bus.TakeEvents()) OnBusEvent(event);
    Dispatch();
}

void BusCore::ServeBus() {
    if (!m_line->IsOpen()) return;
    // Dispatch comes before Next so that a command free to go can be sent in this same pass. The
    // events after Next can free m_current, so Dispatch runs again when there was nothing to send;
    // what it starts is taken by Next in the following pass.
    Dispatch();
    const std::optional<RelayFrame> frame = m_bus.Next(m_now);
    for (const BusEvent& event : m_bus.TakeEvents()) OnBusEvent(event);
    if (!frame) {
        Dispatch();
        return;
    }
    // A failed send is treated as the loss of the line: it is closed and opened afresh, instead of
    // the frame being sent again.
    if (!m_line->Send(frame->data(), frame->size())) {
        LineGone();
        return;
    }
    // No reply can be complete before the request and the reply have passed the line.
    if (const auto earliest = m_bus.ReplyEarliest()) m_lineQuietUntil = *earliest;
}

// Ends what waits and starts ending the pulses. True means that the bus still has work and the
// loop must go on for a while; false means that it may end now.
bool BusCore::BeginStop(Clock::time_point now) {
    m_now = now;
    // Set before the handlers run, so that a submission from one of them is refused before it can
    // change the queues being walked.
    m_stopping = true;
    // Commands that wait for their turn end now.
    for (auto& [name, queue] : m_queues) {
        while (!queue.empty()) {
            Waiting waiting = std::move(queue.front());
            queue.pop_front();
            // A release or a read has no answer of its own. Its command is answered here, and with
            // m_current cleared its later event matches nothing and is ignored.
            if (m_current && (m_current->releasing || m_current->reading) &&
                m_current->waiting.id == waiting.id)
                m_current.reset();
            CommandResult result = ResultOf(waiting);
            result.refusal = CommandRefusal::Stopping;
            result.why = "the service is stopping";
            Finish(std::move(waiting), std::move(result));
        }
    }
    m_queues.clear();
    m_turns.clear();
    m_waitingCount = 0;
    if (!m_line->IsOpen()) {
        // Nothing can go out: say which relays stay as their pulse left them.
        std::string left;
        for (const BusCommand& closing : m_bus.PendingClosings())
            left += (left.empty() ? "" : ", ") + closing.Describe();
        if (!left.empty())
            LOG_WARNING(
                "stopping with the serial line gone: the ends of pulses could not be sent, so "
                "these relays stay as the pulses left them: %s",
                left.c_str());
        return false;
    }
    // Queued requests are dropped first, so that the short time left goes to the ends of the
    // pulses. Their number is taken before EndPulsesNow, for the log line below.
    m_bus.DropQueued(m_now);
    const std::size_t pulses = m_bus.PendingClosingEdges();
    m_bus.EndPulsesNow(m_now);
    for (const BusEvent& event : m_bus.TakeEvents()) OnBusEvent(event);
    if (m_bus.Idle()) return false;
    // Relays are left as they were before their pulse, as tervoltctl leaves them on Ctrl+C.
    if (pulses > 0) LOG_INFO("ending the pulses under way before stopping (%zu)", pulses);
    return true;
}

void BusCore::AnswerLeftovers() {
    // Everything is gathered and the shared structures are cleared before the first handler runs.
    // A release or read in m_current is passed over: the command it serves is still in its queue
    // and is picked up there.
    std::vector<Waiting> left;
    if (m_current && !m_current->releasing && !m_current->reading)
        left.push_back(std::move(m_current->waiting));
    m_current.reset();
    for (auto& [id, pulse] : m_pulses) left.push_back(std::move(pulse.waiting));
    m_pulses.clear();
    for (auto& [name, queue] : m_queues)
        for (Waiting& waiting : queue) left.push_back(std::move(waiting));
    m_queues.clear();
    m_turns.clear();
    m_waitingCount = 0;
    for (Waiting& waiting : left) {
        CommandResult result = ResultOf(waiting);
        // Marked as a refusal although the command may have been sent: the reason says that the
        // board did not confirm it, not that nothing happened.
        result.refusal = CommandRefusal::Stopping;
        result.why = "the service stopped before the board confirmed it";
        Finish(std::move(waiting), std::move(result));
    }
    ReportHeld(true);
}

void BusCore::LogCounters() const {
    const CoreCounters counters = Counters();
    std::string commands;
    std::size_t shown = 0;
    for (const auto& [source, codes] : counters.commands) {
        // A line that stays readable with one source per response topic.
        if (++shown > 8) {
            // With ten sources, eight are listed, followed by "and 2 more sources".
            commands += "; and " + std::to_string(counters.commands.size() - 8) + " more sources";
            break;
        }
        commands += (commands.empty() ? "" : "; ") + source + ":";
        for (const auto& [code, count] : codes)
            commands += " " + code + " " + std::to_string(count);
    }
    LOG_INFO(
        "since start: %llu exchanges on the line (%llu replies, %llu timeouts, %llu garbled); "
        "commands by source: %s; mean command time %.1f ms",
        static_cast<unsigned long long>(counters.bus.exchanges),
        static_cast<unsigned long long>(counters.bus.replies),
        static_cast<unsigned long long>(counters.bus.timeouts),
        static_cast<unsigned long long>(counters.bus.garbled),
        commands.empty() ? "none" : commands.c_str(),
        counters.latency.count > 0
            ? counters.latency.sumMs / static_cast<double>(counters.latency.count)
            : 0.0);
}

// --- loop -------------------------------------------------------------------------------------

void BusCore::Step(Clock::time_point now) {
    // One pass of the line and bus work with the caller's time, without waiting, the faces or the
    // service notices. The line is read without a poll, so Receive must cope with there being
    // nothing to read.
    m_now = now;
    if (!m_line->IsOpen() && !m_stopping && m_now >= m_reopenAt) TryOpenLine();
    if (m_line->IsOpen() && m_now >= m_lineQuietUntil) ServeLine();
    ServeBus();
}

// The next time at which Step has something to do by the clock. Bytes arriving on the line can
// call for it sooner and are not foreseen here.
BusCore::Clock::time_point BusCore::WakeAt() const {
    Clock::time_point wake = std::min(m_bus.WakeAt(), m_deadTimeWake);
    if (!m_line->IsOpen()) wake = std::min(wake, m_reopenAt);
    if (m_line->IsOpen() && m_lineQuietUntil > m_now) wake = std::min(wake, m_lineQuietUntil);
    return wake;
}

int BusCore::Run(int stopFd) {
    m_now = Clock::now();
    m_reopenAt = m_now;
    const auto reachable =
        BusScheduler::ReachableInterval(m_settings.bus.boards.size(), m_settings.bus.quietGap);
    // `reachable` covers one round of all boards. With 4 boards, 120 ms and a poll interval of 100
    // ms, the warning gives 30.0 ms for each poll and about 120 ms between polls of one board.
    if (reachable > m_settings.bus.pollInterval) {
        LOG_WARNING(
            "%zu boards cannot each be polled every %lld ms: a poll and its reply take %.1f ms "
            "of the line at 9600 baud, so each board is polled about every %.0f ms",
            m_settings.bus.boards.size(),
            static_cast<long long>(m_settings.bus.pollInterval.count()),
            std::chrono::duration<double, std::milli>(reachable).count() /
                static_cast<double>(m_settings.bus.boards.size()),
            std::ceil(std::chrono::duration<double, std::milli>(reachable).count()));
    }
    Clock::time_point stopBy{};
    Clock::time_point nextHousekeeping = m_now;
    std::optional<int> exitStatus;
    std::vector<pollfd> fds;
    std::vector<std::size_t> faceStart;

    for (;;) {
        m_now = Clock::now();
        if (!m_line->IsOpen() && !m_stopping && m_now >= m_reopenAt) TryOpenLine();
        NotifyServiceReady();  // once: the line tried, the faces started
        NotifyServiceAlive(m_now);
        ServeBus();
        if (m_now >= nextHousekeeping) {
            ReportHeld(false);
            nextHousekeeping = m_now + std::chrono::seconds(1);
        }

        // The list is built anew for each wait: the stop descriptor at index 0, the line at index
        // 1, then the faces. A descriptor not to be watched is entered as -1, which ppoll skips,
        // so these positions do not shift.
        fds.clear();
        faceStart.clear();
        // Once asked to stop the signal stays pending: it is not watched again.
        fds.push_back({m_stopping ? -1 : stopFd, POLLIN, 0});
        const bool watchLine = m_line->IsOpen() && m_now >= m_lineQuietUntil;
        const std::size_t lineIndex = fds.size();
        fds.push_back({watchLine ? m_line->Fd() : -1, POLLIN, 0});
        Clock::time_point wake =
            std::min({m_now + kLongestSleep, m_bus.WakeAt(), m_deadTimeWake, nextHousekeeping});
        if (!m_line->IsOpen() && !m_stopping) wake = std::min(wake, m_reopenAt);
        // While the line is left alone its descriptor cannot wake the loop, so the end of the
        // quiet time must.
        if (m_line->IsOpen() && !watchLine) wake = std::min(wake, m_lineQuietUntil);
        for (CoreFace* face : m_faces) {
            // Marks where each face's descriptors begin. If the first face adds two and the second
            // three, this holds {2, 4} and the list ends at 7; Ready below gets just its own part.
            faceStart.push_back(fds.size());
            face->Prepare(m_now, fds, wake);
            if (!exitStatus) exitStatus = face->ExitStatus();
        }
        if (exitStatus) break;
        if (m_stopping) wake = std::min(wake, stopBy);
        // The clock is read again because the faces' Prepare took time since m_now; a wake that
        // has passed meanwhile gives a zero wait.
        const timespec timeout = Timespec(wake - Clock::now());
        const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
        // An interrupted wait is no error: the pass goes on, and the tests of `ready` > 0 keep the
        // stop and line results from being used.
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("poll failed: %s", std::strerror(errno));
            exitStatus = 1;
            break;
        }
        m_now = Clock::now();
        if (ready > 0 && fds[0].revents != 0) {
            if (!BeginStop(m_now)) break;
            stopBy = m_now + kFinishBusWait;
        }
        const bool lineReady = ready > 0 && fds[lineIndex].revents != 0;
        // When the line was not watched there is no poll result for it, so once its quiet time is
        // over it is read anyway.
        if (m_line->IsOpen() && m_now >= m_lineQuietUntil && (lineReady || !watchLine)) ServeLine();
        for (std::size_t i = 0; i < m_faces.size(); ++i) {
            const std::size_t end = i + 1 < faceStart.size() ? faceStart[i + 1] : fds.size();
            m_faces[i]->Ready(m_now, fds.data() + faceStart[i], end - faceStart[i]);
            if (!exitStatus) exitStatus = m_faces[i]->ExitStatus();
        }
        if (exitStatus) break;
        // The loop ends when the bus has finished, the line is gone or the time is up, whichever
        // is first. A lost line is not reopened during a stop, so waiting on would gain nothing.
        if (m_stopping && (m_bus.Idle() || !m_line->IsOpen() || m_now >= stopBy)) {
            if (!m_bus.Idle() && m_line->IsOpen())
                LOG_WARNING("stopping with requests on the bus unfinished after %lld ms",
                            static_cast<long long>(kFinishBusWait / std::chrono::milliseconds(1)));
            break;
        }
    }
    LOG_INFO("stopping");
    NotifyServiceStopping();
    // Also needed when a face's exit status or a poll error ended the loop without BeginStop:
    // handlers called by AnswerLeftovers must find submissions refused.
    m_stopping = true;
    AnswerLeftovers();
    LogCounters();
    // The faces say goodbye after the leftover commands are answered, so those answers reach them
    // while they still run.
    for (CoreFace* face : m_faces) face->Goodbye();
    m_line->Close();
    return exitStatus.value_or(0);
}
