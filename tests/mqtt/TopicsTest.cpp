// What a message on a command topic asks the bus for: the topics the bridge subscribes to,
// the payloads each takes, and the words for what it does not take.
#include "mqtt/Topics.h"

#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

namespace {

// Checks the link between MQTT topics and bus commands from both ends, with one fixed set of
// names. The table feeds a topic and payload to ParseCommand and compares either the command's
// description or part of the refusal. The tests after it cover topics that must not count as
// commands, and require each command topic built from the names to match exactly one subscription
// filter and be recognised by the parser. Matches does the filter comparison locally, so no broker
// is needed.
const TopicNames kNames{"tervolt/hall", "homeassistant", "hall"};

// Exactly one of command and why is non-empty in each row. An empty command selects the refusal
// branch, where an empty why would match any text, so a refused row must quote something.
struct CommandCase {
    const char* what;
    std::string topic;
    std::string payload;
    const char* command;  // Describe() of the command; "" when none
    const char* why;      // part of the refusal; "" when taken
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, TopicAndPayloadToBusCommand) {
    const CommandCase& c = GetParam();
    const ParsedCommand parsed = ParseCommand(kNames, c.topic, c.payload);
    // Holds for refused rows too: "relay/33/pulse" is still a command topic, only one with a bad
    // number. Topics that are no commands at all are tested separately.
    EXPECT_TRUE(parsed.isCommand);
    if (*c.command != '\0') {
        // Stops here when there is no command, because the next lines dereference the optional.
        ASSERT_TRUE(parsed.command.has_value()) << parsed.why;
        EXPECT_EQ(parsed.command->Describe(), c.command);
        EXPECT_EQ(parsed.address, parsed.command->Address());
    } else {
        // The streamed Describe() is evaluated only when the check fails, and then the optional
        // does hold a command.
        EXPECT_FALSE(parsed.command.has_value()) << parsed.command->Describe();
        EXPECT_NE(parsed.why.find(c.why), std::string::npos) << parsed.why;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"relay on", "tervolt/hall/1/relay/5/set", "ON", "board 1 relay 5 ON", ""},
        CommandCase{"relay off in any case", "tervolt/hall/1/relay/5/set", "oFf", "board 1 relay 5 OFF", ""},
        CommandCase{"relay toggle", "tervolt/hall/1/relay/32/set", "toggle", "board 1 relay 32 TOGGLE", ""},
        CommandCase{"relay pulse", "tervolt/hall/7/relay/3/pulse", "250", "board 7 relay 3 pulse 250 ms", ""},
        CommandCase{"relay cycle: an inverted pulse", "tervolt/hall/7/relay/3/cycle", "2000", "board 7 relay 3 inverted pulse 2000 ms", ""},
        CommandCase{"all on", "tervolt/hall/2/all/set", "on", "board 2 all ON", ""},
        CommandCase{"all toggle", "tervolt/hall/2/all/set", "TOGGLE", "board 2 all TOGGLE", ""},
        CommandCase{"all to a bitmap", "tervolt/hall/2/all/set", "4294967295", "board 2 set 0xffffffff", ""},
        CommandCase{"all pulse", "tervolt/hall/2/all/pulse", "86400000", "board 2 all pulse 86400000 ms", ""},
        CommandCase{"all cycle", "tervolt/hall/2/all/cycle", "1", "board 2 all inverted pulse 1 ms", ""},
        CommandCase{"get, whatever the payload", "tervolt/hall/255/get", "anything", "board 255 request 55 ff 10 00 00 00 00 64", ""},
        CommandCase{"relay 0", "tervolt/hall/1/relay/0/set", "ON", "", "\"0\" is not a relay number"},
        CommandCase{"relay 33", "tervolt/hall/1/relay/33/pulse", "5", "", "\"33\" is not a relay number"},
        CommandCase{"address with a leading zero", "tervolt/hall/01/relay/1/set", "ON", "", "\"01\" is not a board address"},
        CommandCase{"address 256", "tervolt/hall/256/all/set", "ON", "", "\"256\" is not a board address"},
        CommandCase{"toggle is no bitmap", "tervolt/hall/1/relay/1/set", "1", "", "set wants ON, OFF or TOGGLE"},
        CommandCase{"bitmap too wide", "tervolt/hall/1/all/set", "4294967296", "", "all/set wants ON, OFF, TOGGLE or a bitmap"},
        CommandCase{"pulse of 0 ms", "tervolt/hall/1/relay/1/pulse", "0", "", "pulse wants milliseconds from 1 to 86400000"},
        CommandCase{"cycle longer than a day", "tervolt/hall/1/all/cycle", "86400001", "", "cycle wants milliseconds"},
        CommandCase{"pulse in words", "tervolt/hall/1/all/pulse", "ON", "", "pulse wants milliseconds"},
        CommandCase{"payload too long", "tervolt/hall/1/relay/1/set", std::string(33, 'O'), "", "payload too long (33 bytes)"}),
    CaseName{});
// clang-format on

TEST(Topics, WhatIsNoCommandTopicIsLeftAlone) {
    for (const std::string topic :
         {"tervolt/hall/1/relay/1/state", "tervolt/hall/1/state", "tervolt/hall/status",
          "tervolt/hall/1/relay/1/set/more", "tervolt/hall/1/all/state", "tervolt/other/1/get",
          "tervolt/hall/1/relay/set", "tervolt/hall/response/tervoltctl-1/set"}) {
        // "ON" is a payload that set accepts, so the rejection has to come from the topic alone.
        EXPECT_FALSE(ParseCommand(kNames, topic, "ON").isCommand) << topic;
    }
}

// A topic filter of MQTT ('+' one level), for the subscriptions below.
bool Matches(const std::string& filter, const std::string& topic) {
    // Both indexes mark the start of the current level. After the last level they stand one past
    // the size, which is how the end is told from an empty level.
    std::size_t f = 0, t = 0;
    while (f < filter.size() && t <= topic.size()) {
        // The last level has no '/' after it; min turns the npos of find into the string's length.
        const std::size_t fEnd = std::min(filter.find('/', f), filter.size());
        const std::size_t tEnd = std::min(topic.find('/', t), topic.size());
        const std::string level = filter.substr(f, fEnd - f);
        if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
        f = fEnd + 1;
        t = tEnd + 1;
        // One side has run out of levels before the other. For "a/+" against "a/b/c", the second
        // level leaves f at 4, past size 3, but t at 4, within size 5, so there is no match.
        if ((f > filter.size()) != (t > topic.size())) return false;
    }
    return f > filter.size() && t > topic.size();
}

TEST(Topics, EveryCommandTopicIsSubscribedAndNamedAsBefore) {
    // Clients and Home Assistant keep these names: they never change.
    EXPECT_EQ(kNames.RelaySet(1, 5), "tervolt/hall/1/relay/5/set");
    EXPECT_EQ(kNames.RelayPulse(1, 5), "tervolt/hall/1/relay/5/pulse");
    EXPECT_EQ(kNames.AllSet(1), "tervolt/hall/1/all/set");
    EXPECT_EQ(kNames.Get(1), "tervolt/hall/1/get");
    EXPECT_EQ(kNames.RelayState(1, 5), "tervolt/hall/1/relay/5/state");
    EXPECT_EQ(kNames.DeviceId(1), "tervolt_hall_1");
    EXPECT_EQ(kNames.RelayCycle(1, 5), "tervolt/hall/1/relay/5/cycle");
    EXPECT_EQ(kNames.AllPulse(1), "tervolt/hall/1/all/pulse");
    EXPECT_EQ(kNames.AllCycle(1), "tervolt/hall/1/all/cycle");
    const std::vector<std::string> filters = kNames.CommandFilters();
    for (const std::string& topic :
         {kNames.RelaySet(9, 32), kNames.RelayPulse(9, 1), kNames.RelayCycle(9, 2),
          kNames.AllSet(9), kNames.AllPulse(9), kNames.AllCycle(9), kNames.Get(9)}) {
        const auto subscribed = std::count_if(filters.begin(), filters.end(),
                                              [&](const auto& f) { return Matches(f, topic); });
        // With 0 the command would never arrive; with 2 overlapping filters a broker may deliver
        // it twice, and a toggle would then cancel itself.
        EXPECT_EQ(subscribed, 1) << topic;
        // "5" is no valid payload for relay/set, but isCommand must be true whether or not the
        // payload is taken.
        EXPECT_TRUE(ParseCommand(kNames, topic, "5").isCommand) << topic;
    }
    // Nothing else: a filter beyond the command topics would bring the bridge other messages.
    for (const std::string& topic :
         {kNames.RelayState(9, 1), kNames.BoardState(9), kNames.Availability(9), kNames.Status()}) {
        for (const std::string& filter : filters) EXPECT_FALSE(Matches(filter, topic)) << filter;
    }
}

}  // namespace
