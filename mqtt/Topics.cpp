/*
 * Builds the bridge's topic names, reads command messages back into bus commands, and writes the
 * board state and the Home Assistant discovery message as JSON. The topic builders and
 * ParseCommand share one layout below the base: address, then "relay" with a channel or "all",
 * then a verb, or just "get". CommandFilters subscribes to those same shapes, so a new verb has to
 * be added in the builders, the filters and the parser together. Number and PlainNumber are the
 * two directions of the numbers in topics.
 */
#include "mqtt/Topics.h"

#include <charconv>
#include <ctime>

namespace {

std::string Number(unsigned value) { return std::to_string(value); }

// A decimal number without sign, leading zeros or anything else; -1 otherwise.
long PlainNumber(const std::string& text, long high) {
    // Ten characters are enough for 4294967295, the largest bitmap. A lone "0" passes, "07" does
    // not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return -1;
    long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" would read as 12 without the
    // check on ptr. With high at 255, "256" gives -1.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > high) return -1;
    return value;
}

// Empty parts are kept: "1//set" gives "1", "" and "set", so a doubled slash cannot pass for a
// shorter topic. Empty text gives one empty part, so the result has at least one element.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // Without a further separator, end is npos and the count is far too large; substr cuts it
        // to the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string Upper(const std::string& text) {
    std::string out;
    // toupper is undefined for negative values, which a byte above 0x7F would be where char is
    // signed.
    for (const char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool IsBusName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        // The ranges are spelt out rather than left to isalnum, so the locale has no say and bytes
        // of non-ASCII letters are refused.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

bool IsTopicPrefix(const std::string& text) {
    // Together with the search for "//", this rules out an empty level at the start, the end or in
    // between.
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    if (text.find("//") != std::string::npos) return false;
    for (const char c : text) {
        // Without the cast, UTF-8 bytes would be negative where char is signed, fall below 0x20
        // and be refused as control characters.
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string TopicNames::Availability(std::uint8_t address) const {
    return base + "/" + Number(address) + "/availability";
}
std::string TopicNames::RelayState(std::uint8_t address, int channel) const {
    return base + "/" + Number(address) + "/relay/" + Number(channel) + "/state";
}
// With base "relays/hall", address 3 and channel 5 this is "relays/hall/3/relay/5/set", which
// ParseCommand takes apart again.
std::string TopicNames::RelaySet(std::uint8_t address, int channel) const {
    return base + "/" + Number(address) + "/relay/" + Number(channel) + "/set";
}
std::string TopicNames::RelayPulse(std::uint8_t address, int channel) const {
    return base + "/" + Number(address) + "/relay/" + Number(channel) + "/pulse";
}
std::string TopicNames::RelayCycle(std::uint8_t address, int channel) const {
    return base + "/" + Number(address) + "/relay/" + Number(channel) + "/cycle";
}
std::string TopicNames::AllSet(std::uint8_t address) const {
    return base + "/" + Number(address) + "/all/set";
}
std::string TopicNames::AllPulse(std::uint8_t address) const {
    return base + "/" + Number(address) + "/all/pulse";
}
std::string TopicNames::AllCycle(std::uint8_t address) const {
    return base + "/" + Number(address) + "/all/cycle";
}
std::string TopicNames::BoardState(std::uint8_t address) const {
    return base + "/" + Number(address) + "/state";
}
std::string TopicNames::Get(std::uint8_t address) const {
    return base + "/" + Number(address) + "/get";
}
std::string TopicNames::DeviceId(std::uint8_t address) const {
    return "tervolt_" + bus + "_" + Number(address);
}
// The device id is a single topic level here, so the bus name in it must not contain a slash, as
// IsBusName ensures for names checked with it.
std::string TopicNames::DiscoveryConfig(std::uint8_t address) const {
    return discoveryPrefix + "/device/" + DeviceId(address) + "/config";
}
// Each "+" stands for exactly one level. None of the filters matches a state, status or
// availability topic, so these subscriptions do not bring the bridge's own reports back to it.
std::vector<std::string> TopicNames::CommandFilters() const {
    return {base + "/+/relay/+/set", base + "/+/relay/+/pulse", base + "/+/relay/+/cycle",
            base + "/+/all/set",     base + "/+/all/pulse",     base + "/+/all/cycle",
            base + "/+/get"};
}

// Works from the topic inwards: shape, address, channel, then payload. A topic of another shape
// returns with isCommand false and no reason; once the shape fits, the result carries either a
// command or a `why`.
ParsedCommand ParseCommand(const TopicNames& names, const std::string& topic,
                           const std::string& payload) {
    ParsedCommand result;
    // The slash belongs to the comparison: without it, base "relays/hall" would also accept topics
    // under "relays/hall2".
    const std::string prefix = names.base + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0) return result;
    const std::vector<std::string> levels = Split(topic.substr(prefix.size()), '/');
    auto isVerb = [](const std::string& level) {
        return level == "set" || level == "pulse" || level == "cycle";
    };
    const bool relayTopic = levels.size() == 4 && levels[1] == "relay" && isVerb(levels[3]);
    const bool allTopic = levels.size() == 3 && levels[1] == "all" && isVerb(levels[2]);
    const bool getTopic = levels.size() == 2 && levels[1] == "get";
    if (!relayTopic && !allTopic && !getTopic) return result;
    result.isCommand = true;

    const long address = PlainNumber(levels[0], 255);
    if (address < 0) {
        result.why = "\"" + levels[0] + "\" is not a board address";
        return result;
    }
    // Set before the channel and payload are checked, so a failure found there can still name the
    // board.
    result.address = static_cast<int>(address);
    if (getTopic) {
        // A fresh read of the board, retried as a command; the payload does not matter.
        result.command = BusCommand::Raw(PollRequest(static_cast<std::uint8_t>(address)));
        return result;
    }
    if (payload.size() > 32) {
        result.why = "payload too long (" + std::to_string(payload.size()) + " bytes)";
        return result;
    }
    const auto board = static_cast<std::uint8_t>(address);
    int channel = 0;  // all
    if (relayTopic) {
        channel = static_cast<int>(PlainNumber(levels[2], kChannelCount));
        // One test refuses both text that is no number (-1) and "0". Zero must not get through,
        // since it stands for all channels here.
        if (channel < 1) {
            result.why = "\"" + levels[2] + "\" is not a relay number (1.." +
                         std::to_string(kChannelCount) + ")";
            return result;
        }
    }
    // The verb is the last level in both remaining shapes, so relay and all topics share the code
    // below.
    const std::string& verb = levels.back();
    if (verb == "pulse" || verb == "cycle") {
        // A cycle is an inverted pulse: off, then on again.
        const long ms = PlainNumber(payload, kLongestPulse.count());
        // Covers 0 as well as the -1 for unreadable or too large values.
        if (ms < 1) {
            result.why =
                verb + " wants milliseconds from 1 to " + std::to_string(kLongestPulse.count());
            return result;
        }
        result.command =
            BusCommand::PulseOf(board, channel, std::chrono::milliseconds(ms), verb == "cycle");
        return result;
    }
    const std::string word = Upper(payload);
    // Only a starting value: each branch that reaches the end assigns the action, and the others
    // return.
    BusCommand::Action action = BusCommand::Action::On;
    if (word == "ON") {
        action = BusCommand::Action::On;
    } else if (word == "OFF") {
        action = BusCommand::Action::Off;
    } else if (word == "TOGGLE") {
        action = BusCommand::Action::Toggle;
    } else if (const long bitmap = PlainNumber(payload, kAllChannels); allTopic && bitmap >= 0) {
        // All 32 at once to a bitmap, the number the state's "bitmap" shows.
        result.command = BusCommand::SetAll(board, static_cast<RelayBitmap>(bitmap));
        return result;
    } else {
        result.why = relayTopic ? "set wants ON, OFF or TOGGLE"
                                : "all/set wants ON, OFF, TOGGLE or a bitmap 0 to 4294967295";
        return result;
    }
    result.command = relayTopic ? BusCommand::Switch(board, channel, action)
                                : BusCommand::SwitchAll(board, action);
    return result;
}

std::string BoardStateJson(std::uint32_t bitmap, std::chrono::system_clock::time_point lastReply) {
    nlohmann::ordered_json json;
    // The ordered type keeps the channels in counting order; plain json sorts its keys as text,
    // with "10" before "2".
    nlohmann::ordered_json relays = nlohmann::ordered_json::object();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        // Bit 0 is channel 1 and bit 31 is channel 32, hence the shift by channel - 1.
        relays[std::to_string(channel)] = (bitmap >> (channel - 1)) & 1u ? "ON" : "OFF";
    }
    json["relays"] = relays;
    json["bitmap"] = bitmap;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastReply.time_since_epoch()).count();
    // Seconds and the millisecond remainder come from the same count, so they agree: 61005 ms
    // gives 61 s and 5, written as 00:01:01.005Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    json["last_reply"] = stamp;
    return json.dump();
}

nlohmann::json DiscoveryPayload(const TopicNames& names, std::uint8_t address,
                                const std::vector<std::string>& captions,
                                const std::string& version, const DiscoveryOptions& options) {
    const std::string id = names.DeviceId(address);
    nlohmann::json payload;
    payload["dev"] = {{"ids", nlohmann::json::array({id})},
                      {"name", "Tervolt " + names.bus + " board " + Number(address)},
                      {"mf", "Tervolt"},
                      {"mdl", "32-channel relay board"},
                      {"sw", version}};
    if (!options.configurationUrl.empty())
        payload["dev"]["configuration_url"] = options.configurationUrl;
    payload["o"] = {{"name", "tervoltd"}, {"sw", version}};
    payload["availability"] = nlohmann::json::array(
        {{{"topic", names.Status()}}, {{"topic", names.Availability(address)}}});
    // With "all", Home Assistant shows an entity as available only while both the bridge's and the
    // board's topic say so.
    payload["availability_mode"] = "all";
    payload["qos"] = 1;
    nlohmann::json components = nlohmann::json::object();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        // The list may be shorter than the board: with two captions, channel 3 gets "" and is
        // named "Channel 3". The two arms differ in type, so the result is a temporary string that
        // the reference keeps alive for this pass.
        const std::string& caption =
            static_cast<std::size_t>(channel) <= captions.size() ? captions[channel - 1] : "";
        const std::string name = caption.empty() ? "Channel " + Number(channel) : caption;
        // Made from the channel number, not the caption, so a renamed channel remains the same
        // entity in Home Assistant.
        const std::string uniqueId = id + "_relay_" + Number(channel);
        if (options.readOnly) {
            // Without a command topic, Home Assistant has nothing to send to; the key and
            // unique_id are the same as for a switch.
            components["relay_" + Number(channel)] = {
                {"p", "binary_sensor"}, {"unique_id", uniqueId},
                {"name", name},         {"state_topic", names.RelayState(address, channel)},
                {"payload_on", "ON"},   {"payload_off", "OFF"},
            };
            continue;
        }
        // With "optimistic" false, Home Assistant waits for the state topic before showing a
        // change. With "retain" false, the broker keeps no command that it would deliver again
        // when the bridge next subscribes.
        components["relay_" + Number(channel)] = {
            {"p", "switch"},
            {"unique_id", uniqueId},
            {"name", name},
            {"command_topic", names.RelaySet(address, channel)},
            {"state_topic", names.RelayState(address, channel)},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"state_on", "ON"},
            {"state_off", "OFF"},
            {"optimistic", false},
            {"retain", false},
        };
    }
    // The link sensor must stay available while the board is offline, or it could never show
    // "disconnected": it follows the bridge alone.
    components["link"] = {
        {"p", "binary_sensor"},
        {"unique_id", id + "_link"},
        {"name", "Link"},
        {"device_class", "connectivity"},
        {"entity_category", "diagnostic"},
        {"state_topic", names.Availability(address)},
        {"payload_on", "online"},
        {"payload_off", "offline"},
        {"availability", nlohmann::json::array({{{"topic", names.Status()}}})},
    };
    payload["cmps"] = components;
    return payload;
}
