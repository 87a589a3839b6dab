#pragma once
// Answers to requests (MQTT 5 request/response), as the service's MQTT face writes them and
// tervoltctl --broker reads them: where an answer may go, its payload and its codes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/ResultCodes.h"
#include "mqtt/Topics.h"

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

// An answer as its asker reads it; false when `payload` is no answer.
struct Answer {
    bool ok = false;
    std::optional<std::uint32_t> state;  // the board's relays, when the answer carries them
    std::string code;
    std::string error;
};
bool ParseAnswer(const std::string& payload, Answer& answer);
