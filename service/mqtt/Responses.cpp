#include "service/mqtt/Responses.h"

#include <algorithm>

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
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
    const std::string level = rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
    return level == "status" || AllDigits(level);
}

}  // namespace

std::string ResponseTopicProblem(const TopicNames& names, const std::string& prefix,
                                 const std::string& topic) {
    if (topic.empty()) return "its response topic is empty";
    if (topic.find_first_of("+#") != std::string::npos)
        return "its response topic has a wildcard ('+' or '#')";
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
        if (StartsWith(guarded, prefix))
            return "\"" + prefix + "\" holds " + guarded +
                   ", where answers could pass for commands, states or discovery";
    }
    if (StartsWith(prefix, base) &&
        prefix.find('/', base.size()) == prefix.size() - 1)  // <base>/<a bus>/
        return "\"" + prefix + "\" holds the topics of the bus " +
               prefix.substr(base.size(), prefix.size() - base.size() - 1);
    if (IsServiceTopic(names, prefix + "x"))
        return "\"" + prefix + "\" lies among the topics of a bus's boards or status";
    return {};
}

bool Responses::FitsSource(const std::string& source, std::size_t bytes) const {
    const auto s = m_sources.find(source);
    if (s == m_sources.end()) return bytes <= m_limits.bytesPerSource;
    return s->second.count < m_limits.countPerSource &&
           s->second.bytes + bytes <= m_limits.bytesPerSource;
}

bool Responses::FitsAll(std::size_t bytes) const {
    return m_count < m_limits.count && m_bytes + bytes <= m_limits.bytes;
}

std::string Responses::Refusal(const ResponseRoute& route) const {
    const std::size_t bytes = route.Bytes();
    if (!FitsSource(route.topic, bytes))
        return "too many requests of " + route.topic + " wait for their answers (at most " +
               std::to_string(m_limits.countPerSource) + ", " +
               std::to_string(m_limits.bytesPerSource / 1024) +
               " KiB with their topics and correlation data)";
    if (!FitsAll(bytes))
        return "too many requests wait for their answers (at most " +
               std::to_string(m_limits.count) + ", " + std::to_string(m_limits.bytes / 1024) +
               " KiB with their topics and correlation data)";
    return {};
}

void Responses::Add(const std::string& source, std::size_t bytes) {
    Source& s = m_sources[source];
    ++s.count;
    s.bytes += bytes;
    ++m_count;
    m_bytes += bytes;
}

void Responses::Remove(const std::string& source, std::size_t bytes) {
    const auto s = m_sources.find(source);
    if (s != m_sources.end()) {
        --s->second.count;
        s->second.bytes -= bytes;
        if (s->second.count == 0) m_sources.erase(s);
    }
    --m_count;
    m_bytes -= bytes;
}

void Responses::Hold(std::uint64_t id, ResponseRoute route) {
    if (m_waiting.count(id)) return;  // one route per request
    Add(route.topic, route.Bytes());
    m_waiting.emplace(id, std::move(route));
}

std::optional<ResponseRoute> Responses::Take(std::uint64_t id) {
    const auto it = m_waiting.find(id);
    if (it == m_waiting.end()) return std::nullopt;
    ResponseRoute route = std::move(it->second);
    m_waiting.erase(it);
    Remove(route.topic, route.Bytes());
    return route;
}

std::map<std::uint64_t, ResponseRoute> Responses::TakeAll() {
    std::map<std::uint64_t, ResponseRoute> all;
    all.swap(m_waiting);
    for (const auto& [id, route] : all) Remove(route.topic, route.Bytes());
    return all;
}

bool Responses::Defer(Deferred answer) {
    const std::size_t bytes = answer.route.Bytes() + answer.payload.size();
    if (!FitsSource(answer.route.topic, bytes) || !FitsAll(bytes)) return false;
    Add(answer.route.topic, bytes);
    m_deferred.push_back(std::move(answer));
    return true;
}

std::vector<Responses::Deferred> Responses::TakeDeferred(Clock::time_point now) {
    std::vector<Deferred> ready;
    for (Deferred& answer : m_deferred) {
        Remove(answer.route.topic, answer.route.Bytes() + answer.payload.size());
        if (!answer.route.expiry || *answer.route.expiry > now) ready.push_back(std::move(answer));
    }
    m_deferred.clear();
    return ready;
}
