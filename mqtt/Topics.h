#pragma once
// Topic names, command payloads and the JSON the bridge publishes. Topics carry numbers only:
// <base>/<bus>/<address>/relay/<n>/state and so on; captions go into discovery payloads only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/BusScheduler.h"

struct TopicNames {
    std::string base;  // "<base_topic>/<bus>"
    std::string discoveryPrefix;
    std::string bus;

    std::string Status() const { return base + "/status"; }
    std::string Availability(std::uint8_t address) const;
    std::string RelayState(std::uint8_t address, int channel) const;
    std::string RelaySet(std::uint8_t address, int channel) const;
    std::string RelayPulse(std::uint8_t address, int channel) const;  // on, MS, off
    std::string RelayCycle(std::uint8_t address, int channel) const;  // off, MS, on
    std::string AllSet(std::uint8_t address) const;
    std::string AllPulse(std::uint8_t address) const;
    std::string AllCycle(std::uint8_t address) const;
    std::string BoardState(std::uint8_t address) const;
    std::string Get(std::uint8_t address) const;  // a fresh poll, answered on the Response Topic
    std::string DeviceId(std::uint8_t address) const;  // tervolt_<bus>_<address>
    std::string DiscoveryConfig(std::uint8_t address) const;
    std::string HomeAssistantStatus() const { return discoveryPrefix + "/status"; }
    // The subscriptions that carry commands.
    std::vector<std::string> CommandFilters() const;
};

// A bus name: letters, digits, '_' and '-', 1 to 64; it is one topic level and part of the
// Home Assistant ids.
bool IsBusName(const std::string& name);
// A topic prefix of one or more levels: no wildcards, no empty level, no control characters.
bool IsTopicPrefix(const std::string& text);

// What a message on a command topic asks for. `why` says what is wrong otherwise.
struct ParsedCommand {
    bool isCommand = false;  // the topic is one of our command topics (even if the payload is bad)
    int address = -1;        // the board's address, once the topic gave a valid one
    std::optional<BusCommand> command;
    std::string why;
};
ParsedCommand ParseCommand(const TopicNames& names, const std::string& topic,
                           const std::string& payload);

// The board's JSON state: {"relays": {"1": "ON", ...}, "bitmap": n, "last_reply": "<UTC>"}.
std::string BoardStateJson(std::uint32_t bitmap, std::chrono::system_clock::time_point lastReply);

// What the service tells Home Assistant besides the topics.
struct DiscoveryOptions {
    // The face refuses commands: each relay is a binary sensor (shown, never switched), not a
    // switch whose every toggle would be refused.
    bool readOnly = false;
    std::string configurationUrl;  // the service's web page, the device's link; empty: none
};

// One retained device discovery message per board; `captions` are the 32 UTF-8 captions
// (empty ones become "Channel n").
nlohmann::json DiscoveryPayload(const TopicNames& names, std::uint8_t address,
                                const std::vector<std::string>& captions,
                                const std::string& version, const DiscoveryOptions& options = {});
