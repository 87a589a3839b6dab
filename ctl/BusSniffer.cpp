/*
 * Cuts a stream of bus bytes into 8-byte frames and runs of stray bytes, each stamped with the
 * arrival time of its first byte, and puts frames into words. Feed appends to m_bytes and lets
 * Decide take from its front whatever can be judged; Emit moves those bytes into m_items, which
 * Take hands out. Bytes that could still become a frame stay buffered until more arrive or Flush
 * forces a decision.
 */
#include "ctl/BusSniffer.h"

#include <cstdio>

#include "ctl/Channels.h"

namespace {

bool IsHead(std::uint8_t b) { return b == REQUEST_HEAD || b == REPLY_HEAD; }

}  // namespace

// All bytes of one call share the time `at`, so an item's time is only as fine as the chunks fed
// in.
void BusSniffer::Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at) {
    for (std::size_t i = 0; i < size; ++i) m_bytes.push_back({data[i], at});
    Decide(false);
}

// Leaves m_bytes empty: an incomplete frame at the end comes out as stray bytes.
void BusSniffer::Flush() { Decide(true); }

std::vector<SniffedItem> BusSniffer::Take() {
    std::vector<SniffedItem> items;
    items.swap(m_items);
    return items;
}

bool BusSniffer::ValidAt(std::size_t pos) const {
    if (pos + 8 > m_bytes.size() || !IsHead(m_bytes[pos].value)) return false;
    RelayFrame frame;
    for (int i = 0; i < 8; ++i) frame[i] = m_bytes[pos + i].value;
    return ChecksumMatches(frame);
}

// Takes `count` bytes off the front of m_bytes, which must hold at least that many. The time is
// read before the erase, and a merged run keeps the time of its first byte. After a Take m_items
// is empty, so a run that goes on starts a new item.
void BusSniffer::Emit(SniffedItem::Kind kind, std::size_t count, bool checksumOk) {
    if (count == 0) return;
    // Strays in a row make one item.
    if (kind == SniffedItem::Kind::Stray && !m_items.empty() &&
        m_items.back().kind == SniffedItem::Kind::Stray && m_pendingStray) {
        for (std::size_t i = 0; i < count; ++i) m_items.back().bytes.push_back(m_bytes[i].value);
    } else {
        SniffedItem item{kind, m_bytes.front().at, {}, checksumOk};
        for (std::size_t i = 0; i < count; ++i) item.bytes.push_back(m_bytes[i].value);
        m_items.push_back(std::move(item));
    }
    m_pendingStray = kind == SniffedItem::Kind::Stray;
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(count));
}

// Each pass either removes bytes from the front or returns, so the loop ends. With `final` set it
// never waits and runs until the buffer is empty.
void BusSniffer::Decide(bool final) {
    while (!m_bytes.empty()) {
        if (!IsHead(m_bytes[0].value)) {
            Emit(SniffedItem::Kind::Stray, 1, false);
            continue;
        }
        if (m_bytes.size() < 8) {
            if (!final) return;
            Emit(SniffedItem::Kind::Stray, m_bytes.size(), false);  // a frame cut short
            return;
        }
        if (ValidAt(0)) {
            Emit(SniffedItem::Kind::Frame, 8, true);
            continue;
        }
        // A head byte without a valid frame: junk that looks like a head, when a valid frame
        // starts within the next bytes; otherwise a frame whose checksum is wrong.
        bool waitForMore = false, resync = false;
        // Example: a stray head byte at 0 and a real frame starting at 3. With 8 bytes buffered, 3
        // + 8 > 8, so it waits; at 11 bytes ValidAt(3) holds, three bytes go out as stray and the
        // next pass emits the frame. A candidate at 7 needs 15 bytes, so a frame with a wrong
        // checksum may be held back that long.
        std::size_t k = 1;
        for (; k < 8; ++k) {
            if (!IsHead(m_bytes[k].value)) continue;
            if (k + 8 > m_bytes.size()) {
                waitForMore = !final;
                if (waitForMore) break;
                // On the final pass a candidate without its 8 bytes can't be a frame, so it
                // doesn't hold up the decision.
                continue;
            }
            if (ValidAt(k)) {
                resync = true;
                break;
            }
        }
        if (waitForMore) return;
        if (resync) {
            Emit(SniffedItem::Kind::Stray, k, false);
            continue;
        }
        // All 8 bytes go at once, so the search resumes where the next frame would start.
        Emit(SniffedItem::Kind::Frame, 8, false);
    }
}

// Does not look at the checksum, so a damaged frame is described by the bytes it has. Any head
// other than REQUEST_HEAD is read as a reply.
std::string DescribeFrame(const RelayFrame& frame) {
    const int address = frame[kFrameAddress];
    // The same byte is the channel in the on and off commands and the new address in a write.
    const int d4 = frame[kFrameD4];
    const RelayBitmap bitmap = ReadRelayBitmap(frame);
    const std::string to = std::to_string(address);
    if (frame[kFrameHead] == REQUEST_HEAD) {
        switch (frame[kFrameCommand]) {
            case CMD_QUERY_STATUS:
                return "request to " + to + ": status";
            case CMD_CHANNEL_OFF:
                return "request to " + to + ": channel " + std::to_string(d4) + " off";
            case CMD_CHANNEL_ON:
                return "request to " + to + ": channel " + std::to_string(d4) + " on";
            case CMD_SET_ALL:
                return "request to " + to + ": set " + FormatBitmap(bitmap) + ", on " +
                       FormatChannelList(bitmap);
            case CMD_READ_ADDRESS:
                return "request to " + to + ": read address";
            case CMD_WRITE_ADDRESS:
                return "request to " + to + ": write address " + std::to_string(d4);
            default: {
                char text[64];
                std::snprintf(text, sizeof text, "request to %d: unknown command 0x%02x", address,
                              frame[kFrameCommand]);
                return text;
            }
        }
    }
    switch (ClassifyReply(frame)) {
        case ReplyKind::Status:
            return "reply from " + to + ": status, on " + FormatChannelList(bitmap) + " (" +
                   FormatBitmap(bitmap) + ")";
        case ReplyKind::Address:
            return "reply: address " + to;
        case ReplyKind::Ignored:
            break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "reply from %d: unknown kind 0x%02x", address,
                  frame[kFrameCommand]);
    return text;
}
