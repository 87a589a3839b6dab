/*
 * Keeps routes by request id and finished answers in order, under one shared tally of counts and
 * bytes, per topic and in total. What goes in is charged through Add, and what comes out is
 * credited through Remove with the same size. Hold does not test the limits, so Refusal has to be
 * asked first, while Defer tests them itself. Take frees a route's charge, so an answer deferred
 * afterwards is charged afresh, now with its payload.
 */
#include "service/mqtt/Responses.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mqtt/Topics.h"

bool Responses::FitsSource(const std::string& source, std::size_t bytes) const {
    const auto s = m_sources.find(source);
    // A topic without an entry holds nothing yet, so only the bytes are tested. With the default
    // limits a 64th entry still fits (63 < 64) and a 65th does not.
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
        // Dropping the entry at zero keeps the map to topics that hold something now.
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
        // Credited before the move below, while topic and payload still have their sizes, and for
        // expired answers too.
        Remove(answer.route.topic, answer.route.Bytes() + answer.payload.size());
        if (!answer.route.expiry || *answer.route.expiry > now) ready.push_back(std::move(answer));
    }
    m_deferred.clear();
    return ready;
}
