/*
 * Writes and reads the JSON answers to requests, and decides which topics may receive them.
 * ResponsePrefixProblem judges a configured prefix and ResponseTopicProblem a single topic below
 * it; both rely on IsServiceTopic to recognise topics already used for boards, status or
 * discovery. Problems come back as text for people, with an empty string for none.
 */
#include "mqtt/Answers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

std::string ResponsePayload(const ResponseOutcome& outcome) {
    nlohmann::ordered_json json;
    json["ok"] = outcome.ok;
    json["address"] = outcome.address >= 0 ? nlohmann::ordered_json(outcome.address)
                                           : nlohmann::ordered_json(nullptr);
    // BoardStateJson yields text; parsing it nests the state as an object instead of a quoted
    // string.
    json["state"] =
        outcome.state
            ? nlohmann::ordered_json::parse(BoardStateJson(*outcome.state, outcome.stateAt))
            : nlohmann::ordered_json(nullptr);
    if (!outcome.ok) {
        json["code"] = outcome.code;
        json["error"] = outcome.error;
    }
    // An error text with invalid UTF-8 would make dump throw; the replace handler writes U+FFFD
    // for such bytes.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ParseAnswer(const std::string& payload, Answer& answer) {
    // Malformed text yields a discarded value instead of an exception, and is_object then turns it
    // down.
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean()) return false;
    // Cleared only once the payload counts as an answer, so a false return leaves the caller's
    // value untouched.
    answer = Answer{};
    answer.ok = json["ok"].get<bool>();
    // Compared in 64 bits before narrowing, since 4294967296 would otherwise become 0, all relays
    // off. A field of the wrong type is skipped and does not fail the parse.
    if (json.contains("state") && json["state"].is_object() && json["state"].contains("bitmap") &&
        json["state"]["bitmap"].is_number_unsigned() &&
        json["state"]["bitmap"].get<std::uint64_t>() <= 0xFFFFFFFFu)
        answer.state = static_cast<std::uint32_t>(json["state"]["bitmap"].get<std::uint64_t>());
    if (json.contains("error") && json["error"].is_string())
        answer.error = json["error"].get<std::string>();
    if (json.contains("code") && json["code"].is_string())
        answer.code = json["code"].get<std::string>();
    return true;
}

namespace {

std::size_t Levels(const std::string& topic) {
    return static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<base_topic>/", the level above every bus's topics.
std::string BaseTopicOf(const TopicNames& names) {
    // Relies on base ending in the bus name: "relays/main" with the bus "main" gives "relays/".
    return names.base.substr(0, names.base.size() - names.bus.size());
}

// A topic of some bus's boards or status (<base>/<bus>/status, <base>/<bus>/<number>/...), or
// anything below Home Assistant's prefix.
bool IsServiceTopic(const TopicNames& names, const std::string& topic) {
    if (StartsWith(topic, names.discoveryPrefix + "/")) return true;
    const std::string base = BaseTopicOf(names);
    if (!StartsWith(topic, base)) return false;
    const std::string rest = topic.substr(base.size());  // <bus>/<level>/...
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    // With no further slash the count is huge and substr stops at the end; "main/1/relay" and
    // "main/1" both give "1".
    const std::string level = rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
    return level == "status" || AllDigits(level);
}

}  // namespace

std::string ResponseTopicProblem(const TopicNames& names, const std::string& prefix,
                                 const std::string& topic) {
    if (topic.empty()) return "its response topic is empty";
    if (topic.find_first_of("+#") != std::string::npos)
        return "its response topic has a wildcard ('+' or '#')";
    // The bare prefix is refused too, so below has at least one character and front() and back()
    // are defined further down.
    if (!StartsWith(topic, prefix) || topic.size() == prefix.size())
        return "answers go only to topics below " + prefix;
    const std::string below = topic.substr(prefix.size());
    if (Levels(below) > kResponseLevels || below.size() > kResponseTopicBytes)
        return "its response topic is too deep or too long below " + prefix + " (at most " +
               std::to_string(kResponseLevels) + " levels and " +
               std::to_string(kResponseTopicBytes) + " bytes)";
    if (below.find("//") != std::string::npos || below.front() == '/' || below.back() == '/')
        return "its response topic has an empty level";
    if (IsServiceTopic(names, topic)) return "its response topic is a topic of a bus's boards";
    return {};
}

std::string ResponsePrefixProblem(const TopicNames& names, const std::string& prefix) {
    if (prefix.size() < 2 || prefix.back() != '/' ||
        !IsTopicPrefix(prefix.substr(0, prefix.size() - 1)))
        return "\"" + prefix + "\" is not a topic prefix (no '+', '#' or empty levels)";
    const std::string base = BaseTopicOf(names);
    // Below an ancestor of the bases anything could be named, another bus's commands too.
    for (const std::string& guarded : {base, names.discoveryPrefix + "/"}) {
        // The test runs this way round to catch the guarded prefix itself and each of its
        // ancestors.
        if (StartsWith(guarded, prefix))
            return "\"" + prefix + "\" holds " + guarded +
                   ", where answers could pass for commands, states or discovery";
    }
    // True when the first slash after the base is also the last character: "relays/main/" is
    // refused here, "relays/main/response/" goes on.
    if (StartsWith(prefix, base) &&
        prefix.find('/', base.size()) == prefix.size() - 1)  // <base>/<a bus>/
        return "\"" + prefix + "\" holds the topics of the bus " +
               prefix.substr(base.size(), prefix.size() - base.size() - 1);
    // The x stands for whatever topic is asked for below: "relays/main/1/x" has the level "1" and
    // is refused.
    if (IsServiceTopic(names, prefix + "x"))
        return "\"" + prefix + "\" lies among the topics of a bus's boards or status";
    return {};
}
