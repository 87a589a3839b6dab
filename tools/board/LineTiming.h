#pragma once
// When the simulated line carries its bytes: noise at an exact rate, and, when paced, each byte
// at the pace of 9600 baud in both directions. Times are passed in, so tests need no real clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/BusVocabulary.h"

using LineClock = std::chrono::steady_clock;

// Bytes per second that a 9600-baud line can carry (one byte is kByteTime).
inline constexpr double kLineBytesPerSecond = 960;

// Random bytes at `rate` a second: by any moment, the whole number of bytes that the rate
// gives since the start have fallen due.
class NoiseSchedule {
public:
    NoiseSchedule(double bytesPerSecond, LineClock::time_point start);

    bool Active() const { return m_rate > 0; }
    // The bytes due by `now` that were not taken yet (after a stall of over a second, only a
    // second's worth: the rest is lost, as on a line that nobody serves).
    std::size_t Take(LineClock::time_point now);
    // When the next bytes fall due; batches at high rates, so the board does not wake for each.
    LineClock::time_point NextDue() const;

private:
    std::uint64_t DueBy(LineClock::time_point now) const;

    double m_rate;
    LineClock::time_point m_start;
    LineClock::time_point m_lastTake;
    std::uint64_t m_taken = 0;
};

// The receiving side: when each byte read from the pseudo-terminal has finished arriving.
// A pseudo-terminal hands over a whole write at once; a paced line takes a byte time for each.
class ReceiveLine {
public:
    explicit ReceiveLine(bool paced) : m_paced(paced) {}
    // For one byte read at `readAt`: the moment its last bit has arrived.
    LineClock::time_point Arrive(LineClock::time_point readAt);

private:
    bool m_paced;
    LineClock::time_point m_free{};  // paced: when the last byte taken has arrived
};

// The sending side: queued bytes go out no sooner than they are ready, in order of readiness;
// when paced, one byte time apart, each handed over when its last bit would have arrived.
class SendLine {
public:
    // More than this waiting (a line paced slower than it is fed) and the newest are dropped.
    static constexpr std::size_t kMaxQueued = 64 * 1024;

    explicit SendLine(bool paced) : m_paced(paced) {}

    // Queues bytes whose first may start at `ready`; false, with nothing queued, when full.
    bool Queue(LineClock::time_point ready, std::vector<std::uint8_t> bytes);
    // Takes the bytes due by `now`, in line order.
    std::vector<std::uint8_t> Take(LineClock::time_point now);
    // When the next byte is due; time_point::max() when nothing waits.
    LineClock::time_point NextDue() const;
    bool Empty() const { return m_items.empty(); }

private:
    struct Item {
        LineClock::time_point ready;
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
    };
    bool m_paced;
    std::deque<Item> m_items;
    std::size_t m_queued = 0;
    LineClock::time_point m_free{};  // paced: when the last byte sent has ended
};
