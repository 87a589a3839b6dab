#include "link/BusScheduler.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

const char* ActionWord(BusCommand::Action action) {
    switch (action) {
        case BusCommand::Action::On:
            return "ON";
        case BusCommand::Action::Off:
            return "OFF";
        case BusCommand::Action::Toggle:
            return "TOGGLE";
    }
    return "?";
}

BusEvent MakeEvent(BusEvent::Kind kind, BusClock::time_point at, std::uint8_t address) {
    BusEvent event;
    event.kind = kind;
    event.at = at;
    event.address = address;
    return event;
}

bool ValidChannel(int channel) { return channel >= 1 && channel <= kChannelCount; }

// The relays a request frame decides.
RelayBitmap RelaysOfFrame(const RelayFrame& frame) {
    const int channel = frame[kFrameD4];
    switch (frame[kFrameCommand]) {
        case CMD_CHANNEL_ON:
        case CMD_CHANNEL_OFF:
            return ValidChannel(channel) ? ChannelBit(channel) : 0;
        case CMD_SET_ALL:
            return kAllChannels;
        default:
            return 0;
    }
}

// The closing edge of a pulse that returns `mask` to `bits`.
BusCommand ClosingCommand(std::uint8_t address, RelayBitmap mask, RelayBitmap bits) {
    BusCommand command;
    if (std::popcount(mask) == 1) {
        const int channel = std::countr_zero(mask) + 1;
        command = BusCommand::Switch(
            address, channel, (bits & mask) ? BusCommand::Action::On : BusCommand::Action::Off);
    } else if (mask == kAllChannels) {
        command = BusCommand::SetAll(address, bits);
    } else {
        command = BusCommand::Masked(address, bits & mask, ~bits & mask);
    }
    command.pulseEnd = true;
    return command;
}

// The relays a closing edge returns to on.
RelayBitmap ClosingBits(const BusCommand& closing) {
    switch (closing.kind) {
        case BusCommand::Kind::Set:
            return closing.bitmap;
        case BusCommand::Kind::Masked:
            return closing.pullIn;
        default:
            return closing.action == BusCommand::Action::On ? ChannelBit(closing.channel) : 0;
    }
}

// "relay 5", "relays 9-16".
std::string RelaysText(RelayBitmap bitmap) {
    return (std::popcount(bitmap) == 1 ? "relay " : "relays ") + FormatChannelList(bitmap);
}

// A closing edge that did not reach a board that answers again is kept for it.
bool Unanswered(BusOutcome outcome) {
    return outcome == BusOutcome::Silent || outcome == BusOutcome::Garbled;
}

}  // namespace

// --- commands -------------------------------------------------------------------------------

BusCommand BusCommand::Switch(std::uint8_t address, int channel, Action action) {
    BusCommand command;
    command.kind = Kind::Channel;
    command.address = address;
    command.channel = channel;
    command.action = action;
    return command;
}

BusCommand BusCommand::SwitchAll(std::uint8_t address, bool on) {
    return SwitchAll(address, on ? Action::On : Action::Off);
}

BusCommand BusCommand::SwitchAll(std::uint8_t address, Action action) {
    BusCommand command;
    command.kind = Kind::All;
    command.address = address;
    command.action = action;
    return command;
}

BusCommand BusCommand::SetAll(std::uint8_t address, RelayBitmap bitmap) {
    BusCommand command;
    command.kind = Kind::Set;
    command.address = address;
    command.bitmap = bitmap;
    return command;
}

BusCommand BusCommand::Masked(std::uint8_t address, RelayBitmap pullIn, RelayBitmap release) {
    BusCommand command;
    command.kind = Kind::Masked;
    command.address = address;
    command.pullIn = pullIn;
    command.release = release;
    return command;
}

BusCommand BusCommand::PulseOf(std::uint8_t address, int channel, std::chrono::milliseconds width,
                               bool invert) {
    BusCommand command;
    command.kind = Kind::Pulse;
    command.address = address;
    command.channel = channel;
    command.action = invert ? Action::Off : Action::On;
    // Out of range stays out of range, for Submit to refuse.
    command.pulseMs = static_cast<std::uint32_t>(std::clamp<std::chrono::milliseconds::rep>(
        width.count(), 0, std::numeric_limits<std::uint32_t>::max()));
    return command;
}

BusCommand BusCommand::Raw(const BusRequest& request) {
    BusCommand command;
    command.kind = Kind::Request;
    command.request = request;
    command.address = request.frame[kFrameAddress];
    return command;
}

std::uint8_t BusCommand::Address() const {
    return kind == Kind::Request ? request.frame[kFrameAddress] : address;
}

RelayBitmap BusCommand::Relays() const {
    switch (kind) {
        case Kind::Channel:
            return ValidChannel(channel) ? ChannelBit(channel) : 0;
        case Kind::All:
        case Kind::Set:
            return kAllChannels;
        case Kind::Pulse:
            return channel == 0 ? kAllChannels : ValidChannel(channel) ? ChannelBit(channel) : 0;
        case Kind::Masked:
            return pullIn | release;
        case Kind::Request:
            return RelaysOfFrame(request.frame);
    }
    return 0;
}

std::string BusCommand::Describe() const {
    const std::string board = "board " + std::to_string(Address());
    switch (kind) {
        case Kind::Masked: {
            std::string text = board;
            if (pullIn != 0) text += " " + RelaysText(pullIn) + " ON";
            if (release != 0)
                text +=
                    (pullIn != 0 ? ", " + FormatChannelList(release) : " " + RelaysText(release)) +
                    " OFF";
            if (pullIn == 0 && release == 0) text += " no relays";
            return text + (pulseEnd ? " (end of pulse)" : "");
        }
        case Kind::Channel:
            return board + " relay " + std::to_string(channel) + " " + ActionWord(action) +
                   (pulseEnd ? " (end of pulse)" : "");
        case Kind::All:
            return board + " all " + ActionWord(action);
        case Kind::Set:
            return board + " set " + FormatBitmap(bitmap) + (pulseEnd ? " (end of pulse)" : "");
        case Kind::Pulse:
            return board +
                   (channel == 0 ? std::string(" all") : " relay " + std::to_string(channel)) +
                   (action == Action::Off ? " inverted" : "") + " pulse " +
                   std::to_string(pulseMs) + " ms";
        case Kind::Request:
            return (IsConfigRequest(request.frame) ? std::string("any board") : board) +
                   " request " + HexBytes({request.frame.begin(), request.frame.end()});
    }
    return board;
}

// --- the scheduler --------------------------------------------------------------------------

BusScheduler::BusScheduler(BusSchedulerSettings settings) : m_settings(std::move(settings)) {
    m_settings.queueLimit = std::max<std::size_t>(m_settings.queueLimit, 1);
    m_settings.maxStateAge = std::max(m_settings.maxStateAge, m_settings.pollInterval);
    m_settings.silentAfter = std::max(m_settings.silentAfter, 1);
    for (const std::uint8_t address : m_settings.boards) m_boards[address].listed = true;
}

std::chrono::nanoseconds BusScheduler::ReachableInterval(std::size_t boards,
                                                         std::chrono::nanoseconds gap) {
    return static_cast<std::chrono::nanoseconds::rep>(boards) * (kExchangeTime + gap);
}

BusScheduler::Board& BusScheduler::BoardAt(std::uint8_t address) { return m_boards[address]; }

const BusScheduler::Board* BusScheduler::FindBoard(std::uint8_t address) const {
    const auto it = m_boards.find(address);
    return it == m_boards.end() ? nullptr : &it->second;
}

bool BusScheduler::Listed(std::uint8_t address) const {
    const Board* board = FindBoard(address);
    return board != nullptr && board->listed;
}

std::optional<RelayBitmap> BusScheduler::KnownState(std::uint8_t address) const {
    const Board* board = FindBoard(address);
    return board != nullptr ? board->state : std::nullopt;
}

bool BusScheduler::Idle() const {
    return m_out == Out::None && m_queue.empty() && m_closings.empty();
}

BusClock::duration BusScheduler::PollSpacing(const Board& board) const {
    if (board.silentReported)
        return std::max(m_settings.pollInterval, m_settings.silentPollInterval);
    return m_settings.pollInterval;
}

void BusScheduler::LineUp(BusClock::time_point now) {
    if (m_lineUp) return;
    m_lineUp = true;
    m_lineFreeAt = now;
    // Kept for a board's answer: the line is back, and with it every pending closing edge.
    for (Closing& closing : m_closings) {
        if (!closing.untilAnswer) continue;
        closing.untilAnswer = false;
        closing.due = now;
    }
    // Spread over one interval, in the order listed.
    const auto count = static_cast<long>(m_settings.boards.size());
    for (long i = 0; i < count; ++i) {
        Board& board = BoardAt(m_settings.boards[static_cast<std::size_t>(i)]);
        board.nextPoll =
            now +
            std::chrono::duration_cast<BusClock::duration>(m_settings.pollInterval) * i / count;
        // Not known yet: its first poll may wait for commands as long as a known state's.
        board.stateAt = now;
    }
}

void BusScheduler::LineDown(BusClock::time_point now) {
    if (!m_lineUp) return;
    m_lineUp = false;
    Emit(MakeEvent(BusEvent::Kind::LineLost, now, 0));
    if (m_out == Out::Command) {
        const Entry entry = m_current;
        const bool wentOut = m_transaction.Attempts() > 0;
        m_transaction.Abandon(BusOutcome::Gone);
        if (entry.command.pulseEnd) {
            // Still to be done: the relay must come back once the line does.
            m_closings.push_back({entry.id, entry.command, entry.closeMask, now});
        } else {
            if (entry.command.kind == BusCommand::Kind::Pulse && wentOut && !entry.reading)
                ScheduleClosing(entry, now);
            FailCommand(entry, BusOutcome::Gone, DescribeFailure(m_transaction), now, false);
        }
    } else if (m_out == Out::Poll) {
        m_transaction.Abandon(BusOutcome::Gone);
    }
    m_out = Out::None;
    m_attemptOut = false;
    while (!m_queue.empty()) {
        const Entry entry = m_queue.front();
        m_queue.pop_front();
        FailCommand(entry, BusOutcome::Gone, "the line went away", now, false);
    }
    for (auto& [address, board] : m_boards) {
        board.state.reset();
        board.asked = 0;
        board.suspect.reset();
        board.answered = false;
        board.missed = 0;
        board.silentReported = false;
    }
}

BusSubmission BusScheduler::Submit(const BusCommand& command, BusClock::time_point now) {
    (void)now;
    BusSubmission result;
    auto refuse = [&](BusRefusal refusal, std::string why) {
        result.refusal = refusal;
        result.why = std::move(why);
        return result;
    };
    bool valid = true;
    switch (command.kind) {
        case BusCommand::Kind::Channel:
            valid = ValidChannel(command.channel);
            break;
        case BusCommand::Kind::All:
        case BusCommand::Kind::Set:
        case BusCommand::Kind::Request:
            break;
        case BusCommand::Kind::Masked:
            valid =
                (command.pullIn & command.release) == 0 && (command.pullIn | command.release) != 0;
            break;
        case BusCommand::Kind::Pulse:
            valid = (command.channel == 0 || ValidChannel(command.channel)) &&
                    command.action != BusCommand::Action::Toggle && command.pulseMs >= 1 &&
                    command.pulseMs <= kLongestPulse.count();
            break;
    }
    if (!valid) {
        return refuse(BusRefusal::Invalid,
                      "not a valid command: " + command.Describe() + " (relays 1 to " +
                          std::to_string(kChannelCount) + ", pulses 1 to " +
                          std::to_string(kLongestPulse.count()) +
                          " ms, a masked write names a relay once and at least one)");
    }
    if (!m_lineUp) return refuse(BusRefusal::LineDown, "the line is not open");
    const std::uint8_t address = command.Address();
    const bool anyBoard =
        command.kind == BusCommand::Kind::Request && IsConfigRequest(command.request.frame);
    if (!m_settings.boards.empty() && !anyBoard && !Listed(address)) {
        return refuse(BusRefusal::NotConfigured,
                      "no board at address " + std::to_string(address) + " is configured");
    }
    if (m_queue.size() >= m_settings.queueLimit) {
        return refuse(BusRefusal::QueueFull,
                      "too many commands waiting (" + std::to_string(m_settings.queueLimit) + ")");
    }
    Entry entry;
    entry.id = m_nextId++;
    entry.command = command;
    if (command.kind == BusCommand::Kind::Request) entry.command.address = address;
    if (command.kind == BusCommand::Kind::Pulse) entry.closeMask = command.Relays();
    m_queue.push_back(entry);
    result.accepted = true;
    result.id = entry.id;
    return result;
}

void BusScheduler::TakeOver(std::uint8_t address, RelayBitmap mask, RelayBitmap bitmap,
                            BusClock::time_point now) {
    // A later command, confirmed by the board, decided these relays: no closing edge of an
    // earlier pulse may undo it. Only the relays it named: the others keep their end. Pulses
    // still queued are later than this command, so they keep theirs.
    for (auto it = m_closings.begin(); it != m_closings.end();) {
        if (it->command.address == address && (it->mask & mask)) {
            it->mask &= ~mask;
            if (it->mask == 0) {
                // Said, so that whoever waits for the pulse's end is not left waiting; the
                // bitmap shows where the later command left the relays.
                BusEvent event = MakeEvent(BusEvent::Kind::CommandDone, now, address);
                event.id = it->id;
                event.command = it->command;
                event.outcome = BusOutcome::Ok;
                event.bitmap = bitmap;
                event.why = "a later command took over its relays";
                Emit(std::move(event));
                it = m_closings.erase(it);
                continue;
            }
            it->command = ClosingCommand(address, it->mask, ClosingBits(it->command));
        }
        ++it;
    }
}

bool BusScheduler::Expired(const Entry& entry, BusClock::time_point now) const {
    return !entry.command.pulseEnd && entry.command.deadline && now >= *entry.command.deadline;
}

bool BusScheduler::CountedSilent(std::uint8_t address) const {
    // Only a polled board: without polls (tervoltctl) every request keeps the retries asked.
    const Board* board = FindBoard(address);
    return board != nullptr && board->listed && board->silentReported;
}

std::size_t BusScheduler::DropQueued(BusClock::time_point now) {
    const std::size_t count = m_queue.size();
    while (!m_queue.empty()) {
        const Entry entry = m_queue.front();
        m_queue.pop_front();
        FailCommand(entry, BusOutcome::Interrupted, "interrupted", now, false);
    }
    return count;
}

bool BusScheduler::Withdraw(std::uint64_t id, BusClock::time_point now) {
    const auto queued =
        std::find_if(m_queue.begin(), m_queue.end(), [id](const Entry& e) { return e.id == id; });
    if (queued != m_queue.end()) {
        const Entry entry = *queued;
        m_queue.erase(queued);
        FailCommand(entry, BusOutcome::Interrupted, "withdrawn before it went out", now, false);
        return true;
    }
    // Taken up but not sent: a command whose read came first (a toggle), waiting for the gap.
    if (m_out != Out::Command || m_current.id != id || m_current.command.pulseEnd || m_attemptOut ||
        m_current.reading || m_transaction.Attempts() > 0)
        return false;
    const Entry entry = m_current;
    m_out = Out::None;
    m_transaction.Abandon(BusOutcome::Interrupted);
    FailCommand(entry, BusOutcome::Interrupted, "withdrawn before it went out", now, false);
    return true;
}

void BusScheduler::EndPulsesNow(BusClock::time_point now) {
    for (Closing& closing : m_closings) {
        closing.due = std::min(closing.due, now);
        closing.untilAnswer = false;
    }
    for (Entry& entry : m_queue) entry.closeAtOnce = true;
    if (m_out == Out::Command) m_current.closeAtOnce = true;
}

std::vector<BusEvent> BusScheduler::TakeEvents() {
    std::vector<BusEvent> events;
    events.swap(m_events);
    return events;
}

// --- the line -------------------------------------------------------------------------------

std::optional<BusClock::time_point> BusScheduler::ReplyDeadline() const {
    if (!m_attemptOut) return std::nullopt;
    return m_transaction.Deadline();
}

std::optional<BusClock::time_point> BusScheduler::ReplyEarliest() const {
    if (!m_attemptOut) return std::nullopt;
    return m_transaction.SentAt() + std::chrono::duration_cast<BusClock::duration>(kExchangeTime);
}

std::size_t BusScheduler::ReplyBytesMissing() const {
    if (!m_attemptOut) return 0;
    const std::size_t partial = m_transaction.Received().size() % std::tuple_size_v<RelayFrame>;
    return partial == 0 ? 0 : std::tuple_size_v<RelayFrame> - partial;
}

void BusScheduler::Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at) {
    if (!m_attemptOut || size == 0) return;
    m_transaction.Feed(data, size, at);
    if (m_transaction.SendDue() || m_transaction.Finished()) {
        AttemptEnded(at);
        if (m_transaction.Finished()) Settle(at);
    }
}

BusClock::time_point BusScheduler::WakeAt() const {
    constexpr auto kNever = BusClock::time_point::max();
    if (!m_lineUp) return kNever;
    if (m_attemptOut) return m_transaction.Deadline();
    if (m_out != Out::None) return m_lineFreeAt;  // the next attempt, or the resolved command
    BusClock::time_point wake = kNever;
    if (!m_queue.empty()) wake = m_lineFreeAt;
    for (const Closing& closing : m_closings) wake = std::min(wake, closing.due);
    for (const std::uint8_t address : m_settings.boards) {
        const Board* board = FindBoard(address);
        if (board != nullptr) wake = std::min(wake, board->nextPoll);
    }
    return wake == kNever ? kNever : std::max(wake, m_lineFreeAt);
}

std::optional<RelayFrame> BusScheduler::Next(BusClock::time_point now) {
    if (!m_lineUp) return std::nullopt;
    if (m_attemptOut) {
        m_transaction.Poll(now);
        if (!m_transaction.SendDue() && !m_transaction.Finished()) return std::nullopt;
        AttemptEnded(now);
        if (m_transaction.Finished()) Settle(now);
    }
    if (now < m_lineFreeAt) return std::nullopt;
    for (;;) {
        if (m_out == Out::None && !StartEntry(now)) return std::nullopt;
        if (!m_transaction.SendDue()) return std::nullopt;
        // What follows is for a command's first attempt (or that of the read before it).
        if (m_out != Out::Command || m_transaction.Attempts() > 0) break;
        if (Expired(m_current, now)) {
            // Its asker has given up: nothing goes out, and the line is free for the next.
            const Entry expired = m_current;
            m_out = Out::None;
            m_transaction.Abandon(BusOutcome::Expired);
            FailCommand(expired, BusOutcome::Expired, DescribeFailure(m_transaction), now, false);
            continue;
        }
        break;
    }

    m_transaction.Sent(now);
    m_attemptOut = true;
    const RelayFrame& frame = m_transaction.Request();
    if (!IsConfigRequest(frame)) {
        Board& board = BoardAt(frame[kFrameAddress]);
        if (board.listed) {
            const BusClock::duration spacing = PollSpacing(board);
            if (m_out == Out::Poll) {
                // Polls keep to their own time, so a poll that went out late does not move the
                // next: the polls of the boards stay spread however late the owner wakes. One
                // far behind (a full line) starts afresh rather than catching up in a burst.
                board.nextPoll = std::max(board.nextPoll + spacing, now + spacing / 2);
            } else {
                // A command's reply shows the whole board as a poll's does.
                board.nextPoll = std::max(board.nextPoll, now + spacing);
            }
        }
    }
    return frame;
}

bool BusScheduler::StartEntry(BusClock::time_point now) {
    // Closing edges keep their time: the earliest due goes first.
    auto closing =
        std::min_element(m_closings.begin(), m_closings.end(),
                         [](const Closing& a, const Closing& b) { return a.due < b.due; });
    if (closing != m_closings.end() && closing->due <= now) {
        Entry entry;
        entry.id = closing->id;
        entry.command = closing->command;
        entry.closeMask = closing->mask;
        m_closings.erase(closing);
        m_current = entry;
        m_out = Out::Command;
    } else if (const std::optional<std::uint8_t> urgent =
                   m_queue.empty() ? std::nullopt : UrgentPoll(now);
               !m_queue.empty() && !urgent) {
        m_current = m_queue.front();
        m_queue.pop_front();
        m_out = Out::Command;
    } else {
        // The poll that cannot wait, or else the most overdue.
        const Board* due = urgent ? FindBoard(*urgent) : nullptr;
        std::uint8_t dueAddress = urgent.value_or(0);
        for (const std::uint8_t address : m_settings.boards) {
            const Board* board = FindBoard(address);
            if (!urgent && board != nullptr && board->nextPoll <= now &&
                (due == nullptr || board->nextPoll < due->nextPoll)) {
                due = board;
                dueAddress = address;
            }
        }
        if (due == nullptr) return false;
        const BusRequest poll = PollRequest(dueAddress);
        // A poll is not repeated: the next comes in its turn, and missed ones count.
        m_transaction.Begin(poll.frame, poll.expect, BusTiming{m_settings.pollTimeout, 0});
        m_pollAddress = dueAddress;
        m_out = Out::Poll;
        return true;
    }
    BeginCommand(m_current);
    return true;
}

std::optional<std::uint8_t> BusScheduler::UrgentPoll(BusClock::time_point now) const {
    // The boards whose poll is due, by the time their state grows older than maxStateAge; one
    // that does not answer, by the time it has not been asked that long (its state is old
    // already: polled before the others, it would only take their turn). A reply held for a
    // second read cannot wait.
    std::vector<std::pair<BusClock::time_point, std::uint8_t>> due;
    for (const std::uint8_t address : m_settings.boards) {
        const Board* board = FindBoard(address);
        if (board == nullptr || board->nextPoll > now) continue;
        const bool answering = board->answered && board->missed == 0;
        const BusClock::time_point since =
            answering ? board->stateAt : std::max(board->stateAt, board->askedAt);
        due.emplace_back(
            board->suspect ? BusClock::time_point::min() : since + m_settings.maxStateAge, address);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Were the command to go first, each of them would be polled after it and those before it,
    // with a command between two polls, so that polls that fall due together do not hold a
    // command up by all of them at once: the time each takes is the board's last reply time
    // (the wait, when it does not answer) and the gap. One exchange more is kept in hand for
    // an owner that wakes late.
    const auto gap = std::chrono::duration_cast<BusClock::duration>(m_settings.quietGap);
    const auto exchange = std::chrono::duration_cast<BusClock::duration>(kExchangeTime);
    auto replyWait = [&](std::uint8_t address) -> BusClock::duration {
        const Board* board = FindBoard(address);
        if (board == nullptr) return exchange;
        if (board->silentReported || board->missed > 0) return m_settings.pollTimeout;
        return board->answered ? board->replyTime : exchange;
    };
    const BusClock::duration command = replyWait(m_queue.front().command.Address()) + gap;
    BusClock::time_point at = now + command + exchange + gap;
    for (const auto& [deadline, address] : due) {
        if (at + replyWait(address) > deadline) return due.front().second;
        at += replyWait(address) + gap + command;
    }
    return std::nullopt;
}

bool BusScheduler::ResolveRequest(const Entry& entry, BusRequest& request) const {
    const BusCommand& command = entry.command;
    const std::optional<RelayBitmap> state = KnownState(command.address);
    switch (command.kind) {
        case BusCommand::Kind::Channel:
            if (command.action == BusCommand::Action::Toggle) {
                if (!state) return false;
                request = ChannelRequest(command.address, command.channel,
                                         (*state & ChannelBit(command.channel)) == 0);
            } else {
                request = ChannelRequest(command.address, command.channel,
                                         command.action == BusCommand::Action::On);
            }
            return true;
        case BusCommand::Kind::All:
            if (command.action == BusCommand::Action::Toggle) {
                if (!state) return false;
                request = SetAllRequest(command.address, ~*state);
            } else {
                request = SetAllRequest(
                    command.address, command.action == BusCommand::Action::On ? kAllChannels : 0);
            }
            return true;
        case BusCommand::Kind::Set:
            request = SetAllRequest(command.address, command.bitmap);
            return true;
        case BusCommand::Kind::Masked: {
            const RelayBitmap mask = command.Relays();
            if (std::popcount(mask) == 1) {
                request = ChannelRequest(command.address, std::countr_zero(mask) + 1,
                                         command.pullIn != 0);
            } else if (mask == kAllChannels) {
                request = SetAllRequest(command.address, command.pullIn);
            } else {
                // The others as the board last showed them: that reply already shows every
                // command before this one.
                if (!state) return false;
                request = SetAllRequest(command.address, (*state & ~mask) | command.pullIn);
                request.expect = BusExpect::Channels(mask, command.pullIn);
            }
            return true;
        }
        case BusCommand::Kind::Pulse: {
            const bool on = command.action == BusCommand::Action::On;
            request = command.channel == 0 ? SetAllRequest(command.address, on ? kAllChannels : 0)
                                           : ChannelRequest(command.address, command.channel, on);
            return true;
        }
        case BusCommand::Kind::Request:
            request = command.request;
            return true;
    }
    return false;
}

void BusScheduler::BeginCommand(Entry& entry) {
    BusTiming timing = entry.command.timing.value_or(m_settings.commandTiming);
    // Retries at a board known silent would only take the line from the boards that answer.
    if (!entry.command.pulseEnd && CountedSilent(entry.command.Address())) timing.retries = 0;
    BusRequest request;
    if (ResolveRequest(entry, request)) {
        entry.reading = false;
        m_transaction.Begin(request.frame, request.expect, timing);
    } else {
        // The board's state decides the frame and is not known: read it first.
        entry.reading = true;
        const BusRequest read = PollRequest(entry.command.address);
        m_transaction.Begin(read.frame, read.expect, timing);
    }
}

const BusCounters* BusScheduler::BoardCounters(std::uint8_t address) const {
    const auto found = m_boardCounters.find(address);
    return found == m_boardCounters.end() ? nullptr : &found->second;
}

void BusScheduler::AttemptEnded(BusClock::time_point at) {
    m_attemptOut = false;
    const bool replied = m_transaction.HasReply();
    const BusClock::time_point end = replied ? m_transaction.SentAt() + m_transaction.ReplyTime()
                                             : std::min(at, m_transaction.Deadline());
    m_lineFreeAt = end + std::chrono::duration_cast<BusClock::duration>(m_settings.quietGap);
    for (BusCounters* counters :
         {&m_counters, &m_boardCounters[m_transaction.Request()[kFrameAddress]]}) {
        ++counters->exchanges;
        if (replied)
            ++counters->replies;
        else if (m_transaction.Received().empty())
            ++counters->timeouts;
        else
            ++counters->garbled;
    }

    const RelayFrame& request = m_transaction.Request();
    if (IsConfigRequest(request)) return;
    const std::uint8_t address = request[kFrameAddress];
    Board& board = BoardAt(address);
    // Unanswered, the request may still have switched them.
    board.asked |= RelaysOfFrame(request);
    board.askedAt = m_transaction.SentAt();
    if (replied) {
        if (ClassifyReply(m_transaction.Reply()) != ReplyKind::Status) return;
        const bool back = !board.answered;
        board.answered = true;
        board.missed = 0;
        board.replyTime = m_transaction.ReplyTime();
        if (board.silentReported && board.listed)
            board.nextPoll =
                std::min(board.nextPoll, m_transaction.SentAt() + m_settings.pollInterval);
        board.silentReported = false;
        // The closing edges it left unanswered go out first now.
        for (Closing& closing : m_closings) {
            if (closing.untilAnswer && closing.command.address == address) {
                closing.untilAnswer = false;
                closing.due = end;
            }
        }
        const std::optional<RelayBitmap> taken =
            TakeReply(address, board, m_transaction.Bitmap(), end);
        if (!taken) return;
        BusEvent event = MakeEvent(BusEvent::Kind::BoardAnswered, end, address);
        event.bitmap = *taken;
        event.back = back;
        Emit(std::move(event));
        return;
    }
    ++board.missed;
    if (board.missed >= m_settings.silentAfter && !board.silentReported) {
        board.silentReported = true;
        board.answered = false;
        // What it showed may not hold when it comes back (power lost, say).
        board.state.reset();
        board.asked = 0;
        board.suspect.reset();
        if (board.listed) board.nextPoll = m_transaction.SentAt() + PollSpacing(board);
        BusEvent event = MakeEvent(BusEvent::Kind::BoardSilent, end, address);
        event.missed = board.missed;
        Emit(std::move(event));
    }
}

std::optional<RelayBitmap> BusScheduler::TakeReply(std::uint8_t address, Board& board,
                                                   RelayBitmap reply, BusClock::time_point at) {
    const bool confirms = board.suspect && *board.suspect == reply;
    if (board.suspect && !confirms) {
        // The reply held was not what the board shows: it was garbled on the line.
        for (BusCounters* counters : {&m_counters, &m_boardCounters[address]}) {
            --counters->replies;
            ++counters->garbled;
        }
    }
    board.suspect.reset();
    // Boards not listed are not polled, so nothing would read them again: taken as they come.
    if (board.listed && board.state && !confirms &&
        std::popcount((reply ^ *board.state) & ~board.asked) >= 2) {
        board.suspect = reply;
        board.nextPoll = std::min(board.nextPoll, at);  // read again before the next command
        // The relays requests decided are as the reply says: a command's own reply confirms it.
        const RelayBitmap taken = (*board.state & ~board.asked) | (reply & board.asked);
        board.asked = 0;
        if (taken == *board.state) return std::nullopt;
        board.state = taken;
        return taken;
    }
    board.state = reply;
    board.stateAt = at;
    board.asked = 0;
    return reply;
}

void BusScheduler::Settle(BusClock::time_point at) {
    const Out out = m_out;
    if (out == Out::Poll) {
        m_out = Out::None;
        return;
    }
    Entry& entry = m_current;
    const BusOutcome outcome = m_transaction.Outcome();
    const BusClock::time_point end =
        m_transaction.HasReply() ? m_transaction.SentAt() + m_transaction.ReplyTime() : at;
    if (entry.reading) {
        if (outcome == BusOutcome::Ok) {
            const bool closingDue =
                std::any_of(m_closings.begin(), m_closings.end(),
                            [&](const Closing& c) { return !c.untilAnswer && c.due <= end; });
            if (closingDue) {
                // A closing edge keeps its place ahead of commands (one the board had left
                // unanswered falls due with this reply): this goes out after it, resolved
                // from the board's state then.
                Entry back = entry;
                back.reading = false;
                m_out = Out::None;
                if (back.command.pulseEnd)
                    m_closings.push_back({back.id, back.command, back.closeMask, end, false});
                else
                    m_queue.push_front(back);
                return;
            }
            // The state is known now; the command itself goes out after the gap.
            BeginCommand(entry);
            if (!entry.reading) return;
        }
        const Entry failed = entry;
        m_out = Out::None;
        const std::string why =
            "reading the board's state first: " + DescribeFailure(m_transaction);
        if (!KeepClosing(failed, outcome, why, end)) FailCommand(failed, outcome, why, end, false);
        return;
    }
    const Entry done = entry;
    m_out = Out::None;
    if (outcome == BusOutcome::Ok) {
        const bool status =
            m_transaction.HasReply() && ClassifyReply(m_transaction.Reply()) == ReplyKind::Status;
        if (!done.command.pulseEnd && done.command.Relays() != 0)
            TakeOver(done.command.Address(), done.command.Relays(), status ? ReplyState() : 0, end);
        BusEvent event = MakeEvent(BusEvent::Kind::CommandDone, end, done.command.Address());
        event.id = done.id;
        event.command = done.command;
        event.outcome = outcome;
        event.hasReply = true;
        event.reply = m_transaction.Reply();
        if (status) event.bitmap = ReplyState();
        Emit(std::move(event));
        if (done.command.kind == BusCommand::Kind::Pulse) {
            // Timed from the board's confirmation of the opening edge.
            ScheduleClosing(done, done.closeAtOnce
                                      ? end
                                      : end + std::chrono::milliseconds(done.command.pulseMs));
        }
        return;
    }
    if (KeepClosing(done, outcome, DescribeFailure(m_transaction), end)) return;
    FailCommand(done, outcome, DescribeFailure(m_transaction), end, true);
    // The relay may have switched without its reply reaching us: it comes back all the same.
    if (done.command.kind == BusCommand::Kind::Pulse) ScheduleClosing(done, end);
}

bool BusScheduler::KeepClosing(const Entry& entry, BusOutcome outcome, const std::string& why,
                               BusClock::time_point at) {
    if (!entry.command.pulseEnd || !Unanswered(outcome) || !Listed(entry.command.address))
        return false;
    // The relay must come back: kept, and sent first once the board answers (its polls go
    // on). Whether it released is not known, so neither is the board's state.
    m_closings.push_back(
        {entry.id, entry.command, entry.closeMask, BusClock::time_point::max(), true});
    BoardAt(entry.command.address).state.reset();
    FailCommand(entry, outcome,
                why + "; " + RelaysText(entry.closeMask) +
                    " may still be held: sent again as soon as the board answers",
                at, true, true);
    return true;
}

std::vector<BusCommand> BusScheduler::PendingClosings() const {
    std::vector<const Closing*> waiting;
    for (const Closing& c : m_closings) waiting.push_back(&c);
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const Closing* a, const Closing* b) { return a->due < b->due; });
    std::vector<BusCommand> commands;
    for (const Closing* c : waiting) commands.push_back(c->command);
    return commands;
}

bool BusScheduler::ClosingPending(std::uint64_t id) const {
    if (m_out == Out::Command && m_current.id == id && m_current.command.pulseEnd) return true;
    return std::any_of(m_closings.begin(), m_closings.end(),
                       [id](const Closing& c) { return c.id == id; });
}

void BusScheduler::ScheduleClosing(const Entry& entry, BusClock::time_point due) {
    if (entry.closeMask == 0) return;
    const BusCommand& pulse = entry.command;
    // The closing edge returns the relays to the other state than the opening edge.
    const RelayBitmap bits = pulse.action == BusCommand::Action::On ? 0 : kAllChannels;
    m_closings.push_back(
        {entry.id, ClosingCommand(pulse.address, entry.closeMask, bits), entry.closeMask, due});
}

void BusScheduler::FailCommand(const Entry& entry, BusOutcome outcome, const std::string& why,
                               BusClock::time_point at, bool reply, bool kept) {
    BusEvent event = MakeEvent(BusEvent::Kind::CommandFailed, at, entry.command.Address());
    event.kept = kept;
    event.id = entry.id;
    event.command = entry.command;
    event.outcome = outcome;
    event.why = why;
    if (reply && m_transaction.HasReply()) {
        event.hasReply = true;
        event.reply = m_transaction.Reply();
        if (ClassifyReply(event.reply) == ReplyKind::Status) event.bitmap = ReplyState();
    }
    Emit(std::move(event));
}

RelayBitmap BusScheduler::ReplyState() const {
    // A reply held for a second read gives the state taken, not its own bits.
    const std::optional<RelayBitmap> state = KnownState(m_transaction.Request()[kFrameAddress]);
    return state.value_or(m_transaction.Bitmap());
}
