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

// Why the bridge must not answer on `topic`, or "" when it may. Answers go below `prefix` only
// ("<base>/<bus>/response/" unless configured; ends with '/'), to a topic with no wildcard and
// of bounded depth and length, and never to a topic of any bus's boards or status, nor below
// Home Assistant's prefix: an answer written there with the bridge's rights would pass for a
// state, a status or a command.
std::string ResponseTopicProblem(const TopicNames& names, const std::string& prefix,
                                 const std::string& topic);
// Why `prefix` cannot be the response prefix of the bridge of `names`, or "" when it can.
std::string ResponsePrefixProblem(const TopicNames& names, const std::string& prefix);
// Below the prefix, a response topic has at most this many levels and bytes.
inline constexpr std::size_t kResponseLevels = 16;
inline constexpr std::size_t kResponseTopicBytes = 256;

// Why a request failed, as the answer's "code" says it for programs; "error" says it for people.
namespace ResponseCode {
inline constexpr const char* kNotConfirmed = "not-confirmed";  // the board reports another state
inline constexpr const char* kSilent = "silent";               // no reply from the board
inline constexpr const char* kGarbled = "garbled";             // replies that were no valid frame
inline constexpr const char* kLineGone = "line-gone";          // the serial line is not open
inline constexpr const char* kQueueFull = "queue-full";        // too many commands wait
inline constexpr const char* kBadRequest = "bad-request";      // a payload or topic not understood
inline constexpr const char* kNoBoard = "no-board";            // no board at that address is served
inline constexpr const char* kStopping = "stopping";           // the bridge stops before the end
inline constexpr const char* kExpired = "expired";  // its deadline passed before it could go out
}  // namespace ResponseCode

// The code of a transaction that ended without success.
const char* ResponseCodeOf(BusOutcome outcome);

struct ResponseOutcome {
    bool ok = false;
    int address = -1;                    // -1: the topic named no valid address
    std::optional<std::uint32_t> state;  // the board's relays after the request, when it replied
    std::chrono::system_clock::time_point stateAt{};  // when that reply came
    const char* code = "";                            // failures only
    std::string error;                                // failures only
};

// {"ok": true, "address": 1, "state": {<as on <base>/<bus>/<address>/state>}} or, for a failure,
// {"ok": false, "address": 1, "state": {...} or null, "code": "silent", "error": "no reply ..."}.
std::string ResponsePayload(const ResponseOutcome& outcome);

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
