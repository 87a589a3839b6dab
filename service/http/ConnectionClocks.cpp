/*
 * Keeps, for each connection id, its phase and when its clock started, and works out from these
 * which connections have outstayed their limit and which one yields its slot. A connection
 * normally goes from Silent to Receiving to Served to Idle, and back to Receiving with the next
 * request. Nothing is closed here: Overdue and GiveWay only return ids, and an entry stays until
 * Forget.
 */
#include "service/http/ConnectionClocks.h"

#include <algorithm>
#include <tuple>

void ConnectionClocks::Opened(Id id, Clock::time_point now) {
    m_connections[id] = Connection{Phase::Silent, now, 0};
}

void ConnectionClocks::Began(Id id, Clock::time_point now) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    Connection& c = found->second;
    // Further calls during a request leave since alone, so bytes that trickle in do not extend the
    // time allowed.
    if (c.phase == Phase::Silent || c.phase == Phase::Idle) {
        c.phase = Phase::Receiving;
        c.since = now;
    }
}

void ConnectionClocks::Whole(Id id) {
    const auto found = m_connections.find(id);
    // since is not touched: a served connection has no deadline, and Completed sets it anew.
    if (found != m_connections.end()) found->second.phase = Phase::Served;
}

void ConnectionClocks::Completed(Id id, Clock::time_point now) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    found->second.phase = Phase::Idle;
    found->second.since = now;
    ++found->second.completed;
}

void ConnectionClocks::Forget(Id id) { m_connections.erase(id); }

std::optional<ConnectionClocks::Phase> ConnectionClocks::PhaseOf(Id id) const {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return std::nullopt;
    return found->second.phase;
}

std::optional<ConnectionClocks::Clock::time_point> ConnectionClocks::Deadline(
    const Connection& c) const {
    switch (c.phase) {
        case Phase::Silent:
        case Phase::Idle:
            return c.since + m_idle;
        case Phase::Receiving:
            return c.since + m_request;
        case Phase::Served:
            break;
    }
    return std::nullopt;
}

std::vector<ConnectionClocks::Id> ConnectionClocks::Overdue(Clock::time_point now) const {
    std::vector<Id> due;
    for (const auto& [id, c] : m_connections) {
        const std::optional<Clock::time_point> deadline = Deadline(c);
        // A deadline equal to now counts as passed, so waking exactly at NextDeadline finds that
        // connection.
        if (deadline && *deadline <= now) due.push_back(id);
    }
    return due;
}

ConnectionClocks::Clock::time_point ConnectionClocks::NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : m_connections)
        if (const std::optional<Clock::time_point> deadline = Deadline(entry.second))
            next = std::min(next, *deadline);
    return next;
}

std::optional<ConnectionClocks::Id> ConnectionClocks::GiveWay() const {
    // Lower ranks give way first; within a rank, the one in its present state longest. A
    // connection just opened is the newest of all, so a client that connects and sends at
    // once is not taken for a silent one while others crowd in behind it.
    const auto rank = [](const Connection& c) {
        if (c.phase == Phase::Served) return 2;
        return c.completed == 0 ? 0 : 1;
    };
    std::optional<Id> chosen;
    // Tuples compare rank first, then since: a connection without a completed request goes before
    // an idle one that has waited longer. On a tie the lower id stays, as the map is in id order.
    std::tuple<int, Clock::time_point> best{2, Clock::time_point::max()};
    for (const auto& [id, c] : m_connections) {
        const std::tuple<int, Clock::time_point> key{rank(c), c.since};
        if (std::get<0>(key) < 2 && key < best) {
            best = key;
            chosen = id;
        }
    }
    return chosen;
}
