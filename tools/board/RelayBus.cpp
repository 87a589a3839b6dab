/*
 * Simulates relay boards that share one bus, turning request bytes into the bytes the boards would
 * send back. Feed collects a frame, Answer applies it to the boards it concerns, Emit builds each
 * reply with its faults, and PutOnLine merges the replies into one stream. A partial frame, the
 * boards' addresses and their bitmaps last from one call to the next, so requests may arrive in
 * pieces.
 */
#include "tools/board/RelayBus.h"

#include <algorithm>

#include "link/BusVocabulary.h"

RelayBus::RelayBus(std::vector<std::uint8_t> addresses, BusFaults faults)
    : m_faults(faults), m_random(faults.seed) {
    for (std::uint8_t a : addresses) {
        // With collide, a repeated address starts with every bit set: addresses {1, 1} give
        // bitmaps 0 and all ones, so the twins' status replies differ.
        const bool twin = std::any_of(m_boards.begin(), m_boards.end(),
                                      [a](const Board& b) { return b.address == a; });
        m_boards.push_back({a, m_faults.collide && twin ? ~RelayBitmap{0} : RelayBitmap{0}});
    }
}

std::vector<std::uint8_t> RelayBus::Feed(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < size; ++i) {
        // A frame starts at a request head; a bad checksum drops its head and looks again.
        if (m_frame.empty() && data[i] != REQUEST_HEAD) continue;
        m_frame.push_back(data[i]);
        while (m_frame.size() == 8) {
            RelayFrame frame;
            std::copy(m_frame.begin(), m_frame.end(), frame.begin());
            if (ChecksumMatches(frame)) {
                m_frame.clear();
                // Runs for every frame whose checksum matches, even one that no board answers.
                if (m_onRequest) m_onRequest(frame);
                ++m_requests;
                Answer(frame, out);
                break;
            }
            // Only the head is dropped, since a real frame may start inside these 8 bytes: after a
            // stray head, the 7 bytes behind it stay and the next byte completes the frame.
            m_frame.erase(m_frame.begin());
            while (!m_frame.empty() && m_frame.front() != REQUEST_HEAD)
                m_frame.erase(m_frame.begin());
        }
    }
    return out;
}

// Draws from the same generator as the reply faults, so for a given seed, noise shifts which reply
// bytes are hit.
std::vector<std::uint8_t> RelayBus::Noise(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(m_random));
    return bytes;
}

void RelayBus::Answer(const RelayFrame& request, std::vector<std::uint8_t>& out) {
    const std::uint8_t address = request[kFrameAddress];
    const std::uint8_t command = request[kFrameCommand];
    const std::uint8_t d4 = request[kFrameD4];
    std::vector<Reply> replies;
    if (IsConfigRequest(request)) {
        for (Board& board : m_boards) {
            // Every board takes the new address, whatever its old one, and takes it before
            // replying, so the reply already carries it.
            if (command == CMD_WRITE_ADDRESS) board.address = d4;
            replies.push_back(Emit(board.address, CMD_READ_ADDRESS, 0));
        }
        PutOnLine(replies, out);
        return;
    }
    for (Board& board : m_boards) {
        if (board.address != address) continue;
        switch (command) {
            case CMD_QUERY_STATUS:
                break;
            case CMD_CHANNEL_OFF:
            case CMD_CHANNEL_ON: {
                // Here continue moves on to the next board, so a channel out of range changes
                // nothing and gets no reply.
                if (d4 < 1 || d4 > kChannelCount) continue;
                const RelayBitmap bit = ChannelBit(d4);
                board.bitmap =
                    command == CMD_CHANNEL_ON ? (board.bitmap | bit) : (board.bitmap & ~bit);
                break;
            }
            case CMD_SET_ALL:
                board.bitmap = ReadRelayBitmap(request);
                break;
            default:
                continue;
        }
        replies.push_back(Emit(board.address, command, board.bitmap));
    }
    PutOnLine(replies, out);
}

RelayBus::Reply RelayBus::Emit(std::uint8_t address, std::uint8_t command, RelayBitmap data) {
    Reply out{address, {}};
    if (m_faults.silent) return out;
    RelayFrame reply;
    FillBitmapFrame(reply, REPLY_HEAD, address, command, data);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> other(1, 255);
    for (std::uint8_t b : reply) {
        if (m_faults.dropRate > 0 && chance(m_random) < m_faults.dropRate) continue;
        // The XOR value is never 0, so a corrupted byte always differs from the original.
        if (m_faults.corruptRate > 0 && chance(m_random) < m_faults.corruptRate)
            b = static_cast<std::uint8_t>(b ^ other(m_random));
        out.bytes.push_back(b);
    }
    return out;
}

void RelayBus::PutOnLine(const std::vector<Reply>& replies, std::vector<std::uint8_t>& out) const {
    std::vector<bool> done(replies.size(), false);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (done[i]) continue;
        // The replies that share this one's address (itself only, unless boards collide).
        std::vector<const std::vector<std::uint8_t>*> together;
        for (std::size_t j = i; j < replies.size(); ++j) {
            if (done[j] ||
                (j != i && (!m_faults.collide || replies[j].address != replies[i].address)))
                continue;
            together.push_back(&replies[j].bytes);
            done[j] = true;
        }
        // Byte k of each colliding reply goes out before byte k+1 of any: A1 A2 A3 and B1 become
        // A1 B1 A2 A3. A reply shortened by drops just ends early.
        for (std::size_t k = 0;; ++k) {
            bool any = false;
            for (const auto* bytes : together) {
                if (k >= bytes->size()) continue;
                out.push_back((*bytes)[k]);
                any = true;
            }
            if (!any) break;
        }
    }
}
