#pragma once
// A relay bus line on a fake clock: the test scripts, for each request sent, which bytes come
// back and when. Time moves only when the code under test waits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "link/BusPort.h"
#include "link/RelayFrame.h"

class FakeBusLine : public BusPort {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Arrival {
        std::chrono::microseconds after;  // from the request's send
        Bytes bytes;
    };
    // Called for every request sent (the n-th, from 0); returns what arrives in answer.
    using Responder = std::function<std::vector<Arrival>(const RelayFrame& request, int n)>;

    explicit FakeBusLine(Responder responder = {}) : m_responder(std::move(responder)) {}

    bool Send(const std::uint8_t* data, std::size_t size) override {
        if (m_gone) return false;
        sent.insert(sent.end(), data, data + size);
        if (size == 8 && m_responder) {
            RelayFrame request;
            std::copy(data, data + 8, request.begin());
            for (Arrival& a : m_responder(request, requests++))
                m_pending.push_back({m_now + a.after, std::move(a.bytes)});
            std::stable_sort(m_pending.begin(), m_pending.end(),
                             [](const Timed& x, const Timed& y) { return x.at < y.at; });
        }
        return true;
    }

    BusWait Receive(Bytes& out, BusClock::time_point deadline) override {
        if (m_gone) return BusWait::Gone;
        if (InterruptNow()) return BusWait::Interrupted;
        if (m_pending.empty() || m_pending.front().at >= deadline) {
            m_now = std::max(m_now, deadline);
            return BusWait::Deadline;
        }
        m_now = std::max(m_now, m_pending.front().at);
        while (!m_pending.empty() && m_pending.front().at <= m_now) {
            out.insert(out.end(), m_pending.front().bytes.begin(), m_pending.front().bytes.end());
            m_pending.pop_front();
        }
        return BusWait::Bytes;
    }

    void DiscardInput() override {
        ++discards;
        while (!m_pending.empty() && m_pending.front().at <= m_now) m_pending.pop_front();
    }

    BusClock::time_point Now() const override { return m_now; }

    BusWait SleepUntil(BusClock::time_point when) override {
        if (m_gone) return BusWait::Gone;
        if (InterruptNow()) return BusWait::Interrupted;
        m_now = std::max(m_now, when);
        return BusWait::Deadline;
    }

    void Advance(std::chrono::microseconds by) { m_now += by; }
    void GoAway() { m_gone = true; }
    BusClock::time_point Start() const { return kStart; }

    Bytes sent;
    int requests = 0;
    int waits = 0;  // calls of Receive and SleepUntil
    int discards = 0;
    int interruptAtWait = 0;  // the n-th wait (from 1) and those after report Interrupted; 0 never

private:
    bool InterruptNow() {
        ++waits;
        return interruptAtWait > 0 && waits >= interruptAtWait;
    }
    struct Timed {
        BusClock::time_point at;
        Bytes bytes;
    };
    static constexpr BusClock::time_point kStart = BusClock::time_point(std::chrono::hours(1));

    Responder m_responder;
    std::deque<Timed> m_pending;
    BusClock::time_point m_now = kStart;
    bool m_gone = false;
};
