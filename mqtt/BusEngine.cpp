#include "mqtt/BusEngine.h"

#include <algorithm>

namespace {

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
    for (const std::uint8_t address : m_addresses) m_boards.push_back(Board{address, {}, 0, false});
}

BusEngine::Board* BusEngine::FindBoard(std::uint8_t address) {
    for (Board& board : m_boards) {
        if (board.address == address) return &board;
    }
    return nullptr;
}

const BusEngine::Board* BusEngine::FindBoard(std::uint8_t address) const {
    return const_cast<BusEngine*>(this)->FindBoard(address);
}

bool BusEngine::Configured(std::uint8_t address) const { return FindBoard(address) != nullptr; }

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
    CancelPulseEnds(command);
    m_queue.push_back(command);
    return true;
}

void BusEngine::Missed(Board& board) {
    ++board.missed;
    if (board.missed >= kSilentPollsOffline && board.online) {
        board.online = false;
        m_events.OnBoardAvailability(board.address, false);
    }
}

void BusEngine::Settle(Clock::time_point now) {
    if (!m_inFlight) return;
    InFlight& request = *m_inFlight;
    if (Board* board = FindBoard(request.address); board && !request.answered) Missed(*board);
    if (!request.isCommand || request.confirmed) {
        m_inFlight.reset();
        return;
    }
    if (request.attempts < kCommandAttempts) return;  // sent again on this tick
    const BusCommand failed = request.command;
    m_inFlight.reset();
    m_events.OnCommandFailed(failed, request.answered ? "the board's replies did not confirm it"
                                                      : "no reply from the board");
    // The relay may have pulled in without the reply reaching us: end the pulse all the same.
    if (failed.kind == BusCommand::Kind::Pulse) {
        m_pulseEnds.push_back(PulseEnd{failed.address, failed.channel, now});
    }
}

bool BusEngine::StartCommand(const BusCommand& command) {
    Board* board = FindBoard(command.address);
    if (board == nullptr) return false;
    InFlight request;
    request.address = command.address;
    request.isCommand = true;
    request.command = command;
    request.attempts = 1;
    if (command.kind == BusCommand::Kind::All) {
        const bool on = command.action == BusCommand::Action::On;
        const std::uint8_t fill = on ? 0xFF : 0x00;
        FillRequest(request.frame, command.address, CMD_SET_ALL, fill, fill, fill, fill);
        request.mask = 0xFFFFFFFFu;
        request.value = on ? 0xFFFFFFFFu : 0;
    } else {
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
        FillRequest(request.frame, command.address, on ? CMD_CHANNEL_ON : CMD_CHANNEL_OFF, 0, 0, 0,
                    static_cast<std::uint8_t>(command.channel));
        request.mask = ChannelBit(command.channel);
        request.value = on ? request.mask : 0;
    }
    m_inFlight = request;
    return true;
}

std::optional<RelayFrame> BusEngine::Tick(Clock::time_point now) {
    Settle(now);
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
        m_queue.push_back(off);
        m_pulseEnds.erase(m_pulseEnds.begin());
    }

    m_rxIndex = 0;  // each request starts a fresh hunt for its reply's head
    if (m_inFlight) {
        ++m_inFlight->attempts;
        m_inFlight->answered = false;
        return m_inFlight->frame;
    }
    while (!m_queue.empty()) {
        const BusCommand command = m_queue.front();
        m_queue.pop_front();
        if (StartCommand(command)) return m_inFlight->frame;
    }
    if (m_boards.empty()) return std::nullopt;
    const Board& board = m_boards[m_nextPoll];
    m_nextPoll = (m_nextPoll + 1) % m_boards.size();
    InFlight poll;
    poll.address = board.address;
    FillRequest(poll.frame, board.address, CMD_QUERY_STATUS, 0, 0, 0, 0);
    m_inFlight = poll;
    return poll.frame;
}

void BusEngine::Feed(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (m_rxIndex == 0 && byte != REPLY_HEAD) continue;
        m_rx[m_rxIndex++] = byte;
        if (m_rxIndex < m_rx.size()) continue;
        m_rxIndex = 0;
        if (ChecksumMatches(m_rx) && ClassifyReply(m_rx) == ReplyKind::Status) {
            OnStatusReply(m_rx, now);
        }
    }
}

void BusEngine::OnStatusReply(const RelayFrame& frame, Clock::time_point now) {
    Board* board = FindBoard(frame[FRAME_ADDRESS]);
    if (board == nullptr) return;  // a board we were not asked to serve
    const std::uint32_t bitmap = ReadRelayBitmap(frame);
    board->bitmap = bitmap;
    board->missed = 0;
    m_events.OnBoardState(board->address, bitmap);
    if (!board->online) {
        board->online = true;
        m_events.OnBoardAvailability(board->address, true);
    }
    if (!m_inFlight || m_inFlight->address != board->address) return;
    InFlight& request = *m_inFlight;
    request.answered = true;
    if (!request.isCommand || request.confirmed) return;
    if ((bitmap & request.mask) != request.value) return;  // not (yet) as asked: sent again
    request.confirmed = true;
    if (request.command.kind == BusCommand::Kind::Pulse) {
        m_pulseEnds.push_back(PulseEnd{request.address, request.command.channel,
                                       now + std::chrono::milliseconds(request.command.pulseMs)});
    }
}

void BusEngine::LineLost() {
    if (!m_lineUp) return;
    m_lineUp = false;
    const auto now = Clock::now();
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
    if (m_inFlight && m_inFlight->isCommand && !m_inFlight->confirmed) {
        keep(m_inFlight->command, true);
    }
    m_inFlight.reset();
    while (!m_queue.empty()) {
        const BusCommand command = m_queue.front();
        m_queue.pop_front();
        keep(command, false);
    }
    m_rxIndex = 0;
    for (Board& board : m_boards) {
        board.missed = 0;
        if (board.online) {
            board.online = false;
            m_events.OnBoardAvailability(board.address, false);
        }
    }
}

void BusEngine::LineBack() {
    m_lineUp = true;
    m_rxIndex = 0;
}
