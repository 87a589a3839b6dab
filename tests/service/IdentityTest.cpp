// What the bridge leaves on the broker for Home Assistant to keep: one holder per bus, no
// boards that are no longer served, no false "offline" at start; and what a flood of
// announcements or commands does to it.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "service/Config.h"
#include "tests/service/MqttFixture.h"

namespace {

// Given to the bridge as its client_id and also claimed by some of the made-up holders, so that a
// case can match the bridge's own id or differ from it on purpose.
constexpr const char* kClientId = "tervolt-test-bridge";

// Linux draws this id anew at each boot, so a pid noted under another boot id says nothing about
// the processes running now. getline drops the newline, which lets the id go into a user property
// as it is; if the file cannot be opened the result is empty.
std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// A retained message with MQTT 5 user properties, as a bridge leaves its status.
bool PublishRetained(int port, const std::string& topic, const std::string& payload,
                     const std::vector<std::pair<std::string, std::string>>& properties) {
    // User properties exist only from MQTT 5 on, hence -V mqttv5. With -q 1 mosquitto_pub waits
    // for the broker's acknowledgement, so the message is in place when this returns. The shell
    // sees topic, payload and properties in single quotes: spaces pass, but none of them may
    // contain a single quote.
    std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                          " -V mqttv5 -q 1 -r -t '" + topic + "' -m '" + payload + "'";
    // An empty list adds no option and leaves a status that does not say who wrote it, which one
    // of the cases below needs.
    for (const auto& [name, value] : properties) {
        command += " -D publish user-property '" + name + "' '" + value + "'";
    }
    // The shell also reports a missing mosquitto_pub as a nonzero status, so that gives false just
    // like a failed publish.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Broker and board are up before each test, but the bridge is not: a test starts it itself, after
// it has put on the broker what the bridge should find there.
class BridgeIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start());
        ASSERT_TRUE(m_board.Plug());
    }
    // `extra` lands inside the [mqtt] section, so it can carry a key such as client_id. It has to
    // end with a newline, or the [log] header would run on from its last line. COM9 is the port on
    // which m_board is plugged.
    std::string Config(const std::string& addresses, const std::string& extra = "") const {
        return "[serial]\nport = COM9\naddresses = " + addresses +
               "\nbus = bus1\n[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(m_broker.Port()) +
               "\n" + extra + "[log]\nlevel = debug\n";
    }
    // Every retained message under `filter`, as a client that comes now sees them.
    std::map<std::string, std::string> Retained(const std::string& filter) {
        // Subscribes to everything rather than to `filter`, because the marker has to come back
        // whatever filter the caller asked for.
        Probe late(m_broker.Port(), "#");
        // The broker sends what it keeps when it handles the subscription, so a message that
        // comes back after it shows that all of it is in.
        late.Publish("test/marker", "end");
        WaitUntil([&] { return late.Last("test/marker").has_value(); });
        std::map<std::string, std::string> kept;
        for (const auto& m : late.Messages()) {
            bool matches = false;
            mosquitto_topic_matches_sub(filter.c_str(), m.topic.c_str(), &matches);
            // A broker sets the retain flag on what it sends from its store for a new
            // subscription. The marker and live traffic arrive without it, so they stay out of the
            // result.
            if (m.retain && matches) kept[m.topic] = m.payload;
        }
        return kept;
    }

    // The broker and the board are built from this directory, so it is declared first: it is then
    // made before them and removed after them.
    TempDir m_dir;
    Broker m_broker{m_dir};
    PtyBoard m_board{m_dir.Path() + "/cfg/tervolt/ports", 9, {1}};
};

TEST_F(BridgeIdentity, ASecondBridgeOnTheSameBusSaysWhoHoldsItAndStops) {
    // Another client id, or the same one (the same file started twice): the second never
    // connects under the holder's id, so the holder is not knocked off, and Home Assistant
    // sees no flap; its announce file stays.
    const std::string run = m_dir.Path() + "/run";
    // Made before the first bridge starts, which writes bus1.announce here. The variable stays set
    // while the second one runs, so a second bridge that announced itself would show up as a
    // change in that same file.
    std::filesystem::create_directories(run);
    ::setenv("RUNTIME_DIRECTORY", run.c_str(), 1);
    // Each round starts a holder of its own and stops it at the end, so the next round finds the
    // bus free again.
    for (const std::string secondId : {"elsewhere", kClientId}) {
        SCOPED_TRACE(secondId);
        BridgeRun first(m_dir, Config("1", "client_id = " + std::string(kClientId) + "\n"));
        ASSERT_TRUE(first.Start());
        Probe probe(m_broker.Port());
        ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << first.Log();
        ASSERT_TRUE(first.WaitForLog("announced in")) << first.Log();
        std::ifstream before(run + "/bus1.announce");
        // Kept whole to be compared with the file after the second bridge has stopped; the pid in
        // it shows that the first bridge wrote it.
        const std::string announced((std::istreambuf_iterator<char>(before)), {});
        ASSERT_NE(announced.find("pid=" + std::to_string(first.Pid())), std::string::npos);

        TempDir other;
        // It has its own directory and another COM port, and shares the broker and the bus name
        // with the first. The refusal therefore has to come from what the broker holds, not from a
        // serial port already in use.
        BridgeRun second(other,
                         "[serial]\nport = COM8\naddresses = 1\nbus = bus1\n[mqtt]\nhost = "
                         "127.0.0.1\nport = " +
                             std::to_string(m_broker.Port()) + "\nclient_id = " + secondId +
                             "\n[log]\nlevel = debug\n");
        // Drops what the first bridge sent while starting, so the loop below judges only messages
        // from here on.
        probe.Clear();
        ASSERT_TRUE(second.Start());
        EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 2) << second.Log();
        EXPECT_NE(second.Log().find("the bus bus1 is already served on this broker: client " +
                                    std::string(kClientId) + " on host " + ThisHostName()),
                  std::string::npos)
            << second.Log();
        // It left the first bridge's topics alone: no will, no goodbye, no discovery cleared.
        for (const auto& m : probe.Messages()) {
            EXPECT_NE(m.payload, "offline") << m.topic;
            // An empty retained payload is how MQTT deletes a retained message, so one here would
            // mean that a topic was cleared.
            EXPECT_FALSE(m.payload.empty()) << m.topic;
        }
        // A broker disconnects a client when another connects under the same id. In the round with
        // kClientId this line would show that the second bridge had done so.
        EXPECT_EQ(first.Log().find("lost the broker"), std::string::npos) << first.Log();
        std::ifstream after(run + "/bus1.announce");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), announced);
        probe.Publish("tervolt/bus1/1/relay/4/set", "ON");
        EXPECT_TRUE(probe.WaitFor("tervolt/bus1/1/relay/4/state", "ON")) << first.Log();
        // The board outlives the round, so relay 4 goes back to OFF and the next round's ON is a
        // real change again.
        probe.Publish("tervolt/bus1/1/relay/4/set", "OFF");
        EXPECT_TRUE(probe.WaitFor("tervolt/bus1/1/relay/4/state", "OFF")) << first.Log();
        EXPECT_EQ(first.Terminate(), 0);
    }
    ::unsetenv("RUNTIME_DIRECTORY");
}

TEST_F(BridgeIdentity, ARetainedOnlineIsTakenOverOnlyWhenItsHolderIsGone) {
    Child gone;  // a process that has ended: its pid holds nothing
    ASSERT_TRUE(gone.Start({"/bin/true"}, {}, "/dev/null"));
    const std::string gonePid = std::to_string(gone.Pid());
    ASSERT_TRUE(gone.Wait(std::chrono::seconds(10)));
    using Properties = std::vector<std::pair<std::string, std::string>>;
    // `what` names the round in a failure, `holder` becomes the user properties of the retained
    // "online", and `takenOver` tells whether the bridge should start in spite of it.
    struct Case {
        const char* what;
        Properties holder;
        bool takenOver;
    };
    const std::string host = ThisHostName();
    // A takeover needs the same client id and the same host, plus proof that the run is over. Pid
    // 1 exists on every running Linux system, yet with another boot id it counts as gone; with the
    // current boot id the pid itself must have ended, as gonePid has. The first three cases lack
    // one of these, so the bridge has to give way.
    const Case cases[] = {
        {"a holder that does not say who it is", {}, false},
        {"another client id",
         {{"tervolt-client-id", "plant-2"}, {"tervolt-host", "plc2"}, {"tervolt-pid", "1"}},
         false},
        {"our client id on another machine",
         {{"tervolt-client-id", kClientId},
          {"tervolt-host", "plc2"},
          {"tervolt-boot-id", BootId()}},
         false},
        {"our own run before this machine restarted",
         {{"tervolt-client-id", kClientId},
          {"tervolt-host", host},
          {"tervolt-boot-id", "an-earlier-boot"},
          {"tervolt-pid", "1"}},
         true},
        {"our own run that was killed",
         {{"tervolt-client-id", kClientId},
          {"tervolt-host", host},
          {"tervolt-boot-id", BootId()},
          {"tervolt-pid", gonePid}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the status that the round before left on the same topic, so the order of the
        // cases does not matter.
        ASSERT_TRUE(PublishRetained(m_broker.Port(), "tervolt/bus1/status", "online", c.holder));
        TempDir own;
        BridgeRun bridge(own, Config("1", "client_id = " + std::string(kClientId) + "\n"));
        ASSERT_TRUE(bridge.Start());
        if (c.takenOver) {
            EXPECT_TRUE(
                bridge.WaitForLog("said online from an earlier run of this service; taking "
                                  "it over"))
                << bridge.Log();
            // Stopping only after this point makes the "offline" checked below the goodbye of a
            // bridge that had really taken the bus.
            ASSERT_TRUE(bridge.WaitForLog("subscribing to its commands")) << bridge.Log();
            EXPECT_EQ(bridge.Terminate(), 0);
            // A topic that is not retained would read as an empty string here, so this also fails
            // if the status is missing altogether.
            EXPECT_EQ(Retained("tervolt/bus1/status")["tervolt/bus1/status"], "offline");
        } else {
            EXPECT_EQ(bridge.WaitExit(std::chrono::seconds(10)), 2) << bridge.Log();
            EXPECT_NE(bridge.Log().find("is already served on this broker"), std::string::npos)
                << bridge.Log();
            // The log must hand the operator the command that frees the bus: -r -n sends an empty
            // retained message, which deletes the status.
            EXPECT_NE(bridge.Log().find("mosquitto_pub -r -n -t tervolt/bus1/status"),
                      std::string::npos)
                << bridge.Log();
            // The refused bridge must leave the holder's status as it found it.
            EXPECT_EQ(Retained("tervolt/bus1/status")["tervolt/bus1/status"], "online");
        }
    }
}

TEST_F(BridgeIdentity, BoardsNoLongerServedAreClearedFromTheBroker) {
    // Used only to publish; the filter keeps the other topics away from it.
    Probe setup(m_broker.Port(), "none");
    // Left by an earlier configuration with boards 1, 7 and 8, and by another bus.
    const std::map<std::string, std::string> before = {
        {"tervolt/bus1/1/availability", "offline"},
        {"tervolt/bus1/7/availability", "online"},
        {"tervolt/bus1/7/state", "{\"bitmap\": 4}"},
        {"tervolt/bus1/7/relay/3/state", "ON"},
        {"homeassistant/device/tervolt_bus1_7/config", "{}"},
        {"homeassistant/device/tervolt_bus1_8/config", "{}"},
        {"homeassistant/device/tervolt_bus2_7/config", "{}"},
        {"tervolt/bus2/7/availability", "online"},
    };
    for (const auto& [topic, payload] : before) setup.Publish(topic, payload, true);
    // All eight messages have to be retained before the bridge starts, or its look at the broker
    // could miss some.
    ASSERT_TRUE(WaitUntil([&] { return Retained("#").size() == before.size(); }));

    BridgeRun bridge(m_dir, Config("1"));
    ASSERT_TRUE(bridge.Start());
    ASSERT_TRUE(bridge.WaitForLog("board 7 is not configured any more")) << bridge.Log();
    // Board 8 has left nothing but its discovery topic, so this shows that boards are found there
    // as well as under tervolt/bus1.
    ASSERT_TRUE(bridge.WaitForLog("board 8 is not configured any more")) << bridge.Log();
    Probe probe(m_broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online"));
    std::map<std::string, std::string> kept;
    // The log line may come before the broker has handled the deletions, so this polls. `kept`
    // holds the last snapshot, which the checks below read.
    ASSERT_TRUE(WaitUntil([&] {
        kept = Retained("#");
        return !kept.count("tervolt/bus1/7/relay/3/state");
    })) << bridge.Log();
    for (const char* gone : {"tervolt/bus1/7/availability", "tervolt/bus1/7/state",
                             "homeassistant/device/tervolt_bus1_7/config",
                             "homeassistant/device/tervolt_bus1_8/config"}) {
        EXPECT_FALSE(kept.count(gone)) << gone;
    }
    // Another bus is not ours to clear; our served board is back with its discovery.
    EXPECT_EQ(kept["homeassistant/device/tervolt_bus2_7/config"], "{}");
    EXPECT_EQ(kept["tervolt/bus2/7/availability"], "online");
    EXPECT_TRUE(kept.count("homeassistant/device/tervolt_bus1_1/config"));
    EXPECT_EQ(kept["tervolt/bus1/1/relay/3/state"], "OFF");
    EXPECT_EQ(bridge.Terminate(), 0);
}

TEST(BridgeOnASmallBroker, ABrokerWithASmallPacketLimitStillGetsTheHolderCheckAndTheCleanup) {
    // The look at what is retained asks for some 260 filters: in one packet, more than such a
    // broker takes, and the bridge would serve without its checks.
    TempDir dir;
    // 1500 bytes spread over 260 filters is less than 6 bytes each, and in a SUBSCRIBE packet each
    // filter costs 3 bytes (length and options) before its text.
    Broker broker(dir, false, "max_packet_size 1500\n");
    ASSERT_TRUE(broker.Start());
    PtyBoard board(dir.Path() + "/cfg/tervolt/ports", 9, {1});
    ASSERT_TRUE(board.Plug());
    Probe setup(broker.Port(), "none");
    setup.Publish("tervolt/bus1/7/availability", "online", true);
    // With discovery off, board 7 has to be found by its availability topic alone.
    BridgeRun bridge(dir,
                     "[serial]\nport = COM9\naddresses = 1\nbus = bus1\n[mqtt]\nhost = "
                     "127.0.0.1\nport = " +
                         std::to_string(broker.Port()) +
                         "\n[homeassistant]\ndiscovery = off\n[log]\nlevel = debug\n");
    ASSERT_TRUE(bridge.Start());
    EXPECT_TRUE(bridge.WaitForLog("board 7 is not configured any more")) << bridge.Log();
    Probe probe(broker.Port());
    EXPECT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << bridge.Log();
    EXPECT_EQ(bridge.Log().find("cannot subscribe"), std::string::npos) << bridge.Log();
    EXPECT_EQ(bridge.Terminate(), 0);
}

// The probe subscribes before the bridge starts, so it sees the first availability message.
// Comparing the whole list fails on an "offline" before the "online" as well as on a repeated one.
TEST_F(BridgeIdentity, AStartPublishesNoFalseOffline) {
    Probe probe(m_broker.Port(), "tervolt/#");
    BridgeRun bridge(m_dir, Config("1"));
    ASSERT_TRUE(bridge.Start());
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << bridge.Log();
    std::vector<std::string> seen;
    for (const auto& m : probe.Messages()) {
        if (m.topic == "tervolt/bus1/1/availability") seen.push_back(m.payload);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"online"});
    EXPECT_EQ(bridge.Terminate(), 0);
}

TEST_F(BridgeIdentity, AFloodOfHomeAssistantAnnouncementsIsCoalescedInBoundedMemory) {
    BridgeRun bridge(m_dir, Config("1"));
    ASSERT_TRUE(bridge.Start());
    Probe probe(m_broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << bridge.Log();
    const std::string config = "homeassistant/device/tervolt_bus1_1/config";
    ASSERT_TRUE(WaitUntil([&] { return probe.Last(config).has_value(); }));
    // Counts every discovery message so far, the one from the start included, which is why the
    // checks work with differences from `before`.
    auto configs = [&] {
        int n = 0;
        for (const auto& m : probe.Messages()) n += m.topic == config;
        return n;
    };
    const int before = configs();
    for (int i = 0; i < 400; ++i) probe.Publish("homeassistant/status", "online");
    // Messages are handled in arrival order: once this one is logged, all 400 were seen.
    probe.Publish("tervolt/bus1/1/relay/99/set", "ON");
    ASSERT_TRUE(bridge.WaitForLog("ignored tervolt/bus1/1/relay/99/set")) << bridge.Log();
    // The first announcement is answered at once, those that came meanwhile together after it.
    ASSERT_TRUE(WaitUntil([&] { return configs() >= before + 1; })) << bridge.Log();
    // The condition is never true, so this is a plain pause of 2.5 seconds in which late
    // republishes can arrive.
    WaitUntil([] { return false; }, std::chrono::milliseconds(2500));
    const int settled = configs();
    EXPECT_LE(settled - before, 5) << "republishes for 400 announcements";
    WaitUntil([] { return false; }, std::chrono::milliseconds(1500));
    // A further 1.5 seconds must leave the count where it was, or the bridge would still be
    // working through a backlog.
    EXPECT_EQ(configs(), settled) << "no republish without an announcement";
    EXPECT_EQ(probe.Last("tervolt/bus1/1/relay/1/state"), "OFF");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers add much memory of their own, so the peak is held to its limit of 10 MiB only in
    // a build without them.
    const long peak = bridge.PeakRssKib();
    ASSERT_GT(peak, 0);
    EXPECT_LE(peak, 10 * 1024) << "peak RSS " << peak << " KiB";
    std::printf("400 announcements: %d republishes, bridge peak RSS %ld KiB\n", settled - before,
                peak);
#endif
    EXPECT_EQ(bridge.Terminate(), 0);
}

TEST_F(BridgeIdentity, DroppedCommandsAreCountedAndToldAtStop) {
    BridgeRun bridge(m_dir, Config("1"));
    ASSERT_TRUE(bridge.Start());
    Probe probe(m_broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << bridge.Log();
    m_board.SetSilent(true);  // every command then takes its retries: the queue fills
    for (int i = 0; i < 400; ++i) probe.Publish("tervolt/bus1/1/relay/2/set", "ON");
    // Messages are handled in arrival order: once this one is logged, all 400 were seen.
    probe.Publish("tervolt/bus1/1/relay/99/set", "ON");
    ASSERT_TRUE(bridge.WaitForLog("ignored tervolt/bus1/1/relay/99/set")) << bridge.Log();
    // The queue takes 64 commands from mqtt, so with a silent board most of the 400 are refused.
    EXPECT_NE(bridge.Log().find("refused board 1 relay 2 ON from mqtt: 64 commands of mqtt wait"),
              std::string::npos);
    EXPECT_EQ(bridge.Terminate(), 0);
    // Read after the bridge has ended, because the summary is written at the stop.
    const std::string log = bridge.Log();
    const auto summary = log.find(" more refused commands were not logged one by one");
    ASSERT_NE(summary, std::string::npos) << log;
    // `summary` is the space after the number. The search backwards from just before it finds the
    // space in front of the number, and stol stops at the first character that is not a digit:
    // "and 300 more refused" gives 300.
    const long more = std::stol(log.substr(log.rfind(' ', summary - 1) + 1));
    // Far below the some 330 refusals to expect, since a few are logged singly and some commands
    // may leave the queue meanwhile.
    EXPECT_GE(more, 100) << log;
    EXPECT_EQ(log.find("ignored messages"), std::string::npos) << log;
}

TEST_F(BridgeIdentity, ClearingARetainedCommandIsNotWarnedAbout) {
    BridgeRun bridge(m_dir, Config("1"));
    ASSERT_TRUE(bridge.Start());
    Probe probe(m_broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/availability", "online")) << bridge.Log();
    // The broker would hand a retained command to the bridge again at every later subscription,
    // long after it was meant; it must be ignored, and relay 6 stays OFF.
    probe.Publish("tervolt/bus1/1/relay/6/set", "ON", true);
    ASSERT_TRUE(bridge.WaitForLog("ignored a retained command")) << bridge.Log();
    // The empty payload deletes the command on the broker but still reaches the subscribers, so
    // the bridge sees it too and must stay quiet about it.
    probe.Publish("tervolt/bus1/1/relay/6/set", "", true);
    // Commands are handled in arrival order: once this one is done the clearing was seen.
    probe.Publish("tervolt/bus1/1/relay/7/set", "ON");
    ASSERT_TRUE(probe.WaitFor("tervolt/bus1/1/relay/7/state", "ON"));
    const std::string log = bridge.Log();
    // First and last occurrence are the same only if the warning stands in the log once; the wait
    // above has made sure that it is there at all.
    EXPECT_EQ(log.find("ignored a retained command"), log.rfind("ignored a retained command"))
        << log;
    EXPECT_EQ(probe.Last("tervolt/bus1/1/relay/6/state"), "OFF");
    EXPECT_EQ(bridge.Terminate(), 0);
}

}  // namespace
