#pragma once
// Requests that want an answer (MQTT 5 request/response): a command or a read that carried a
// Response Topic waits here, by the bus's id for it, until the board confirmed it or it failed;
// then exactly one answer goes to that topic with the request's Correlation Data.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/BusTransaction.h"
#include "mqtt/Answers.h"
#include "mqtt/Topics.h"

struct ResponseRoute {
    std::string topic;  // the request's Response Topic
    // Its Correlation Data, copied back as it came: none, empty, or bytes.
    std::optional<std::string> correlation;
    // When its asker gives up (the request's Message Expiry), if it said.
    std::optional<std::chrono::steady_clock::time_point> expiry;
    // What holding it costs: the topic, and the correlation data, which the answer repeats.
    std::size_t Bytes() const { return topic.size() + (correlation ? correlation->size() : 0); }
};

struct ResponseLimits {
    std::size_t count = 256;  // more than the bus queue holds
    std::size_t countPerSource = 64;
    std::size_t bytes = 1024 * 1024;
    std::size_t bytesPerSource = 160 * 1024;  // two requests of the largest correlation data
};

// Requests waiting for their answer, and answers waiting for the broker. Both are bounded by
// count and by bytes, per source (a response topic: one asker) and in all, so a flood of large
// requests costs a bounded amount of memory and one asker cannot take all of it.
class Responses {
public:
    using Clock = std::chrono::steady_clock;

    explicit Responses(ResponseLimits limits = {}) : m_limits(limits) {}

    // Why a request with `route` cannot wait for its answer now, or "" when it can.
    std::string Refusal(const ResponseRoute& route) const;
    std::size_t Waiting() const { return m_waiting.size(); }
    bool Holds(std::uint64_t id) const { return m_waiting.count(id) != 0; }
    std::size_t Bytes() const { return m_bytes; }

    // Keeps `route` for the request the bus knows as `id`.
    void Hold(std::uint64_t id, ResponseRoute route);
    // The route of `id`, no longer held; nothing when `id` has none (already answered).
    std::optional<ResponseRoute> Take(std::uint64_t id);
    // Every route still held, for the answers of a bridge that stops.
    std::map<std::uint64_t, ResponseRoute> TakeAll();

    // An answer the broker cannot take now (not connected): kept until it can, unless its
    // asker gave up first (the route's expiry) or the limits are reached. False when dropped.
    struct Deferred {
        ResponseRoute route;
        std::string payload;
    };
    bool Defer(Deferred answer);
    // The answers kept, in the order they were decided, but those whose asker gave up by `now`.
    std::vector<Deferred> TakeDeferred(Clock::time_point now);

private:
    struct Source {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };
    bool FitsSource(const std::string& source, std::size_t bytes) const;
    bool FitsAll(std::size_t bytes) const;
    void Add(const std::string& source, std::size_t bytes);
    void Remove(const std::string& source, std::size_t bytes);

    ResponseLimits m_limits;
    std::map<std::uint64_t, ResponseRoute> m_waiting;
    std::vector<Deferred> m_deferred;
    std::map<std::string, Source> m_sources;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
};
