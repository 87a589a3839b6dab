/*
 * Decides which request goes on the bus at each tick and turns the replies into board states and
 * events. Tick settles the request in flight, moves due pulse ends into the queue, then sends a
 * retry, the next command or a status poll, in that order of preference. Feed can settle the same
 * request earlier, through the same Finish. At most one request is in flight, held in m_current
 * with its progress in m_transaction, and both are used together. The engine starts with the line
 * down, so LineBack must be called before it accepts or sends anything.
 */
#include "mqtt/BusEngine.h"

#include <algorithm>

namespace {

// Channel 1 is bit 0 and channel 32 the top bit, so channel 5 gives 0x10. The channel must lie in
// 1..32, or the shift is undefined.
std::uint32_t ChannelBit(int channel) { return std::uint32_t{1} << (channel - 1); }

}  // namespace

std::string BusCommand::Describe() const {
    const char* actionText = action == Action::On ? "ON" : action == Action::Off ? "OFF" : "TOGGLE";
    const std::string board = "board " + std::to_string(address);
    switch (kind) {
        case Kind::Channel:
            return board + " relay " + std::to_string(channel) + " " + actionText +
                   (pulseEnd ? " (end of pulse)" : "");
        case Kind::All:
            return board + " all " + actionText;
        case Kind::Pulse:
            return board + " relay " + std::to_string(channel) + " pulse " +
                   std::to_string(pulseMs) + " ms";
    }
    return board;
}

BusEngine::BusEngine(std::vector<std::uint8_t> addresses, BusEvents& events)
    : m_addresses(std::move(addresses)), m_events(events) {
    // Boards are added only here, so the pointers FindBoard returns stay valid for the engine's
    // life. The order of the addresses is also the polling order.
    for (const std::uint8_t address : m_addresses) m_boards.push_back(Board{address, {}, 0, false});
}

BusEngine::Board* BusEngine::FindBoard(std::uint8_t address) {
    for (Board& board : m_boards) {
        if (board.address == address) return &board;
    }
    return nullptr;
}

const BusEngine::Board* BusEngine::FindBoard(std::uint8_t address) const {
    // The other overload only reads, so casting const away changes nothing.
    return const_cast<BusEngine*>(this)->FindBoard(address);
}

bool BusEngine::Configured(std::uint8_t address) const { return FindBoard(address) != nullptr; }

// Empty both for an address that is not configured and for a board that has not answered yet. The
// bitmap is kept when a board goes offline, so a value here does not mean that the board is there
// now; Online tells that.
std::optional<std::uint32_t> BusEngine::KnownState(std::uint8_t address) const {
    const Board* board = FindBoard(address);
    return board ? board->bitmap : std::nullopt;
}

bool BusEngine::Online(std::uint8_t address) const {
    const Board* board = FindBoard(address);
    return board && board->online;
}

void BusEngine::CancelPulseEnds(const BusCommand& command) {
    // A later command for a channel decides its state; a pending pulse end must not undo it.
    std::erase_if(m_pulseEnds, [&](const PulseEnd& end) {
        return end.address == command.address &&
               (command.kind == BusCommand::Kind::All || end.channel == command.channel);
    });
}

bool BusEngine::Enqueue(const BusCommand& command, std::string& why) {
    if (!m_lineUp) {
        why = "the serial line is not open";
        return false;
    }
    if (!Configured(command.address)) {
        why = "no board at that address is configured";
        return false;
    }
    if (m_queue.size() >= kCommandQueueLimit) {
        why = "too many commands waiting (" + std::to_string(kCommandQueueLimit) + ")";
        return false;
    }
    // Done only after the refusals above: a command that is turned away must leave the pending
    // pulse ends in place, or a relay would stay on.
    CancelPulseEnds(command);
    m_queue.push_back(command);
    return true;
}

// Builds the frame and the expected result, and makes the command the current request. On false
// m_current stays empty, and Tick goes on to the next command in the same tick.
bool BusEngine::StartCommand(const BusCommand& command) {
    Board* board = FindBoard(command.address);
    if (board == nullptr) return false;
    RelayFrame frame{};
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
    if (command.kind == BusCommand::Kind::All) {
        const bool on = command.action == BusCommand::Action::On;
        const std::uint8_t fill = on ? 0xFF : 0x00;
        FillRequest(frame, command.address, CMD_SET_ALL, fill, fill, fill, fill);
        // The mask marks the relays the command sets and `value` the state they should show:
        // switching relay 5 on gives 0x10 for both, switching it off gives mask 0x10 and value 0.
        mask = 0xFFFFFFFFu;
        value = on ? mask : 0;
    } else {
        // A pulse goes out as a plain "on"; its "off" is a separate command that Finish schedules.
        bool on =
            command.kind == BusCommand::Kind::Pulse || command.action == BusCommand::Action::On;
        if (command.kind == BusCommand::Kind::Channel &&
            command.action == BusCommand::Action::Toggle) {
            // Resolved when it goes out, from the board's latest reply, so that two toggles in
            // a row switch twice. Retries send the same frame.
            if (!board->bitmap) {
                m_events.OnCommandFailed(command, "the relay's state is not known yet");
                return false;
            }
            on = (*board->bitmap & ChannelBit(command.channel)) == 0;
        }
        FillRequest(frame, command.address, on ? CMD_CHANNEL_ON : CMD_CHANNEL_OFF, 0, 0, 0,
                    static_cast<std::uint8_t>(command.channel));
        mask = ChannelBit(command.channel);
        value = on ? mask : 0;
    }
    // Retried as the command line does: the same number of attempts, each within a tick.
    m_transaction.Begin(frame, BusExpect::Channels(mask, value),
                        BusTiming{kReplyTimeout, BusTiming{}.retries});
    m_current = Current{command.address, true, command};
    return true;
}

void BusEngine::Finish(Clock::time_point now) {
    // Needs a current request. It is copied and cleared before the events run, so a handler that
    // calls back into the engine finds no request in flight.
    const Current current = *m_current;
    m_current.reset();
    const BusOutcome outcome = m_transaction.Outcome();
    Board* board = FindBoard(current.address);
    if (board == nullptr) return;
    // This holds for polls and commands alike, and also for a command whose reply shows the wrong
    // state: the reply is still the newest knowledge of the board. The state is reported before
    // the board is announced as online.
    if (m_transaction.HasReply()) {
        // The board's own reply: its state, and proof that it is there.
        const std::uint32_t bitmap = m_transaction.Bitmap();
        board->bitmap = bitmap;
        board->missed = 0;
        m_events.OnBoardState(board->address, bitmap);
        if (!board->online) {
            board->online = true;
            m_events.OnBoardAvailability(board->address, true);
        }
    } else if (outcome == BusOutcome::Silent || outcome == BusOutcome::Garbled) {
        // Each unanswered attempt counts, not each request: two missed polls followed by a command
        // that fails after three silent attempts make 5, and the board goes offline.
        board->missed += m_transaction.Attempts();
        if (board->missed >= kSilentPollsOffline && board->online) {
            board->online = false;
            m_events.OnBoardAvailability(board->address, false);
        }
    }
    if (!current.isCommand) return;
    if (outcome == BusOutcome::Ok) {
        if (current.command.kind == BusCommand::Kind::Pulse) {
            // The pulse is timed from the confirmation, and its end waits for a tick: 250 ms
            // confirmed at 1020 ms is due at 1270 ms and joins the queue at the 1300 ms tick.
            m_pulseEnds.push_back(
                PulseEnd{current.address, current.command.channel,
                         now + std::chrono::milliseconds(current.command.pulseMs)});
        }
        return;
    }
    const std::string why =
        outcome == BusOutcome::Mismatch
            ? "the board reports another state after " + std::to_string(m_transaction.Attempts()) +
                  " attempts"
            : std::string(outcome == BusOutcome::Silent ? "no reply" : "no valid reply") +
                  " after " + std::to_string(m_transaction.Attempts()) + " attempts";
    m_events.OnCommandFailed(current.command, why);
    // The relay may have pulled in without the reply reaching us: end the pulse all the same.
    if (current.command.kind == BusCommand::Kind::Pulse) {
        m_pulseEnds.push_back(PulseEnd{current.address, current.command.channel, now});
    }
}

std::optional<RelayFrame> BusEngine::Tick(Clock::time_point now) {
    // Comes first because Finish frees the bus for this tick's request and may add a pulse end
    // that is due at once.
    if (m_current && m_transaction.Poll(now) != BusOutcome::Pending) Finish(now);
    // Pulse ends stay in their list while the line is down, and go out once it is back.
    if (!m_lineUp) return std::nullopt;

    // Pulse ends join the queue when due, in the order they fall due.
    std::sort(m_pulseEnds.begin(), m_pulseEnds.end(),
              [](const PulseEnd& a, const PulseEnd& b) { return a.due < b.due; });
    while (!m_pulseEnds.empty() && m_pulseEnds.front().due <= now) {
        BusCommand off;
        off.kind = BusCommand::Kind::Channel;
        off.action = BusCommand::Action::Off;
        off.address = m_pulseEnds.front().address;
        off.channel = m_pulseEnds.front().channel;
        off.pulseEnd = true;
        // Added directly rather than through Enqueue, so a full queue cannot refuse the end of a
        // pulse. Commands enqueued later stand behind it and have the last word on the relay.
        m_queue.push_back(off);
        m_pulseEnds.erase(m_pulseEnds.begin());
    }

    if (m_current) {
        // A retry; an attempt still waiting for its reply keeps the bus.
        if (!m_transaction.SendDue()) return std::nullopt;
        m_transaction.Sent(now);
        return m_transaction.Request();
    }
    // A command that cannot start, such as a toggle with no known state, is dropped without
    // costing the tick.
    while (!m_queue.empty()) {
        const BusCommand command = m_queue.front();
        m_queue.pop_front();
        if (StartCommand(command)) {
            m_transaction.Sent(now);
            return m_transaction.Request();
        }
    }
    if (m_boards.empty()) return std::nullopt;
    // Reached only when no command is waiting. With three boards on an idle bus each is polled
    // every 300 ms. Offline boards keep their turn, which is how they are noticed when they answer
    // again.
    const Board& board = m_boards[m_nextPoll];
    m_nextPoll = (m_nextPoll + 1) % m_boards.size();
    RelayFrame poll{};
    FillRequest(poll, board.address, CMD_QUERY_STATUS, 0, 0, 0, 0);
    // A poll is not repeated: the next one comes in its turn, and five missed make it offline.
    m_transaction.Begin(poll, BusExpect::Any(), BusTiming{kReplyTimeout, 0});
    m_current = Current{board.address, false, {}};
    m_transaction.Sent(now);
    return m_transaction.Request();
}

void BusEngine::Feed(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    // With no request in flight the bytes answer nothing, so late replies and noise are dropped
    // here.
    if (!m_current) return;
    m_transaction.Feed(data, size, now);
    // Settled at once, so a confirmed state is published without waiting for the next tick.
    if (m_transaction.Poll(now) != BusOutcome::Pending) Finish(now);
}

void BusEngine::LineLost() {
    if (!m_lineUp) return;
    // Cleared before any event is raised, so that a handler that enqueues a command is refused
    // instead of adding to the queue being emptied below.
    m_lineUp = false;
    const auto now = Clock::now();
    // Sorts out what survives. The end of a pulse is kept without a failure report. A pulse
    // already sent may have switched its relay on, so it is reported as failed and also gets an
    // end due now. One still in the queue never reached the board and needs none.
    auto keep = [&](const BusCommand& command, bool sent) {
        if (command.pulseEnd) {
            m_pulseEnds.push_back(PulseEnd{command.address, command.channel, now});
            return;
        }
        if (sent && command.kind == BusCommand::Kind::Pulse) {
            m_pulseEnds.push_back(PulseEnd{command.address, command.channel, now});
        }
        m_events.OnCommandFailed(command, "the serial line was lost");
    };
    if (m_current && m_current->isCommand) keep(m_current->command, true);
    if (m_current) m_transaction.Abandon(BusOutcome::Gone);
    m_current.reset();
    while (!m_queue.empty()) {
        const BusCommand command = m_queue.front();
        m_queue.pop_front();
        keep(command, false);
    }
    for (Board& board : m_boards) {
        board.missed = 0;
        if (board.online) {
            board.online = false;
            m_events.OnBoardAvailability(board.address, false);
        }
    }
}

// Only lets traffic start again; the boards stay offline until each has replied.
void BusEngine::LineBack() { m_lineUp = true; }

std::size_t BusEngine::ReplyBytesMissing() const {
    if (!m_current || m_transaction.Finished() || m_transaction.SendDue()) return 0;
    // Replies are counted in frames of 8 bytes: 3 received leave 5 missing, while 0 or 8 give 0.
    const std::size_t partial = m_transaction.Received().size() % 8;
    return partial == 0 ? 0 : 8 - partial;
}
