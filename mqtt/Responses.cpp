/*
 * Turns the outcome of a request into its JSON answer and keeps, by bus id, the route that answer
 * must take. Hold stores a route, Take hands it out once, and TakeAll empties the store in one go.
 */
#include "mqtt/Responses.h"

#include <nlohmann/json.hpp>

#include "mqtt/Topics.h"

const char* ResponseCodeOf(BusOutcome outcome) {
    switch (outcome) {
        case BusOutcome::Mismatch:
            return ResponseCode::kNotConfirmed;
        case BusOutcome::Silent:
            return ResponseCode::kSilent;
        case BusOutcome::Garbled:
            return ResponseCode::kGarbled;
        case BusOutcome::Gone:
            return ResponseCode::kLineGone;
        case BusOutcome::Interrupted:
            return ResponseCode::kStopping;
        case BusOutcome::Expired:
            return ResponseCode::kExpired;
        case BusOutcome::Ok:
        case BusOutcome::Pending:
            break;
    }
    // Not a failure: a caller's mistake, said as such rather than as success.
    return ResponseCode::kBadRequest;
}

std::string ResponsePayload(const ResponseOutcome& outcome) {
    nlohmann::ordered_json json;
    json["ok"] = outcome.ok;
    // 0 is an address like the others; only a negative one becomes null.
    json["address"] = outcome.address >= 0 ? nlohmann::ordered_json(outcome.address)
                                           : nlohmann::ordered_json(nullptr);
    json["state"] =
        outcome.state
            ? nlohmann::ordered_json::parse(BoardStateJson(*outcome.state, outcome.stateAt))
            : nlohmann::ordered_json(nullptr);
    if (!outcome.ok) {
        json["code"] = outcome.code;
        json["error"] = outcome.error;
    }
    // The replace handler turns invalid UTF-8 in the error text into U+FFFD, where the default
    // handler would throw.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Responses::Hold(std::uint64_t id, ResponseRoute route) { m_waiting[id] = std::move(route); }

std::optional<ResponseRoute> Responses::Take(std::uint64_t id) {
    const auto it = m_waiting.find(id);
    if (it == m_waiting.end()) return std::nullopt;
    ResponseRoute route = std::move(it->second);
    m_waiting.erase(it);
    return route;
}

std::map<std::uint64_t, ResponseRoute> Responses::TakeAll() {
    std::map<std::uint64_t, ResponseRoute> all;
    // The swap leaves the member empty, so a later Take of one of these ids finds no route.
    all.swap(m_waiting);
    return all;
}
