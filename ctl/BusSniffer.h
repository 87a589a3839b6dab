#pragma once
// Frames seen on a bus that someone else drives: requests (0x55) and replies (0x22) picked out
// of the byte stream, with the bytes between them kept as strays.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/BusPort.h"
#include "link/BusVocabulary.h"

struct SniffedItem {
    enum class Kind { Frame, Stray };
    Kind kind = Kind::Stray;
    BusClock::time_point at{};        // when its first byte was read
    std::vector<std::uint8_t> bytes;  // 8 for a frame
    bool checksumOk = false;          // frames
};

class BusSniffer {
public:
    // Bytes read at `at`.
    void Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at);
    // The line went quiet (or ended): whatever is held is decided now.
    void Flush();
    // What has been decided so far, oldest first.
    std::vector<SniffedItem> Take();
    bool Holding() const { return !m_bytes.empty(); }

private:
    struct Byte {
        std::uint8_t value;
        BusClock::time_point at;
    };
    void Decide(bool final);
    bool ValidAt(std::size_t pos) const;
    void Emit(SniffedItem::Kind kind, std::size_t count, bool checksumOk);

    std::deque<Byte> m_bytes;
    std::vector<SniffedItem> m_items;
    bool m_pendingStray = false;  // the last item is strays that more may join
};

// One line of text for a frame: what it asks or reports, e.g. "request to 1: channel 5 on",
// "reply from 1: status, on 1,5 (0x00000011)".
std::string DescribeFrame(const RelayFrame& frame);
