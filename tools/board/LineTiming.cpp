#include "tools/board/LineTiming.h"

#include <algorithm>
#include <cmath>

namespace {

// Above 100 bytes a second, noise goes out in batches at most this often.
constexpr auto kNoiseBatch = std::chrono::milliseconds(10);

}  // namespace

NoiseSchedule::NoiseSchedule(double bytesPerSecond, LineClock::time_point start)
    : m_rate(bytesPerSecond), m_start(start), m_lastTake(start) {}

std::uint64_t NoiseSchedule::DueBy(LineClock::time_point now) const {
    if (now <= m_start) return 0;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    return static_cast<std::uint64_t>(std::floor(m_rate * seconds));
}

std::size_t NoiseSchedule::Take(LineClock::time_point now) {
    if (!Active()) return 0;
    // Also when nothing is due: the next wake is then at least a batch away, never a spin.
    m_lastTake = now;
    const std::uint64_t due = DueBy(now);
    if (due <= m_taken) return 0;
    const auto oneSecond = static_cast<std::uint64_t>(std::max(1.0, std::ceil(m_rate)));
    const std::uint64_t count = std::min(due - m_taken, oneSecond);
    m_taken = due;
    return static_cast<std::size_t>(count);
}

LineClock::time_point NoiseSchedule::NextDue() const {
    if (!Active()) return LineClock::time_point::max();
    const std::chrono::duration<double> offset(static_cast<double>(m_taken + 1) / m_rate);
    if (offset > std::chrono::hours(24 * 365 * 100)) return LineClock::time_point::max();  // never
    // A nanosecond past the exact moment, so that rounding never leaves the byte not yet due.
    const auto due =
        m_start + std::chrono::ceil<std::chrono::nanoseconds>(offset) + std::chrono::nanoseconds(1);
    return std::max(due, m_lastTake + kNoiseBatch);
}

LineClock::time_point ReceiveLine::Arrive(LineClock::time_point readAt) {
    if (!m_paced) return readAt;
    m_free = std::max(readAt, m_free) + kByteTime;
    return m_free;
}

bool SendLine::Queue(LineClock::time_point ready, std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (m_queued + bytes.size() > kMaxQueued) return false;
    m_queued += bytes.size();
    // In order of readiness, but never ahead of an item that is half sent.
    auto first = m_items.begin();
    if (first != m_items.end() && first->sent > 0) ++first;
    const auto at =
        std::upper_bound(first, m_items.end(), ready,
                         [](LineClock::time_point t, const Item& i) { return t < i.ready; });
    m_items.insert(at, Item{ready, std::move(bytes)});
    return true;
}

std::vector<std::uint8_t> SendLine::Take(LineClock::time_point now) {
    std::vector<std::uint8_t> out;
    while (!m_items.empty()) {
        Item& item = m_items.front();
        if (m_paced) {
            const LineClock::time_point due = NextDue();
            if (due > now) break;
            out.push_back(item.bytes[item.sent++]);
            m_free = due;  // the line's own clock, so that a late wake does not slow the pace
        } else {
            if (item.ready > now) break;
            out.insert(out.end(), item.bytes.begin() + static_cast<std::ptrdiff_t>(item.sent),
                       item.bytes.end());
            item.sent = item.bytes.size();
        }
        if (item.sent == item.bytes.size()) m_items.pop_front();
    }
    m_queued -= out.size();
    return out;
}

LineClock::time_point SendLine::NextDue() const {
    if (m_items.empty()) return LineClock::time_point::max();
    const Item& item = m_items.front();
    if (!m_paced) return item.ready;
    return std::max(item.ready, m_free) + kByteTime;
}
