// The commands over a fake line with a fake clock, a board (the simulated board's own
// answering logic) behind it: what goes on the wire, what is printed, the exit status.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ctl/Controller.h"
#include "tests/link/FakeBusLine.h"
#include "tools/board/RelayBus.h"

using namespace std::chrono_literals;
using Bytes = FakeBusLine::Bytes;
using json = nlohmann::json;

namespace {

// Each line of JSON output, parsed.
std::vector<json> JsonLines(const std::string& text) {
    // json::parse() throws on text that is not one complete document, so a broken output line
    // fails the test by itself.
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    return lines;
}

// The json type keeps its keys sorted, so this tells which keys exist but not the order in which
// they were printed.
std::vector<std::string> Keys(const json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every record of a board has these keys (sorted here), whatever printed it.
const std::vector<std::string> kBoardKeys = {"address", "bitmap", "channels",
                                             "link",    "names",  "on"};

constexpr auto kReplyAfter = 17ms;  // request and reply at 9600 baud

// Joins a controller to a simulated bus through a fake line and keeps a log of the requests and
// the times at which they went out. The line's callback uses members declared after it, so it must
// not run before the fixture is complete. Controllers made in one test share the line, the bus and
// both output streams; tests that look at one step alone clear the logs first.
class ControllerTest : public ::testing::Test {
protected:
    // A board at address 1 answering every request 17 ms after it went out; `stuck` channels
    // never pull in.
    FakeBusLine line{[this](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        // Logged before the silence check, so attempts that get no answer are counted too.
        sent.push_back(request);
        sentAt.push_back(line.Now());
        if (silent) return out;
        Bytes reply = bus.Feed(request.data(), request.size());
        // Limits the change to replies that carry a relay bitmap. An address reply has 0x40 in
        // this place and passes through untouched.
        if (stuck && reply.size() == 8 && reply[2] < 0x30) {
            // The relay does not follow: the board reports the channel released.
            RelayFrame f;
            std::copy(reply.begin(), reply.end(), f.begin());
            // Only the report is altered; the simulated board itself still holds the channel as
            // switched on.
            const RelayBitmap b = ReadRelayBitmap(f) & ~stuck;
            // The bitmap travels with its highest byte first: 0x80000001 becomes 80 00 00 01.
            f[3] = b >> 24, f[4] = b >> 16, f[5] = b >> 8, f[6] = b;
            // Must follow the change of the data bytes, or the reply would carry a stale checksum
            // and be taken for a damaged one instead of a board that disobeys.
            f[7] = FrameChecksum(f);
            reply.assign(f.begin(), f.end());
        }
        if (!reply.empty()) out.push_back({kReplyAfter, reply});
        return out;
    }};

    Controller Make(OutputFormat format = OutputFormat::Text,
                    std::chrono::nanoseconds gap = kQuietGap) {
        ControllerSettings s;
        s.address = 1;
        s.quietGap = gap;
        // Wait 200 ms for a reply and retry twice, which makes three attempts in all.
        s.timing = {200ms, 2};
        s.format = format;
        // 33 entries so that the channel number is the index; entry 0 is not used.
        s.captions.assign(33, "");
        s.captions[3] = "水泵";
        return Controller(line, s, out, err);
    }
    std::vector<std::uint8_t> Commands() const {
        std::vector<std::uint8_t> c;
        for (const RelayFrame& f : sent) c.push_back(f[kFrameCommand]);
        return c;
    }

    // Three boards on one bus. Bitmap(0) in the tests is the first of them, the board at address 1
    // that the controller talks to.
    RelayBus bus{{1, 4, 9}};
    RelayBitmap stuck = 0;
    bool silent = false;
    std::vector<RelayFrame> sent;
    std::vector<BusClock::time_point> sentAt;
    std::ostringstream out, err;
};

// `all` says that the whole board was meant. It is kept apart from the mask because it selects
// another command, one that sets every relay at once.
ChannelChoice Channels(RelayBitmap mask, bool all = false) { return {mask, all}; }

TEST_F(ControllerTest, StatusInEachFormat) {
    Controller c = Make();
    RelayFrame setup;
    FillRequest(setup, 1, CMD_SET_ALL, 0x80, 0, 0, 0x05);
    // Goes straight to the bus and not over the line, so the board has a state to report while the
    // request log stays empty.
    bus.Feed(setup.data(), 8);

    EXPECT_EQ(c.Status(), kExitOk);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), "address 1: on 1,3,32 (0x80000005)");
    EXPECT_NE(text.find("\nCH3   on  水泵\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCH2   off\n"), std::string::npos) << text;
    // One summary line and one line for each of the 32 channels.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);

    out.str("");
    Controller env = Make(OutputFormat::Env);
    EXPECT_EQ(env.Status(), kExitOk);
    // Three lines of six characters and the start of the fourth make the 20 compared here.
    EXPECT_EQ(out.str().substr(0, 20), "CH1=1\nCH2=0\nCH3=1\nCH");
    EXPECT_NE(out.str().find("CH32=1\n"), std::string::npos);

    out.str("");
    Controller inJson = Make(OutputFormat::Json);
    EXPECT_EQ(inJson.Status(), kExitOk);
    // Compared as raw text because parsing would lose the order of the keys. rfind() with position
    // 0 tests for a prefix. The number 2147483653 is 0x80000005, bits 31, 2 and 0.
    EXPECT_EQ(
        out.str().rfind("{\"address\":1,\"link\":\"ok\",\"bitmap\":2147483653,\"on\":[1,3,32],", 0),
        0u)
        << out.str();
    const std::vector<json> records = JsonLines(out.str());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Keys(records[0]), kBoardKeys);
    EXPECT_EQ(records[0]["channels"].size(), 32u);
    // The JSON arrays start at 0, so element 2 is channel 3.
    EXPECT_EQ(records[0]["channels"][2], 1);
    EXPECT_EQ(records[0]["channels"][3], 0);
    EXPECT_EQ(records[0]["names"].size(), 32u);
    EXPECT_EQ(records[0]["names"][2], "水泵");
    EXPECT_EQ(records[0]["names"][0], "") << "names are there also where a channel has none";
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST_F(ControllerTest, ToggleIsConfirmedChannelByChannel) {
    Controller c = Make();
    ASSERT_EQ(c.Switch(SwitchKind::On, Channels(0b100)), kExitOk);  // channel 3
    // Forgets the command that prepared channel 3, leaving just the frames of the toggle to be
    // counted.
    sent.clear();
    EXPECT_EQ(c.Switch(SwitchKind::Toggle, Channels(0b110)), kExitOk);  // 2 and 3
    // A read, then channel 2 on and channel 3 off: channels not named are left alone.
    EXPECT_EQ(Commands(),
              (std::vector<std::uint8_t>{CMD_QUERY_STATUS, CMD_CHANNEL_ON, CMD_CHANNEL_OFF}));
    EXPECT_EQ(sent[1][kFrameD4], 2);
    EXPECT_EQ(sent[2][kFrameD4], 3);
    // From 0b100, toggling bits 1 and 2 gives 0b010.
    EXPECT_EQ(bus.Bitmap(0), 0b010u);
    // The first line comes from the preparing switch. The toggle adds a single line with the final
    // state, not one for each channel.
    EXPECT_EQ(out.str(), "address 1: on 3 (0x00000004)\naddress 1: on 2 (0x00000002)\n");
}

TEST_F(ControllerTest, AllUsesOneSetCommand) {
    Controller c = Make();
    EXPECT_EQ(c.Switch(SwitchKind::On, Channels(kAllChannels, true)), kExitOk);
    // Toggling the whole board still needs a read, since the set command carries the new state:
    // the complement of 0xFFFFFFFF, so all relays are released.
    EXPECT_EQ(c.Switch(SwitchKind::Toggle, Channels(kAllChannels, true)), kExitOk);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_SET_ALL, CMD_QUERY_STATUS, CMD_SET_ALL}));
    EXPECT_EQ(bus.Bitmap(0), 0u);
    EXPECT_EQ(c.Set(0x0000FFFF), kExitOk);
    EXPECT_EQ(bus.Bitmap(0), 0xFFFFu);
}

TEST_F(ControllerTest, ABoardThatReportsAnotherStateFailsAfterItsRetries) {
    // The board will answer in good form but report channel 5 as released, which is a different
    // failure from silence.
    stuck = 1u << 4;  // channel 5
    Controller c = Make();
    EXPECT_EQ(c.Switch(SwitchKind::On, Channels(0b10001)), kExitMismatch);  // 1 and 5
    // Channel 1 confirmed at once, channel 5 asked three times.
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_CHANNEL_ON, CMD_CHANNEL_ON, CMD_CHANNEL_ON,
                                                     CMD_CHANNEL_ON}));
    EXPECT_EQ(err.str(),
              "tervoltctl: on 1,5: not confirmed after 3 attempts; the board reports on 1 "
              "(0x00000001)\n");
    // An unconfirmed switch prints no state on standard output, so a script cannot take it for a
    // result.
    EXPECT_TRUE(out.str().empty());
}

TEST_F(ControllerTest, SilentBoard) {
    silent = true;
    Controller c = Make();
    EXPECT_EQ(c.Status(), kExitSilent);
    // One request and two retries, the same count that the message below names.
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(
        err.str(),
        "tervoltctl: status: no reply from the board at address 1 (3 attempts, 200 ms each)\n");
    // The exit status has to keep three answers apart: on, off and not known.
    EXPECT_EQ(c.IsOn(1), kExitSilent) << "silence is not \"released\"";

    // In a sequence file the failure names the step's line.
    err.str("");
    std::vector<SequenceStep> steps;
    std::string error;
    ASSERT_TRUE(ParseSequence("# check\nexpect 1 on\n", nullptr, steps, error));
    EXPECT_EQ(c.Run(steps, "rig.seq"), kExitSilent);
    EXPECT_EQ(err.str(),
              "tervoltctl: rig.seq:2: expect 1 on: no reply from the board at address 1 (3 "
              "attempts, 200 ms each)\n");
}

TEST_F(ControllerTest, IsOn) {
    Controller c = Make(OutputFormat::Env);
    ASSERT_EQ(c.Switch(SwitchKind::On, Channels(1u << 31)), kExitOk);
    // Drops the line printed by the switch so that only the answers of IsOn() remain.
    out.str("");
    // The exit status is the answer, so a released channel gives the mismatch status. The state is
    // printed in both cases.
    EXPECT_EQ(c.IsOn(32), kExitOk);
    EXPECT_EQ(c.IsOn(31), kExitMismatch);
    EXPECT_EQ(out.str(), "CH32=1\nCH31=0\n");
}

TEST_F(ControllerTest, TheQuietGapIsTheOneAsked) {
    // Zero and twice the default: neither can pass by accident if the setting were ignored.
    for (const std::chrono::nanoseconds gap : {std::chrono::nanoseconds(0), kQuietGap * 2}) {
        Controller c = Make(OutputFormat::Text, gap);
        // Both rounds use the same fixture, so the log of the first would spoil the indexes of the
        // second.
        sent.clear(), sentAt.clear();
        ASSERT_EQ(c.Switch(SwitchKind::On, Channels(0b11)), kExitOk);
        ASSERT_EQ(sentAt.size(), 2u);
        // The gap counts from the end of the reply, not from the request. With a gap of 0 the
        // second request leaves 17 ms after the first.
        EXPECT_EQ(sentAt[1] - sentAt[0], kReplyAfter + gap);
    }
}

TEST_F(ControllerTest, PulseHoldsEachRelayForItsWidth) {
    Controller c = Make();
    // Both relays are timed side by side. Channel 1 is confirmed at 17 ms and released at 517 ms;
    // channel 3 starts 17 ms and a quiet gap later and is released by the same amount later.
    // Waiting out one pulse before starting the next would take twice as long.
    EXPECT_EQ(c.Pulse(Channels(0b101), 500ms, false), kExitOk);  // channels 1 and 3
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_CHANNEL_ON, CMD_CHANNEL_ON,
                                                     CMD_CHANNEL_OFF, CMD_CHANNEL_OFF}));
    // Each closing edge `width` after the board confirmed its opening edge; the frames a quiet
    // gap after the reply before them.
    EXPECT_EQ(sentAt[1] - sentAt[0], kReplyAfter + kQuietGap);
    EXPECT_EQ(sentAt[2] - (sentAt[0] + kReplyAfter), 500ms);
    EXPECT_EQ(sentAt[3] - (sentAt[1] + kReplyAfter), 500ms);
    EXPECT_EQ(bus.Bitmap(0), 0u);

    sent.clear(), sentAt.clear();
    // With the last argument true the pulse is inverted: it releases first, then pulls in, and so
    // leaves the relay on.
    EXPECT_EQ(c.Pulse(Channels(0b1), 40ms, true), kExitOk);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_CHANNEL_OFF, CMD_CHANNEL_ON}));
    EXPECT_EQ(sentAt[1] - (sentAt[0] + kReplyAfter), 40ms);
    EXPECT_EQ(bus.Bitmap(0), 1u);

    // A pulse sets both edges; it does not put back what it found: channel 1 was pulled in.
    sent.clear(), sentAt.clear();
    EXPECT_EQ(c.Pulse(Channels(0b1), 40ms, false), kExitOk);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_CHANNEL_ON, CMD_CHANNEL_OFF}));
    EXPECT_EQ(bus.Bitmap(0), 0u);
}

// An interrupt must not leave a relay pulled in. The closing edge is sent early instead of being
// dropped, and the command still ends with the interrupted status.
TEST_F(ControllerTest, InterruptedPulseStillReleases) {
    Controller c = Make();
    int resets = 0;
    // The controller calls this before it sends the closing edge. Clearing the trigger stands for
    // taking back the interrupt request, so that the exchange for that edge can run to its end.
    c.SetInterruptReset([&] {
        ++resets;
        line.interruptAtWait = 0;
    });
    // The first edge's reply is received (1st wait), the wait for the second edge is cut.
    line.interruptAtWait = 2;
    EXPECT_EQ(c.Pulse(Channels(1u << 6), 10min, false), kExitInterrupted);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CMD_CHANNEL_ON, CMD_CHANNEL_OFF}));
    EXPECT_EQ(bus.Bitmap(0), 0u);
    // Measured on the fake clock, where waiting out the width would have added ten minutes.
    EXPECT_LT(line.Now() - line.Start(), 1s) << "the width was not waited out";
    EXPECT_EQ(err.str(), "tervoltctl: interrupted\n");
}

TEST_F(ControllerTest, ScanListsBoardsAndFlagsAnAddressTwoBoardsShare) {
    // Boards at 1, 4 and 9 (the bus), and at 6 two that answer at once.
    FakeBusLine scanLine([this](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        // The bytes of two replies alternate. Neither run of eight that starts with 0x22 adds up
        // to its last byte, so there is traffic but no frame to be read from it.
        if (request[kFrameAddress] == 6)
            out.push_back(
                {kReplyAfter,
                 {0x22, 0x22, 0x06, 0x06, 0x10, 0x10, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x3A, 0x39}});
        else if (Bytes r = bus.Feed(request.data(), 8); !r.empty())
            out.push_back({kReplyAfter, r});
        return out;
    });
    ControllerSettings s;
    s.timing = {50ms, 2};
    // A scan meets many boards, so names are looked up by address and not taken from one fixed
    // list. Entry 1 is channel 1, which appears as names[0] in the JSON.
    s.captionsOf = [](int address) {
        std::vector<std::string> names(33);
        names[1] = "board " + std::to_string(address);
        return names;
    };
    s.format = OutputFormat::Text;
    // Both ends are included: 0 to 10 are eleven addresses. The one with garbled replies is
    // listed, and the scan as a whole still succeeds.
    EXPECT_EQ(Controller(scanLine, s, out, err).Scan(0, 10), kExitOk);
    EXPECT_EQ(out.str(),
              "address 1: on none (0x00000000)\n"
              "address 4: on none (0x00000000)\n"
              "address 6: garbled replies: two or more boards may share this address\n"
              "address 9: on none (0x00000000)\n");
    // A line per board, or one document of them all: the same records.
    s.format = OutputFormat::Json;
    for (bool document : {false, true}) {
        out.str("");
        EXPECT_EQ(Controller(scanLine, s, out, err).Scan(0, 10, document), kExitOk);
        std::vector<json> boards = JsonLines(out.str());
        // As a document the output is one line holding an array. Unwrapping it lets the same
        // checks serve both forms.
        if (document) {
            ASSERT_EQ(boards.size(), 1u);
            boards = boards[0].get<std::vector<json>>();
        }
        ASSERT_EQ(boards.size(), 4u) << out.str();
        for (const json& b : boards) EXPECT_EQ(Keys(b), kBoardKeys) << b;
        EXPECT_EQ(boards[1]["address"], 4);
        EXPECT_EQ(boards[1]["link"], "ok");
        EXPECT_EQ(boards[1]["bitmap"], 0);
        EXPECT_EQ(boards[1]["names"][0], "board 4");
        EXPECT_EQ(boards[2]["address"], 6);
        EXPECT_EQ(boards[2]["link"], "garbled");
        // Null and not 0, since 0 would claim that all relays are released.
        EXPECT_TRUE(boards[2]["bitmap"].is_null());
        EXPECT_TRUE(boards[2]["on"].is_null());
    }
    // 11 addresses thrice, silent ones asked once, the shared one asked 1 + 3 times.
    EXPECT_EQ(scanLine.requests, 3 * (11 + 3));

    // A range in which nobody answers ends with the silent status. It spans eleven addresses but
    // adds ten requests, because one of them is left out.
    ControllerSettings quiet;
    quiet.timing = {50ms, 2};
    Controller c(scanLine, quiet, out, err);
    EXPECT_EQ(c.Scan(240, 250), kExitSilent);
    EXPECT_EQ(scanLine.requests, 3 * (11 + 3) + 10) << "the config address is not polled";
}

TEST_F(ControllerTest, WatchPrintsChangesAndSilence) {
    // Polls 10 ms apart; the board changes state and falls silent in between.
    int polls = 0;
    FakeBusLine watchLine([&](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        ++polls;
        // Polls 1 and 2 report nothing on, 3 and 4 channel 2, and from 5 on channels 1 and 2.
        // Polls 6 to 8 get no answer, and poll 9 finds the state as it was before the silence.
        RelayBitmap state = polls < 3 ? 0 : polls < 5 ? 0b10 : 0b11;
        if (polls >= 6 && polls < 9) return out;  // silent
        RelayFrame f{0x22, request[1], 0x10, 0, 0, 0, static_cast<std::uint8_t>(state), 0};
        f[7] = FrameChecksum(f);
        out.push_back({5ms, Bytes(f.begin(), f.end())});
        return out;
    });
    ControllerSettings s;
    // No retries, so one poll is one request and the counter above can stand for the poll number.
    s.timing = {20ms, 0};
    s.format = OutputFormat::Json;
    Controller c(watchLine, s, out, err);
    watchLine.interruptAtWait = 20;  // a reply and a sleep per poll: during the 10th sleep
    EXPECT_EQ(c.Watch(30ms), kExitOk) << "Ctrl+C ends watch with 0";
    std::vector<std::string> got;
    for (const json& j : JsonLines(out.str())) {
        std::vector<std::string> keys = kBoardKeys;
        // The key has to go in at its sorted place, after "address" and "bitmap"; "time" sorts
        // last and can be appended.
        keys.insert(keys.begin() + 2, "changed");
        keys.push_back("time");
        EXPECT_EQ(Keys(j), keys) << "silent lines have the same shape" << j;
        got.push_back(j["link"].dump() + " " + j["bitmap"].dump() + " " + j["on"].dump() + " " +
                      j["changed"].dump());
    }
    // Ten polls give five lines. A poll that brings nothing new prints nothing, the silence is
    // told once, and the return of the board is told even though no channel changed.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "\"ok\" 0 [] []",
                       "\"ok\" 2 [2] [2]",
                       "\"ok\" 3 [1,2] [1]",
                       "\"silent\" null null []",
                       "\"ok\" 3 [1,2] []",
                   }));
    EXPECT_EQ(polls, 10);
}

// The failing step is on the sixth line of the text. The lines "repeat" and "end" count too,
// although they send nothing themselves.
TEST_F(ControllerTest, RunStopsAtTheFirstFailedExpectAndNamesTheLine) {
    std::vector<SequenceStep> steps;
    std::string error;
    ASSERT_TRUE(
        ParseSequence("on 1-4\nrepeat 2\n pulse 6 100ms\nend\nexpect 1-4 on\nexpect 5 on\noff 1\n",
                      nullptr, steps, error));
    Controller c = Make();
    EXPECT_EQ(c.Run(steps, "rig.seq"), kExitMismatch);
    EXPECT_EQ(
        err.str(),
        "tervoltctl: rig.seq:6: expect 5 on: failed; the board reports on 1-4 (0x0000000f)\n");
    // The pulses on channel 6 have ended, so channels 1 to 4 are what is left: 0xF.
    EXPECT_EQ(bus.Bitmap(0), 0xFu) << "the step after the failed expect did not run";
    // Four channels switched on, two pulses of two edges, and one read for each of the two expects
    // make ten.
    EXPECT_EQ(Commands().size(), 4u + 2 * 2 + 2);
}

// In JSON each step done or failed has one record; a failed or interrupted one carries the
// reason and the state the board last reported.
TEST_F(ControllerTest, RunRecordsEveryStepInJson) {
    std::vector<SequenceStep> steps;
    std::string error;
    ASSERT_TRUE(ParseSequence("on 2\nwait 1s\nrepeat 2\n  expect 2 on\nend\nexpect 3 on\noff 2\n",
                              nullptr, steps, error));
    Controller failed = Make(OutputFormat::Json);
    EXPECT_EQ(failed.Run(steps, "rig.seq"), kExitMismatch);
    const std::vector<json> records = JsonLines(out.str());
    std::vector<std::string> got;
    for (const json& j : records) {
        // The same keys in good and bad records, with null for an error that did not occur, so a
        // reader needs no special case.
        EXPECT_EQ(Keys(j), (std::vector<std::string>{"bitmap", "error", "file", "line", "ok", "on",
                                                     "step"}));
        got.push_back(j["line"].dump() + " " + j["ok"].dump() + " " + j["bitmap"].dump() + " " +
                      j["error"].dump());
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "1 true 2 null", "2 true 2 null", "4 true 2 null", "4 true 2 null",
                       "6 false 2 \"rig.seq:6: expect 3 on: failed; the board reports on 2 "
                       "(0x00000002)\""}));

    // Ctrl+C in a wait: that step's record says so, and so does the text on standard error.
    out.str(""), err.str("");
    ASSERT_TRUE(ParseSequence("wait 1min\n", nullptr, steps, error));
    line.interruptAtWait = 1;
    // A fresh controller has not heard from the board yet. That is why its record has a null
    // bitmap, although the earlier one had read a state.
    Controller interrupted = Make(OutputFormat::Json);
    EXPECT_EQ(interrupted.Run(steps, "rig.seq"), kExitInterrupted);
    const std::vector<json> last = JsonLines(out.str());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["ok"], false);
    EXPECT_EQ(last[0]["error"], "rig.seq:1: wait 1min: interrupted");
    EXPECT_TRUE(last[0]["bitmap"].is_null()) << "no state was read";
    EXPECT_EQ(err.str(), "tervoltctl: rig.seq:1: wait 1min: interrupted\n");
}

TEST_F(ControllerTest, RunThatPasses) {
    std::vector<SequenceStep> steps;
    std::string error;
    ASSERT_TRUE(ParseSequence("set 0xff\nwait 1.5s\nexpect 1-8 on\noff all\nexpect all off\n",
                              nullptr, steps, error));
    Controller c = Make();
    EXPECT_EQ(c.Run(steps, "ok.seq"), kExitOk);
    // In text form a run that passes prints this one line for the whole sequence, not one per
    // step.
    EXPECT_EQ(out.str(), "ok.seq: done, address 1 on none (0x00000000)\n");
    // The wait of the sequence passes on the fake clock, so the test itself does not take that
    // long.
    EXPECT_GE(line.Now() - line.Start(), 1500ms);
    EXPECT_TRUE(err.str().empty());
}

TEST_F(ControllerTest, AddressCommands) {
    // A bus with one board at 7, since these commands find out or change the address itself.
    RelayBus one{{7}};
    FakeBusLine addrLine([&](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        if (Bytes r = one.Feed(request.data(), 8); !r.empty()) out.push_back({kReplyAfter, r});
        return out;
    });
    ControllerSettings s;
    Controller c(addrLine, s, out, err);
    EXPECT_EQ(c.AddressGet(), kExitOk);
    EXPECT_EQ(c.AddressSet(12), kExitOk);
    EXPECT_EQ(one.Address(0), 12);
    EXPECT_EQ(c.AddressGet(), kExitOk);
    // Setting prints the new address too, so the middle line is the answer to AddressSet() and the
    // last one confirms it by a fresh read.
    EXPECT_EQ(out.str(), "7\n12\n12\n");
}

// ---- Through a remote bus (the bridge's broker) ----

// The other end as a script: every call recorded, each answered from a queue of answers.
class ScriptedRemote : public RemoteBus {
public:
    RemoteAnswer Run(const BusRequest& request) override {
        // The frame is logged as hex, so a request that should not have gone this way would show
        // up in the list of calls.
        calls.push_back("run " + HexBytes({request.frame.begin(), request.frame.end()}));
        return Next();
    }
    RemoteAnswer Toggle(std::uint8_t address, int channel) override {
        calls.push_back("toggle " + std::to_string(address) + "/" + std::to_string(channel));
        return Next();
    }
    // One call covers all units but gives an answer for each, in the order of `units`. The answers
    // are taken from the same queue as for the other calls.
    std::vector<RemoteAnswer> Pulse(std::uint8_t address, const std::vector<int>& units,
                                    std::chrono::milliseconds width, bool invert) override {
        std::string call = std::string(invert ? "cycle " : "pulse ") + std::to_string(address);
        for (const int unit : units) call += "/" + std::to_string(unit);
        calls.push_back(call + " " + std::to_string(width.count()) + " ms");
        std::vector<RemoteAnswer> all;
        for (std::size_t i = 0; i < units.size(); ++i) all.push_back(Next());
        return all;
    }
    // Ends a watch at once should one be started; the cases here use none.
    RemoteEvent NextEvent(std::uint8_t) override {
        return {RemoteEvent::Kind::Interrupted, 0, {}, ""};
    }
    std::string GoneWhy() const override { return "gone"; }

    std::vector<RemoteAnswer> answers;  // handed out in order; then Ok showing `state`
    RelayBitmap state = 0;
    std::vector<std::string> calls;

private:
    RemoteAnswer Next() {
        // With the queue used up, the remote confirms everything and shows `state`, so cases that
        // succeed need no answers of their own.
        if (answers.empty()) return {BusOutcome::Ok, state, ""};
        RemoteAnswer a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

// A command, the answers it gets, and then what must follow: the calls made, the exit status and a
// part of each output. In the calls the number after the slash is the relay, and 0 means all of
// them.
struct RemoteCase {
    const char* what;
    std::function<int(Controller&)> run;
    std::vector<RemoteAnswer> answers;
    std::vector<std::string> calls;
    int status;
    const char* outHas;
    const char* errHas;
};

// The bitmap is left empty, because a request that failed brings no state.
RemoteAnswer Failed(BusOutcome outcome, const std::string& why) { return {outcome, {}, why}; }

// Given for both relays of a pulse, this must be told once without naming a relay. The text below,
// given for one of two, must name the relay it belongs to.
const std::string kLost = "lost the broker 127.0.0.1:1883: the connection was lost";
const std::string kFull = "the bridge for bus rig: too many requests wait (queue-full)";

class RemoteCommands : public ControllerTest, public ::testing::WithParamInterface<RemoteCase> {};

// Toggles and pulses are timed and decided at the other end. Repeating one after a failure could
// switch a relay twice, so the list of calls must match exactly, in the failing cases too.
TEST_P(RemoteCommands, AskTheOtherEndAndNeverSendAnEdgeOfTheirOwn) {
    const RemoteCase& c = GetParam();
    ScriptedRemote remote;
    remote.answers = c.answers;
    // Channel 2 is in none of the requests that name channels, so "on 2" in the output must come
    // from the remote's answer and cannot be guessed from the command.
    remote.state = ChannelBit(2);
    Controller controller = Make();
    // From here on the controller must go through the remote; the fixture's line stays attached
    // just to show that it is not used.
    controller.SetRemote(&remote);
    EXPECT_EQ(c.run(controller), c.status) << err.str();
    EXPECT_EQ(remote.calls, c.calls);
    EXPECT_TRUE(sent.empty()) << "the line itself is not used";
    EXPECT_NE(out.str().find(c.outHas), std::string::npos) << out.str();
    // An empty expectation is found in any text and so checks nothing; the count of lines below
    // makes up for that on the error side.
    EXPECT_NE(err.str().find(c.errHas), std::string::npos) << err.str();
    // Each failure is told once.
    const std::string e = err.str();
    // An empty `errHas` demands no error line at all, any other exactly one.
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), *c.errHas ? 1 : 0) << e;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteCommands,
    ::testing::Values(
        RemoteCase{"toggle: one request per channel, nothing read first",
                   [](Controller& c) { return c.Switch(SwitchKind::Toggle, Channels(0b10100)); }, {},
                   {"toggle 1/3", "toggle 1/5"}, kExitOk, "address 1: on 2", ""},
        RemoteCase{"toggle all: one request",
                   [](Controller& c) { return c.Switch(SwitchKind::Toggle, Channels(kAllChannels, true)); }, {},
                   {"toggle 1/0"}, kExitOk, "on 2", ""},
        RemoteCase{"a toggle refused as too late ends there with the bridge's words",
                   [](Controller& c) { return c.Switch(SwitchKind::Toggle, Channels(0b10100)); },
                   {Failed(BusOutcome::Expired, "the bridge for bus rig: its deadline passed before it could go out")},
                   {"toggle 1/3"}, kExitPort, "", "toggle 3,5: the bridge for bus rig: its deadline passed"},
        RemoteCase{"pulse of two relays: both asked at once",
                   [](Controller& c) { return c.Pulse(Channels(0b11000000), 500ms, false); }, {},
                   {"pulse 1/7/8 500 ms"}, kExitOk, "address 1: on 2", ""},
        RemoteCase{"cycle of all: one request",
                   [](Controller& c) { return c.Cycle(Channels(kAllChannels, true), 2000ms); }, {},
                   {"cycle 1/0 2000 ms"}, kExitOk, "on 2", ""},
        RemoteCase{"one relay of two refused: said for it alone, nothing sent again",
                   [](Controller& c) { return c.Pulse(Channels(0b11000000), 500ms, false); },
                   {{BusOutcome::Ok, 0, ""}, Failed(BusOutcome::Gone, kFull)},
                   {"pulse 1/7/8 500 ms"}, kExitPort, "", "pulse 7,8: relay 8: the bridge for bus rig: too many"},
        RemoteCase{"the broker lost during the pulse: told once for both, nothing sent again",
                   [](Controller& c) { return c.Pulse(Channels(0b11000000), 500ms, false); },
                   {Failed(BusOutcome::Gone, kLost), Failed(BusOutcome::Gone, kLost)},
                   {"pulse 1/7/8 500 ms"}, kExitPort, "", "pulse 7,8: lost the broker"},
        RemoteCase{"a pulse the board did not confirm",
                   [](Controller& c) { return c.Pulse(Channels(0b100), 50ms, false); },
                   {Failed(BusOutcome::Silent, "no reply from the board at address 1")},
                   {"pulse 1/3 50 ms"}, kExitSilent, "", "pulse 3: no reply"},
        RemoteCase{"interrupted while the bridge times the pulse",
                   [](Controller& c) { return c.Pulse(Channels(0b100), 5000ms, false); },
                   {Failed(BusOutcome::Interrupted, "")},
                   {"pulse 1/3 5000 ms"}, kExitInterrupted, "", "interrupted"},
        RemoteCase{"a sequence file's toggle and pulse go the same way",
                   [](Controller& c) {
                       std::vector<SequenceStep> steps;
                       std::string error;
                       // Both steps are parsed from text, so this case covers the way from the
                       // file to the remote. The -1 for a parse failure differs from the expected
                       // status and fails the case.
                       if (!ParseSequence("toggle 4\ncycle 6 1s\n", nullptr, steps, error)) return -1;
                       return c.Run(steps, "rig.seq");
                   }, {},
                   {"toggle 1/4", "cycle 1/6 1000 ms"}, kExitOk, "rig.seq: done", ""}));
// clang-format on

}  // namespace

namespace {

// A reader that went away (watch | head -1): watch and sniff end instead of polling on.
TEST(ControllerOutput, WatchAndSniffEndWhenNobodyReads) {
    RelayBus bus;
    FakeBusLine line([&](const RelayFrame& request, int) {
        std::vector<FakeBusLine::Arrival> out;
        if (Bytes r = bus.Feed(request.data(), 8); !r.empty()) out.push_back({1ms, r});
        return out;
    });
    std::ostringstream out, err;
    // Marks the stream as failed before the first write, as a closed pipe would.
    out.setstate(std::ios::badbit);
    ControllerSettings s;
    Controller c(line, s, out, err);
    // Without a check of the output stream this would poll for ever, since nothing interrupts it.
    // It ends with the normal status: a reader that has seen enough is not an error.
    EXPECT_EQ(c.Watch(0ms), kExitOk);
    // The first poll has to happen, because the lost reader shows only when there is something to
    // print.
    EXPECT_EQ(line.requests, 1);
}

}  // namespace
