#pragma once
// The words for how a command ended, the same for every program and face that tells it: an
// answer's "code" for programs (its "error" says it for people).
#include "link/BusTransaction.h"

namespace ResultCode {
inline constexpr const char* kNotConfirmed = "not-confirmed";  // the board reports another state
inline constexpr const char* kSilent = "silent";               // no reply from the board
inline constexpr const char* kGarbled = "garbled";             // replies that were no valid frame
inline constexpr const char* kLineGone = "line-gone";          // the serial line is not open
inline constexpr const char* kQueueFull = "queue-full";        // too many commands wait
inline constexpr const char* kBadRequest = "bad-request";      // a payload or topic not understood
inline constexpr const char* kNoBoard = "no-board";            // no board at that address is served
inline constexpr const char* kStopping = "stopping";           // the service stops before the end
inline constexpr const char* kExpired = "expired";  // its deadline passed before it could go out
inline constexpr const char* kInterlock = "interlock";  // it would break an interlock group
inline constexpr const char* kReadOnly = "read-only";   // the face it came through only reads
// Its asker went away (closed its connection) before it went on the line: never sent.
inline constexpr const char* kWithdrawn = "withdrawn";
}  // namespace ResultCode

// The code of a transaction that ended without success.
const char* ResultCodeOf(BusOutcome outcome);
