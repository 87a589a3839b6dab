/*
 * Maps the outcome of a bus transaction to the fixed word that programs read in an answer.
 */
#include "link/ResultCodes.h"

const char* ResultCodeOf(BusOutcome outcome) {
    switch (outcome) {
        case BusOutcome::Mismatch:
            return ResultCode::kNotConfirmed;
        case BusOutcome::Silent:
            return ResultCode::kSilent;
        case BusOutcome::Garbled:
            return ResultCode::kGarbled;
        case BusOutcome::Gone:
            return ResultCode::kLineGone;
        case BusOutcome::Interrupted:
            return ResultCode::kStopping;
        case BusOutcome::Expired:
            return ResultCode::kExpired;
        // Both are named instead of using a default label, so a compiler that checks enum switches
        // can point out an outcome added later.
        case BusOutcome::Ok:
        case BusOutcome::Pending:
            break;
    }
    // Not a failure: a caller's mistake, said as such rather than as success.
    return ResultCode::kBadRequest;
}
