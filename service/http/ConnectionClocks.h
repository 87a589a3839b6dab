#pragma once
// The HTTP face's clocks on its connections, kept apart from the server library (whose own
// timeout starts again with every byte, so a client that drips a byte now and then would hold
// its slot for ever): how long each connection may stay as it is, and which one gives way to a
// newcomer when every slot is taken. No sockets, no clock of its own: fed events and times.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class ConnectionClocks {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    enum class Phase {
        Silent,     // connected, not a byte yet
        Receiving,  // a request's first byte is in, the request is not whole yet
        Served,     // the request is whole: answered, waiting for the bus, or an event stream
        Idle,       // a kept-alive connection between two requests
    };

    // `request`: from a request's first byte until it is whole (head and body);
    // `idle`: silent or between requests.
    ConnectionClocks(Clock::duration request, Clock::duration idle)
        : m_request(request), m_idle(idle) {}

    void Opened(Id id, Clock::time_point now);
    // A request's first byte: a silent or idle connection starts its request's clock.
    void Began(Id id, Clock::time_point now);
    // The request is whole: no clock of ours until it is answered.
    void Whole(Id id);
    // Its answer went out and the connection stays open for the next request.
    void Completed(Id id, Clock::time_point now);
    void Forget(Id id);

    std::optional<Phase> PhaseOf(Id id) const;
    std::size_t Count() const { return m_connections.size(); }

    // The connections whose time is up at `now`.
    std::vector<Id> Overdue(Clock::time_point now) const;
    // When the next one's time is up; Clock::time_point::max() when none runs.
    Clock::time_point NextDeadline() const;
    // The connection that gives way to a newcomer: first one that never completed a request
    // (silent, or its first request not whole yet), then one idle between requests or in a
    // later request; of each kind the one that has been silent, receiving or idle longest.
    // None when every one is being served.
    std::optional<Id> GiveWay() const;

private:
    struct Connection {
        Phase phase = Phase::Silent;
        Clock::time_point since{};  // when the present phase began
        std::uint64_t completed = 0;
    };
    std::optional<Clock::time_point> Deadline(const Connection& c) const;

    Clock::duration m_request;
    Clock::duration m_idle;
    std::map<Id, Connection> m_connections;
};
