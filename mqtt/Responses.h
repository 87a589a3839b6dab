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

#include "link/BusTransaction.h"

struct ResponseRoute {
    std::string topic;        // the request's Response Topic
    std::string correlation;  // its Correlation Data, copied back as is (may be empty)
};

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

class Responses {
public:
    // Requests that may wait at once; more than the bus queue holds, so it never refuses
    // what the bus would take.
    static constexpr std::size_t kLimit = 256;

    bool Full() const { return m_waiting.size() >= kLimit; }
    std::size_t Waiting() const { return m_waiting.size(); }

    // Keeps `route` for the request the bus knows as `id`.
    void Hold(std::uint64_t id, ResponseRoute route);
    // The route of `id`, no longer held; nothing when `id` has none (already answered).
    std::optional<ResponseRoute> Take(std::uint64_t id);
    // Every route still held, for the answers of a bridge that stops.
    std::map<std::uint64_t, ResponseRoute> TakeAll();

private:
    std::map<std::uint64_t, ResponseRoute> m_waiting;
};
