// The bridge program end to end: a real broker, the bridge, boards on pseudo-terminals.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/CodePage936.h"
#include "tests/service/MqttFixture.h"

namespace {

// The port number is used twice, for the link the board is plugged under and for the port in the
// bridge's configuration. The test that pulls the adapter also spells it out as COM9 in the log
// texts it expects, so a change here must be made there too.
constexpr unsigned kCom = 9;

// Each test gets its own temp folder, broker, board and bridge process. Start brings them up in
// the order they depend on each other. The test then acts as an MQTT client through the probe, and
// checks the result on three sides: published topics, frames on the wire and the bridge's log.
class BridgeTest : public ::testing::Test {
protected:
    // With broker false the Broker object is still made but not started, because Config needs its
    // port number. No probe is made in that case, so the test must start the broker and create a
    // probe itself.
    void Start(std::vector<std::uint8_t> addresses = {1}, const std::string& extra = "",
               bool broker = true) {
        m_addresses = addresses;
        m_broker = std::make_unique<Broker>(m_dir);
        if (broker) {
            ASSERT_TRUE(m_broker->Start());
        }
        m_board = std::make_unique<PtyBoard>(PortsDir(), kCom, addresses);
        // The board's link has to exist before the bridge starts, so that its first attempt to
        // open the line finds a device.
        ASSERT_TRUE(m_board->Plug());
        m_bridge = std::make_unique<BridgeRun>(m_dir, Config(addresses, extra));
        ASSERT_TRUE(m_bridge->Start());
        if (broker) StartProbe();
    }
    // Returns once each configured board has been reported online. Tests that go through here
    // therefore begin with a bridge that has reached both the broker and the boards.
    void StartProbe() {
        m_probe = std::make_unique<Probe>(m_broker->Port());
        ASSERT_TRUE(m_probe->Connected());
        for (const std::uint8_t a : m_addresses) {
            ASSERT_TRUE(m_probe->WaitFor(Topic(a, "availability"), "online")) << m_bridge->Log();
        }
    }
    std::string PortsDir() const { return m_dir.Path() + "/cfg/tervolt/ports"; }
    // The extra text is appended after the [log] section, so it must open with a section header of
    // its own; bare keys would land in [log]. Tests repeat [serial] or [mqtt] there to add keys to
    // a section already given above.
    std::string Config(const std::vector<std::uint8_t>& addresses, const std::string& extra) const {
        std::string list;
        // The separator goes in front of all but the first number: {1, 2} becomes "1, 2".
        for (const std::uint8_t a : addresses)
            list += (list.empty() ? "" : ", ") + std::to_string(a);
        return "[serial]\nport = COM" + std::to_string(kCom) + "\naddresses = " + list +
               "\nbus = bus1\n[mqtt]\nhost = 127.0.0.1\nport = " +
               std::to_string(m_broker->Port()) + "\n[log]\nlevel = debug\n" + extra;
    }
    // Gives the topic of one board: address 1 with "relay/5/set" becomes
    // tervolt/bus1/1/relay/5/set. The bus name must match the one in Config.
    static std::string Topic(std::uint8_t address, const std::string& rest) {
        return "tervolt/bus1/" + std::to_string(address) + "/" + rest;
    }
    // Waits for `frame` among the frames on the wire from index `from` on; its index.
    std::optional<std::size_t> WaitForFrame(const RelayFrame& frame, std::size_t from) {
        // Stays empty when the wait times out without a match, so callers assert on the result
        // before using the index.
        std::optional<std::size_t> found;
        WaitUntil([&] {
            const auto frames = m_board->Frames();
            // Starting at the given index keeps an identical frame from an earlier step from being
            // taken for the new one.
            for (std::size_t i = from; i < frames.size(); ++i) {
                if (frames[i].bytes == frame) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Command frames (anything but a poll) from index `from` to `to`.
    std::vector<std::string> CommandFrames(std::size_t from, std::size_t to) {
        std::vector<std::string> out;
        const auto frames = m_board->Frames();
        // The second bound lets callers pass SIZE_MAX for "up to the latest frame", and covers
        // frames that have not arrived yet.
        for (std::size_t i = from; i < to && i < frames.size(); ++i) {
            if (frames[i].bytes[kFrameCommand] != CMD_QUERY_STATUS)
                out.push_back(Hex(frames[i].bytes));
        }
        return out;
    }

    // Members are destroyed in reverse order: the probe first, then the bridge, the board and the
    // broker, and the folder they were given last. Keep this order when adding members.
    TempDir m_dir;
    std::vector<std::uint8_t> m_addresses;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<PtyBoard> m_board;
    std::unique_ptr<BridgeRun> m_bridge;
    std::unique_ptr<Probe> m_probe;
};

TEST_F(BridgeTest, EachCommandTopicGivesItsFrameAndTheConfirmedState) {
    Start();
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        // The last byte of a 0x12 (on) or 0x11 (off) request is the relay number; a 0x13 request
        // carries the state of all 32 relays as a bitmap in its four data bytes.
        std::vector<RelayFrame> frames;  // in this order on the wire
        std::string stateTopic;
        std::string state;
    };
    // The rows build on one another and must stay in this order. Relay 32 is switched on by the
    // "lower case" row, so the next TOGGLE has to send OFF; relay 1 has not been touched before
    // its row, so TOGGLE has to send ON.
    const Case cases[] = {
        {"set ON", "relay/5/set", "ON", {Request(1, 0x12, 0, 0, 0, 5)}, "relay/5/state", "ON"},
        {"set OFF", "relay/5/set", "OFF", {Request(1, 0x11, 0, 0, 0, 5)}, "relay/5/state", "OFF"},
        {"lower case",
         "relay/32/set",
         "on",
         {Request(1, 0x12, 0, 0, 0, 32)},
         "relay/32/state",
         "ON"},
        {"toggle from ON",
         "relay/32/set",
         "TOGGLE",
         {Request(1, 0x11, 0, 0, 0, 32)},
         "relay/32/state",
         "OFF"},
        {"toggle from OFF",
         "relay/1/set",
         "TOGGLE",
         {Request(1, 0x12, 0, 0, 0, 1)},
         "relay/1/state",
         "ON"},
        {"all ON",
         "all/set",
         "ON",
         {Request(1, 0x13, 0xFF, 0xFF, 0xFF, 0xFF)},
         "relay/17/state",
         "ON"},
        {"all OFF", "all/set", "OFF", {Request(1, 0x13, 0, 0, 0, 0)}, "relay/17/state", "OFF"},
        {"pulse",
         "relay/2/pulse",
         "300",
         {Request(1, 0x12, 0, 0, 0, 2), Request(1, 0x11, 0, 0, 0, 2)},
         "relay/2/state",
         "OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before publishing, so the frame search begins after the traffic of earlier rows
        // and cannot miss a quick answer to this one.
        const std::size_t mark = m_board->FrameCount();
        // Without this, a state from an earlier row could satisfy the wait below: relay 17 was
        // already reported OFF at the start, before "all OFF" is sent.
        m_probe->Clear();
        m_probe->Publish(Topic(1, c.topic), c.payload);
        std::size_t from = mark;
        std::vector<std::size_t> at;
        for (const RelayFrame& frame : c.frames) {
            const auto index = WaitForFrame(frame, from);
            ASSERT_TRUE(index) << Hex(frame) << "\n" << m_bridge->Log();
            at.push_back(*index);
            // The next expected frame must lie behind this one, which is what checks the order.
            // For the pulse, an OFF frame sent before the ON frame would not be accepted.
            from = *index + 1;
        }
        ASSERT_TRUE(m_probe->WaitFor(Topic(1, c.stateTopic), c.state)) << m_bridge->Log();
        // Exactly the expected command frames went out, nothing else but polls.
        std::vector<std::string> expected;
        for (const RelayFrame& frame : c.frames) expected.push_back(Hex(frame));
        // The range runs from the mark up to and including the last frame found. A repeated or
        // stray command in between makes the lists differ, while polls are filtered out.
        EXPECT_EQ(CommandFrames(mark, at.back() + 1), expected);
        // The JSON state is a message of its own and may arrive after the relay's topic, so it is
        // waited for. The check for a missing message comes first because there would be nothing
        // to parse. Bitmap takes the board's position in the address list, not its address: 0 is
        // the first board.
        EXPECT_TRUE(WaitUntil([&] {
            const auto json = m_probe->Last(Topic(1, "state"));
            return json && nlohmann::json::parse(*json)["bitmap"] == m_board->Bitmap(0);
        }));
        // The pulse is the one row with two frames. Its payload of 300 is the least time in
        // milliseconds between ON and OFF on the wire; a loaded machine can only stretch it.
        if (c.frames.size() == 2) {
            const auto frames = m_board->Frames();
            EXPECT_GE(frames[at[1]].at - frames[at[0]].at, std::chrono::milliseconds(300));
        }
    }
}

TEST_F(BridgeTest, StatesArePublishedOnlyWhenTheyChange) {
    Start();
    const std::size_t mark = m_board->FrameCount();
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= mark + 15; }));
    auto count = [&](const std::string& topic) {
        int n = 0;
        // The comparison adds 1 for a matching topic and 0 otherwise, so repeated messages with
        // the same payload are counted as well.
        for (const auto& m : m_probe->Messages()) n += m.topic == topic;
        return n;
    };
    // The probe got the retained state once on subscribing; 15 polls later nothing more.
    EXPECT_EQ(count(Topic(1, "relay/1/state")), 1);
    EXPECT_EQ(count(Topic(1, "state")), 1);
    m_probe->Publish(Topic(1, "relay/3/set"), "ON");
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "relay/3/state"), "ON"));
    const std::size_t after = m_board->FrameCount();
    // Five more frames leave time for an unwanted repeat to show up before counting. Relay 3 then
    // stands at two messages, the first OFF and the new ON; the board's JSON state also at two,
    // and the untouched relay 1 still at one.
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= after + 5; }));
    EXPECT_EQ(count(Topic(1, "relay/3/state")), 2);
    EXPECT_EQ(count(Topic(1, "relay/1/state")), 1);
    EXPECT_EQ(count(Topic(1, "state")), 2);
}

TEST_F(BridgeTest, BadPayloadsAndRetainedCommandsAreIgnoredWithALogLine) {
    // Board 1 is the target of most bad commands, and board 2 takes the good command that follows
    // each of them.
    Start({1, 2});
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        bool retain;
        const char* log;
    };
    // Topics here begin with the address, since some rows get the address itself wrong. The
    // numbers sit just past the limits: 4294967296 is one more than a 32-bit bitmap can hold, and
    // 86400001 is one millisecond more than a day.
    const Case cases[] = {
        {"unknown word", "1/relay/5/set", "MAYBE", false, "set wants ON, OFF or TOGGLE"},
        {"relay 33", "1/relay/33/set", "ON", false, "not a relay number"},
        {"relay 0", "1/relay/0/set", "ON", false, "not a relay number"},
        {"leading zero", "1/relay/05/set", "ON", false, "not a relay number"},
        {"all cycle text", "1/all/cycle", "TOGGLE", false, "cycle wants milliseconds"},
        {"all bitmap too big", "1/all/set", "4294967296", false,
         "all/set wants ON, OFF, TOGGLE or a bitmap"},
        {"pulse text", "1/relay/5/pulse", "soon", false, "pulse wants milliseconds"},
        {"pulse zero", "1/relay/5/pulse", "0", false, "pulse wants milliseconds"},
        {"pulse longer than a day", "1/relay/5/pulse", "86400001", false,
         "pulse wants milliseconds from 1 to 86400000"},
        {"empty payload", "1/relay/5/set", "", false, "set wants ON, OFF or TOGGLE"},
        {"board not configured", "7/relay/5/set", "ON", false, "no board with that address"},
        {"address not a number", "x/relay/5/set", "ON", false, "is not a board address"},
        {"retained set", "1/relay/5/set", "ON", true, "ignored a retained command"},
        {"retained all", "2/all/set", "ON", true, "ignored a retained command"},
        {"retained pulse", "1/relay/6/pulse", "500", true, "ignored a retained command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = m_board->FrameCount();
        m_probe->Publish("tervolt/bus1/" + c.topic, c.payload, c.retain);
        // A good command after it: commands are handled in arrival order, so once its frame is
        // out the bad one has been dealt with.
        m_probe->Publish(Topic(2, "relay/1/set"), "TOGGLE");
        ASSERT_TRUE(WaitUntil([&] { return CommandFrames(mark, SIZE_MAX).size() >= 1; }));
        const auto commands = CommandFrames(mark, SIZE_MAX);
        ASSERT_EQ(commands.size(), 1u);
        // The second byte of a frame is the board's address. A single command frame beginning 55
        // 02 is therefore the good one for board 2, and the bad one has put nothing on the wire.
        EXPECT_EQ(commands[0].substr(0, 5), "55 02") << commands[0];
        EXPECT_TRUE(m_bridge->WaitForLog(c.log)) << m_bridge->Log();
        // In MQTT an empty retained payload deletes the message the broker keeps for that topic,
        // so it is not handed out again during later rows.
        if (c.retain) m_probe->Publish("tervolt/bus1/" + c.topic, "", true);  // clear it
    }
    // After all rows no relay of board 1 is on, including those named by the retained commands.
    EXPECT_EQ(m_board->Bitmap(0), 0u);
}

TEST_F(BridgeTest, AFloodOfBadMessagesIsLoggedAtARateLimit) {
    Start();
    for (int i = 0; i < 300; ++i) m_probe->Publish(Topic(1, "relay/5/set"), "junk");
    const std::size_t mark = m_board->FrameCount();
    // Commands are handled in arrival order, so once this frame is on the wire the 300 bad
    // messages before it have been dealt with and the log can be counted.
    m_probe->Publish(Topic(1, "relay/4/set"), "ON");
    ASSERT_TRUE(WaitForFrame(Request(1, 0x12, 0, 0, 0, 4), mark));
    const std::string log = m_bridge->Log();
    std::size_t lines = 0;
    for (std::size_t p = log.find("set wants"); p != std::string::npos;
         p = log.find("set wants", p + 1))
        ++lines;
    // The lower bound matters as well: if the wording of the log line changed, a count of zero
    // would pass the upper bound on its own.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u);
}

// Returns the 32 names with relay n at index n - 1. Each relay entry must be present, since
// reading a missing key of a const json object is undefined; the caller checks the number of
// components first.
std::vector<std::string> Captions(const nlohmann::json& config) {
    std::vector<std::string> names;
    for (int n = 1; n <= 32; ++n)
        names.push_back(config["cmps"]["relay_" + std::to_string(n)]["name"]);
    return names;
}

TEST_F(BridgeTest, DiscoveryIsOneDevicePerBoardWithCaptionsFromTheNameFile) {
    // The panel's name file, in GBK as Windows tools write it.
    const std::string names =
        m_dir.Write("name.txt", Utf8ToCp936("[地址码1]\n第1路名称=1号水泵\n第32路名称=备用\n"
                                            "[地址码2]\n第2路名称=照明/东 \"+#\"\n"));
    // The second [serial] section adds the name file, and the prefix moves discovery from
    // homeassistant/ to ha/, which the topics below follow.
    Start({1, 2}, "[serial]\nnames = " + names + "\n[homeassistant]\nprefix = ha\n");
    for (const std::uint8_t address : {1, 2}) {
        SCOPED_TRACE(address);
        const std::string id = "tervolt_bus1_" + std::to_string(address);
        const std::string topic = "ha/device/" + id + "/config";
        ASSERT_TRUE(WaitUntil([&] { return m_probe->Last(topic).has_value(); }));
        const auto config = nlohmann::json::parse(*m_probe->Last(topic));
        EXPECT_EQ(config["dev"]["ids"], nlohmann::json::array({id}));
        EXPECT_TRUE(config["dev"].contains("name"));
        EXPECT_TRUE(config["o"].contains("name"));
        EXPECT_FALSE(config["dev"].contains("configuration_url"));  // no [http]
        EXPECT_EQ(config["availability_mode"], "all");
        EXPECT_EQ(config["availability"][0]["topic"], "tervolt/bus1/status");
        EXPECT_EQ(config["availability"][1]["topic"], Topic(address, "availability"));
        // 32 relays and the link sensor.
        ASSERT_EQ(config["cmps"].size(), 33u);
        for (int n = 1; n <= 32; ++n) {
            const auto& relay = config["cmps"]["relay_" + std::to_string(n)];
            EXPECT_EQ(relay["p"], "switch");
            EXPECT_EQ(relay["unique_id"], id + "_relay_" + std::to_string(n));
            EXPECT_EQ(relay["command_topic"],
                      Topic(address, "relay/" + std::to_string(n) + "/set"));
            EXPECT_EQ(relay["state_topic"],
                      Topic(address, "relay/" + std::to_string(n) + "/state"));
        }
        const auto& link = config["cmps"]["link"];
        EXPECT_EQ(link["p"], "binary_sensor");
        EXPECT_EQ(link["device_class"], "connectivity");
        EXPECT_EQ(link["entity_category"], "diagnostic");
        EXPECT_EQ(link["state_topic"], Topic(address, "availability"));
        EXPECT_EQ(link["payload_on"], "online");
    }
    std::vector<std::string> one(32), two(32);
    // Relays the name file does not mention are expected under a default caption, so both lists
    // start with those and the named ones are then replaced.
    for (int n = 1; n <= 32; ++n) one[n - 1] = two[n - 1] = "Channel " + std::to_string(n);
    one[0] = "1号水泵";
    one[31] = "备用";
    two[1] = "照明/东 \"+#\"";  // the caption is only a name: topics keep numbers
    EXPECT_EQ(Captions(nlohmann::json::parse(*m_probe->Last("ha/device/tervolt_bus1_1/config"))),
              one);
    EXPECT_EQ(Captions(nlohmann::json::parse(*m_probe->Last("ha/device/tervolt_bus1_2/config"))),
              two);
    for (const auto& m : m_probe->Messages())
        EXPECT_EQ(m.topic.find("照明"), std::string::npos) << m.topic;
    // Retained: a client that comes later gets them.
    Probe late(m_broker->Port(), "ha/#");
    // The filter ha/# matches one config per board, hence two messages. This has to come before
    // the publish to ha/status below, which the same filter would match too.
    ASSERT_TRUE(WaitUntil([&] { return late.Messages().size() == 2; }));
    for (const auto& m : late.Messages()) EXPECT_TRUE(m.retain) << m.topic;

    // Home Assistant restarts: discovery and every state again.
    m_probe->Clear();
    m_probe->Publish("ha/status", "online");
    ASSERT_TRUE(
        WaitUntil([&] { return m_probe->Last("ha/device/tervolt_bus1_2/config").has_value(); }));
    // Relay 32 has been OFF all along and the probe was cleared, so this message can only come
    // from publishing the states again, not from a change.
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "relay/32/state"), "OFF"));
    EXPECT_EQ(m_probe->Last(Topic(1, "availability")), "online");
}

// What Home Assistant is told follows the faces: a read-only MQTT face offers relays it shows
// but never switches (binary sensors, no command topic), and a served web page is the device's
// link. The ids stay those of the switches.
TEST_F(BridgeTest, DiscoveryFollowsReadOnlyAndTheWebFace) {
    // The port is picked before the bridge starts, because the same number goes into its
    // configuration and into the link expected in discovery.
    const int web = FreeTcpPort();
    Start({1},
          "[mqtt]\nread_only = true\n[http]\nlisten = 127.0.0.1:" + std::to_string(web) + "\n");
    const std::string topic = "homeassistant/device/tervolt_bus1_1/config";
    ASSERT_TRUE(WaitUntil([&] { return m_probe->Last(topic).has_value(); }));
    const auto config = nlohmann::json::parse(*m_probe->Last(topic));
    EXPECT_EQ(config["dev"]["configuration_url"], "http://127.0.0.1:" + std::to_string(web) + "/");
    ASSERT_EQ(config["cmps"].size(), 33u);
    for (int n = 1; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const auto& relay = config["cmps"]["relay_" + std::to_string(n)];
        EXPECT_EQ(relay["p"], "binary_sensor");
        EXPECT_EQ(relay["unique_id"], "tervolt_bus1_1_relay_" + std::to_string(n));
        EXPECT_EQ(relay["state_topic"], Topic(1, "relay/" + std::to_string(n) + "/state"));
        EXPECT_EQ(relay["payload_on"], "ON");
        EXPECT_FALSE(relay.contains("command_topic"));
    }
    EXPECT_EQ(config["cmps"]["link"]["p"], "binary_sensor");
}

// SIGHUP reads the name file again: discovery carries the new captions, and the service goes on
// (the bus is still served).
TEST_F(BridgeTest, SighupReadsTheNameFileAgain) {
    // Written without the GBK conversion used in the discovery test, so the file holds the UTF-8
    // bytes of this source.
    const std::string names = m_dir.Write("name.txt", "[地址码1]\n第1路名称=Pump\n");
    Start({1}, "[serial]\nnames = " + names + "\n");
    const std::string topic = "homeassistant/device/tervolt_bus1_1/config";
    // Gives the caption in the latest config, or an empty text while none has arrived, so it can
    // be polled from the start. The explicit return type turns the JSON value into a string.
    const auto caption = [&]() -> std::string {
        const auto config = m_probe->Last(topic);
        return config ? nlohmann::json::parse(*config)["cmps"]["relay_1"]["name"] : "";
    };
    ASSERT_TRUE(WaitUntil([&] { return caption() == "Pump"; })) << caption();
    // The file must be changed before the signal is sent, since the signal is what makes the
    // bridge read it.
    m_dir.Write("name.txt", "[地址码1]\n第1路名称=Main pump\n");
    // A result of 0 says that the signal was sent, not that it was handled; hence the wait for the
    // new caption.
    ASSERT_EQ(::kill(m_bridge->Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil([&] { return caption() == "Main pump"; })) << caption();
    EXPECT_TRUE(m_bridge->WaitForLog("SIGHUP: reading the channel name file")) << m_bridge->Log();
    // Still serving: a command is carried out and the status stays online.
    m_probe->Publish(Topic(1, "relay/1/set"), "ON");
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "relay/1/state"), "ON")) << m_bridge->Log();
    EXPECT_EQ(m_probe->Last("tervolt/bus1/status"), "online");
    EXPECT_EQ(m_bridge->Terminate(), 0);
}

TEST_F(BridgeTest, DiscoveryOffPublishesNoConfig) {
    Start({1}, "[homeassistant]\ndiscovery = off\n");
    // Waiting for a relay's state first keeps the loop below from passing merely because nothing
    // has arrived yet.
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "relay/1/state"), "OFF"));
    for (const auto& m : m_probe->Messages()) EXPECT_FALSE(m.topic.starts_with("homeassistant/"));
}

TEST_F(BridgeTest, BrokerStoppedAndStartedAgainGetsEverythingRepublished) {
    Start();
    m_probe->Publish(Topic(1, "relay/7/set"), "ON");
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "relay/7/state"), "ON"));
    // The probe is a client of the broker about to stop. It is replaced further down, so what the
    // new one holds was received after the restart.
    m_probe.reset();
    m_broker->Stop();
    // The bus is polled all the while.
    const std::size_t mark = m_board->FrameCount();
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= mark + 10; }));
    ASSERT_TRUE(m_bridge->WaitForLog("lost the broker"));
    // The new broker keeps nothing (no persistence): all it gets comes from the bridge.
    ASSERT_TRUE(m_broker->Start());
    m_probe = std::make_unique<Probe>(m_broker->Port());
    // The wait is longer than the default to leave room for the bridge's pause between connection
    // attempts.
    ASSERT_TRUE(m_probe->WaitFor("tervolt/bus1/status", "online", std::chrono::seconds(40)));
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "online"));
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "relay/7/state"), "ON"));
    // Relay 8 was never switched, so this shows that unchanged states are published again too, not
    // just the one set by the test.
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "relay/8/state"), "OFF"));
    EXPECT_TRUE(WaitUntil(
        [&] { return m_probe->Last("homeassistant/device/tervolt_bus1_1/config").has_value(); }));
    // Commands work again.
    m_probe->Publish(Topic(1, "relay/7/set"), "OFF");
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "relay/7/state"), "OFF"));
}

TEST_F(BridgeTest, BrokerDownAtStartTheBusIsPolledAndTheBridgeConnectsLater) {
    // The bridge is configured with the port of a broker that is not running yet. It can connect
    // later because the broker comes up on that same port.
    Start({1}, "", false);
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= 10; }));
    ASSERT_TRUE(m_bridge->WaitForLog("cannot reach the broker"));
    ASSERT_TRUE(m_broker->Start());
    m_probe = std::make_unique<Probe>(m_broker->Port());
    EXPECT_TRUE(m_probe->WaitFor("tervolt/bus1/status", "online", std::chrono::seconds(20)));
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "online"));
}

TEST_F(BridgeTest, ABoardFallingSilentGoesOfflineAndComesBack) {
    Start({1, 2});
    // Silences both addresses, as the simulated board answers for the two of them on one line.
    m_board->SetSilent(true);
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "offline")) << m_bridge->Log();
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "availability"), "offline"));
    // This topic speaks for the bridge itself, which is still connected; silent boards show in
    // their own availability topics.
    EXPECT_EQ(m_probe->Last("tervolt/bus1/status"), "online");
    // A command to a silent board fails after its retries and is logged; no state changes.
    m_probe->Publish(Topic(1, "relay/9/set"), "ON");
    EXPECT_TRUE(m_bridge->WaitForLog("board 1 relay 9 ON failed")) << m_bridge->Log();
    // Drops the states published before the silence, so the last check sees whether relay 9 was
    // reported again. It must not be, as the failed command changed nothing.
    m_probe->Clear();
    m_board->SetSilent(false);
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "online"));
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "availability"), "online"));
    EXPECT_EQ(m_probe->Last(Topic(1, "relay/9/state")), std::nullopt);
}

TEST_F(BridgeTest, ThreeBoardsOnOneBusArePolledInTurn) {
    Start({1, 2, 3});
    const std::size_t mark = m_board->FrameCount();
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= mark + 10; }));
    const auto frames = m_board->Frames();
    for (std::size_t i = mark + 1; i < mark + 9; ++i) {
        EXPECT_EQ(frames[i].bytes[kFrameCommand], CMD_QUERY_STATUS);
        // Modulo 3 turns the order 1, 2, 3, 1 into 1, 2, 0, 1, so each address must be its
        // predecessor plus one, including the step from 3 back to 1: (3 + 1) % 3 = 1. The loop
        // starts at mark + 1 because it compares with the frame before.
        EXPECT_EQ(frames[i].bytes[kFrameAddress] % 3, (frames[i - 1].bytes[kFrameAddress] + 1) % 3);
    }
    // Spread over the poll interval (about a third of 100 ms apart), not back to back as fast
    // as the line goes (20 ms); a loaded machine only makes them later.
    EXPECT_GE(frames[mark + 9].at - frames[mark].at, std::chrono::milliseconds(250));
    m_probe->Publish(Topic(3, "relay/30/set"), "ON");
    m_probe->Publish(Topic(2, "all/set"), "ON");
    ASSERT_TRUE(m_probe->WaitFor(Topic(3, "relay/30/state"), "ON"));
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "relay/30/state"), "ON"));
    EXPECT_EQ(m_probe->Last(Topic(1, "relay/30/state")), "OFF");
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_EQ(m_board->Bitmap(1), 0xFFFFFFFFu);
    // Relay n is bit n - 1, so relay 30 is bit 29; index 2 is the third board, address 3.
    EXPECT_EQ(m_board->Bitmap(2), 1u << 29);
}

TEST_F(BridgeTest, APollIntervalTheLineCannotKeepIsSaidOnceAtStart) {
    // Five exchanges of 20.3 ms make 101.5 ms, just over the interval of 100 ms, so this is the
    // smallest number of boards that brings the message.
    Start({1, 2, 3, 4, 5});
    // Five polls and their replies take 102 ms of line time at 9600 baud.
    EXPECT_TRUE(m_bridge->WaitForLog(
        "5 boards cannot each be polled every 100 ms: a poll and its reply take 20.3 ms of the "
        "line at 9600 baud, so each board is polled about every 102 ms"))
        << m_bridge->Log();
    const std::size_t mark = m_board->FrameCount();
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= mark + 11; }));
    const auto frames = m_board->Frames();
    // Compares each frame with the one five places earlier, which must be the previous poll of the
    // same board. The expected distance is about 102 ms; the limit of 150 ms leaves some room for
    // a loaded machine.
    for (std::size_t i = mark + 6; i < mark + 11; ++i) {
        EXPECT_EQ(frames[i].bytes[kFrameAddress], frames[i - 5].bytes[kFrameAddress]);
        EXPECT_LT(frames[i].at - frames[i - 5].at, std::chrono::milliseconds(150));
    }
}

TEST_F(BridgeTest, AdapterPulledEveryBoardOfflineNoBusyLoopThenBack) {
    Start({1, 2});
    m_probe->Publish(Topic(2, "relay/3/set"), "ON");
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "relay/3/state"), "ON"));
    // Removes the online messages from the start, so the count below covers what the pull itself
    // caused.
    m_probe->Clear();
    m_board->Pull();
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "offline"));
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "availability"), "offline"));
    ASSERT_TRUE(m_bridge->WaitForLog("cannot open the serial line"));
    // One line for the lost line, with the device and the system's reason, not one per board;
    // each board's availability published once.
    const std::string log = m_bridge->Log();
    const std::size_t lost = log.find("serial line COM9 lost: ");
    ASSERT_NE(lost, std::string::npos) << log;
    // In the text found, "lost" begins 17 characters in. Searching from 20 starts at its last
    // letter, so the line cannot match itself and a hit would be a second report.
    EXPECT_EQ(log.find("lost", lost + 20), std::string::npos) << log;
    const std::size_t why = log.find("/ports/COM9: read: ", lost);
    // A missing text gives npos, the largest value, which is not less than the end of the line.
    // The comparison therefore checks both that the device and reason are there and that they
    // stand in the same line.
    EXPECT_LT(why, log.find('\n', lost)) << log;
    EXPECT_EQ(log.find("unanswered"), std::string::npos) << log;
    for (const std::uint8_t a : {1, 2}) {
        int published = 0;
        for (const auto& m : m_probe->Messages()) published += m.topic == Topic(a, "availability");
        EXPECT_EQ(published, 1) << int(a);
    }
    // Gone for three reopen attempts: the bridge must mostly sleep.
    const auto cpuBefore = m_bridge->CpuTime();
    const auto wallBefore = TestClock::now();
    // The condition is never true, so this simply waits three seconds.
    WaitUntil([] { return false; }, std::chrono::milliseconds(3000));
    const auto cpu = m_bridge->CpuTime() - cpuBefore;
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(TestClock::now() - wallBefore);
    // Allows less than one twentieth of the time as CPU time: under 150 ms in 3000 ms. A loop that
    // retried without sleeping would use far more.
    EXPECT_LT(cpu.count() * 20, wall.count())
        << "cpu " << cpu.count() << " ms in " << wall.count() << " ms";
    // First and last occurrence being the same place means one occurrence. Both could also be
    // npos, but the wait above has already seen the line.
    EXPECT_EQ(m_bridge->Log().find("cannot open the serial line"),
              m_bridge->Log().rfind("cannot open the serial line"))
        << "the same reason is logged once";
    m_probe->Clear();
    ASSERT_TRUE(m_board->Plug());
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "online"));
    ASSERT_TRUE(m_probe->WaitFor(Topic(2, "availability"), "online"));
    m_probe->Publish(Topic(2, "relay/3/set"), "OFF");
    EXPECT_TRUE(m_probe->WaitFor(Topic(2, "relay/3/state"), "OFF"));
}

TEST_F(BridgeTest, SigtermPublishesOfflineAndExitsZero) {
    Start({4});
    EXPECT_EQ(m_bridge->Terminate(), 0) << m_bridge->Log();
    EXPECT_TRUE(m_probe->WaitFor("tervolt/bus1/status", "offline"));
    EXPECT_TRUE(m_probe->WaitFor(Topic(4, "availability"), "offline"));
    // Retained, so a client that comes later sees it too.
    Probe late(m_broker->Port(), "tervolt/bus1/status");
    EXPECT_TRUE(late.WaitFor("tervolt/bus1/status", "offline"));
}

TEST_F(BridgeTest, SigtermEndsThePulsesUnderWayFirst) {
    Start({1});
    // The pulse lasts an hour, so an OFF frame seen within this test must come from the shutdown
    // and not from the pulse running out.
    m_probe->Publish(Topic(1, "relay/4/pulse"), "3600000");
    ASSERT_TRUE(m_probe->WaitFor(Topic(1, "relay/4/state"), "ON")) << m_bridge->Log();
    // Taken after the relay is reported ON, so the OFF frame looked for below is one sent since
    // then.
    const std::size_t mark = m_board->FrameCount();
    EXPECT_EQ(m_bridge->Terminate(), 0) << m_bridge->Log();
    // The relay is left as it was before the pulse, and its state told before the goodbye.
    EXPECT_TRUE(WaitForFrame(Request(1, 0x11, 0, 0, 0, 4), mark)) << m_bridge->Log();
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "relay/4/state"), "OFF"));
    EXPECT_TRUE(m_probe->WaitFor(Topic(1, "availability"), "offline"));
    EXPECT_NE(m_bridge->Log().find("ending the pulses under way before stopping (1)"),
              std::string::npos)
        << m_bridge->Log();
}

TEST_F(BridgeTest, KilledBridgeLeavesItsLastWill) {
    Start({1});
    // SIGKILL cannot be caught, so the bridge has no chance to publish anything. The offline
    // status comes from the broker, which sends the client's last will when the connection ends
    // without a proper disconnect.
    kill(m_bridge->Pid(), SIGKILL);
    EXPECT_TRUE(m_probe->WaitFor("tervolt/bus1/status", "offline", std::chrono::seconds(60)));
}

// The simulated board program, ended and started again.
TEST(BridgeBoardProgram, BoardEndedAndStartedAgain) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // The board program runs as a process of its own and is pointed at the test's folder through
    // its environment, so its COM5 link is made there and not in the user's configuration.
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir.Path() + "/cfg"}};
    auto startBoard = [&](Child& board) {
        ASSERT_TRUE(board.Start({TERVOLT_BOARD, "--com", "5", "--address", "3"}, env,
                                dir.Path() + "/board.log", true));
        // Waits for the program's first line of output before going on, so the bridge is not
        // started, or the board awaited, ahead of a board that is still coming up.
        ASSERT_TRUE(board.ReadLine(std::chrono::seconds(10)).has_value());
    };
    auto board = std::make_unique<Child>();
    startBoard(*board);
    BridgeRun bridge(
        dir,
        "[serial]\nport = COM5\naddresses = 3\nbus = line5\n[mqtt]\nhost = 127.0.0.1\nport = " +
            std::to_string(broker.Port()) + "\n");
    ASSERT_TRUE(bridge.Start());
    Probe probe(broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/line5/3/availability", "online")) << bridge.Log();
    // Switches a relay on before the board is ended, so that its state differs from that of a
    // freshly started board.
    probe.Publish("tervolt/line5/3/relay/12/set", "ON");
    ASSERT_TRUE(probe.WaitFor("tervolt/line5/3/relay/12/state", "ON"));
    board->Stop();
    ASSERT_TRUE(probe.WaitFor("tervolt/line5/3/availability", "offline")) << bridge.Log();
    // A new board process starts with its relays released: the state follows its replies.
    board = std::make_unique<Child>();
    startBoard(*board);
    ASSERT_TRUE(probe.WaitFor("tervolt/line5/3/availability", "online")) << bridge.Log();
    EXPECT_TRUE(probe.WaitFor("tervolt/line5/3/relay/12/state", "OFF"));
}

}  // namespace
