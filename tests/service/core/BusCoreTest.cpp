// The core alone, on a fake line and a fake clock: the simulated boards answer each request a
// frame's time after it went out, and time moves only from one wake of the core to the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "service/core/BusCore.h"
#include "tests/service/core/FakeLine.h"
#include "tools/board/RelayBus.h"

namespace {

using namespace std::chrono_literals;

// What the tests plug in as a face: it hears the core's events and asks nothing of MQTT.
class PlainFace final : public CoreFace {
public:
    const char* FaceName() const override { return "plain"; }
    void Prepare(Clock::time_point, std::vector<pollfd>&, Clock::time_point&) override {}
    void Ready(Clock::time_point, const pollfd*, std::size_t) override {}
    void BoardReported(std::uint8_t address, RelayBitmap bitmap, bool changed) override {
        reports.push_back({address, bitmap, changed});
    }
    void AvailabilityChanged(std::uint8_t address, bool available) override {
        availability.push_back({address, available});
    }
    void LineChanged(bool up) override { lines.push_back(up); }

    struct Report {
        std::uint8_t address;
        RelayBitmap bitmap;
        bool changed;
    };
    std::vector<Report> reports;
    std::vector<std::pair<std::uint8_t, bool>> availability;
    std::vector<bool> lines;
};

struct Outcome {
    std::string source;
    CommandResult result;
    BusClock::time_point at;
};

class Harness {
public:
    explicit Harness(CoreSettings settings, std::vector<std::uint8_t> boards = {1, 2})
        : line(boards), core(Settings(std::move(settings), boards), &line) {
        core.AddFace(&face);
        Step();
    }

    static CoreSettings Settings(CoreSettings settings, const std::vector<std::uint8_t>& boards) {
        settings.port = "fake";
        if (settings.bus.boards.empty()) settings.bus.boards = boards;
        return settings;
    }

    void Step() {
        line.now = now;
        core.Step(now);
        ++steps;
    }

    // Runs the core's loop on the fake clock until `done` holds or `most` has passed.
    bool RunUntil(const std::function<bool()>& done, BusClock::duration most = 5s) {
        const auto end = now + most;
        while (!done()) {
            auto next = std::min(core.WakeAt(), line.NextArrival());
            if (next <= now) next = now + 1us;
            if (next > end) return false;
            now = next;
            Step();
        }
        return true;
    }
    void RunFor(BusClock::duration span) {
        const auto end = now + span;
        RunUntil([&] { return now >= end; }, span + 1ms);
    }

    CoreSubmission Submit(const BusCommand& command, const std::string& face,
                          const std::string& client = "") {
        const CommandSource source{face, client};
        return core.Submit(command, source, [this, source](const CommandResult& result) {
            outcomes.push_back({source.Name(), result, now});
        });
    }
    const Outcome* OutcomeOf(std::uint64_t id) const {
        for (const Outcome& o : outcomes)
            if (o.result.id == id) return &o;
        return nullptr;
    }
    std::size_t OutcomesOf(std::uint64_t id) const {
        std::size_t n = 0;
        for (const Outcome& o : outcomes) n += o.result.id == id ? 1 : 0;
        return n;
    }
    // Switches (not polls) sent to `address`, in order.
    std::vector<FakeLine::Sent> SwitchesTo(std::uint8_t address) const {
        std::vector<FakeLine::Sent> switches;
        for (const FakeLine::Sent& s : line.sent)
            if (s.frame[kFrameAddress] == address && s.frame != PollRequest(address).frame)
                switches.push_back(s);
        return switches;
    }

    BusClock::time_point now = BusClock::time_point{} + 1h;
    FakeLine line;
    BusCore core;
    PlainFace face;
    std::vector<Outcome> outcomes;
    long steps = 0;  // wakes of the core: a loop that spins shows here
};

BusCommand On(std::uint8_t address, int channel) {
    return BusCommand::Switch(address, channel, BusCommand::Action::On);
}
BusCommand Off(std::uint8_t address, int channel) {
    return BusCommand::Switch(address, channel, BusCommand::Action::Off);
}

// Brings board `address` to `bitmap` and waits until the core has seen it.
void Reach(Harness& h, std::uint8_t address, RelayBitmap bitmap) {
    const CoreSubmission s = h.Submit(BusCommand::SetAll(address, bitmap), "setup");
    ASSERT_TRUE(s.accepted) << s.why;
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(s.id) != nullptr; }));
    ASSERT_TRUE(h.OutcomeOf(s.id)->result.ok) << h.OutcomeOf(s.id)->result.why;
}

TEST(BusCore, AFloodingSourceDelaysAnotherByAtMostOneOfItsOwnCommands) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    std::vector<std::uint64_t> flood;
    for (int i = 0; i < 40; ++i) {
        const CoreSubmission s = h.Submit(On(1, 1 + i % 32), "mqtt");
        ASSERT_TRUE(s.accepted) << s.why;
        flood.push_back(s.id);
    }
    // The flood is under way when the other source asks, several times over.
    auto floodOutcomes = [&] {
        std::size_t n = 0;
        for (const Outcome& o : h.outcomes) n += o.source == "mqtt" ? 1 : 0;
        return n;
    };
    for (int round = 0; round < 6; ++round) {
        h.RunFor(std::chrono::milliseconds(11 + 7 * round));
        const std::size_t floodSentBefore = h.SwitchesTo(1).size();
        // One flood command is on the line now, or about to go.
        const bool oneOnTheLine = floodSentBefore > floodOutcomes();
        const CoreSubmission other = h.Submit(On(2, 1 + round), "mqtt", "tervolt/b/response/x");
        ASSERT_TRUE(other.accepted) << other.why;
        ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(other.id) != nullptr; }));
        EXPECT_TRUE(h.OutcomeOf(other.id)->result.ok);
        const auto mine = h.SwitchesTo(2);
        ASSERT_FALSE(mine.empty());
        std::size_t ahead = 0;
        const auto flood1 = h.SwitchesTo(1);
        for (std::size_t i = floodSentBefore; i < flood1.size(); ++i)
            ahead += flood1[i].at < mine.back().at ? 1 : 0;
        // It waits for the flood's command on the line, and for no other of the flood's.
        EXPECT_EQ(ahead, oneOnTheLine ? 0u : 1u) << "round " << round;
    }
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(flood.back()) != nullptr; }, 10s));
    for (const std::uint64_t id : flood) EXPECT_EQ(h.OutcomesOf(id), 1u);
}

TEST(BusCore, EachSourceHasItsOwnQueueLimit) {
    CoreSettings settings;
    settings.sourceQueueLimit = 5;
    settings.totalQueueLimit = 8;
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.Submit(On(1, 1 + i), "mqtt").accepted);
    const CoreSubmission full = h.Submit(On(1, 9), "mqtt");
    EXPECT_FALSE(full.accepted);
    EXPECT_EQ(full.refusal, CommandRefusal::QueueFull);
    EXPECT_NE(full.why.find("5 commands of mqtt wait"), std::string::npos) << full.why;
    // Another source is not refused for the first one's flood...
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(h.Submit(On(2, 1 + i), "modbus", "10.0.0.7:5").accepted);
    // ...until the core's bound for all of them.
    const CoreSubmission all = h.Submit(On(2, 9), "http", "10.0.0.8");
    EXPECT_EQ(all.refusal, CommandRefusal::QueueFull);
    EXPECT_NE(all.why.find("in all"), std::string::npos) << all.why;
    EXPECT_STREQ(RefusalCode(all.refusal), "queue-full");
}

// The interlock cases on one board with group 1: 1, 2.
struct InterlockCase {
    const char* name;
    InterlockMode mode;
    RelayBitmap before;                // the board's relays first
    std::vector<BusCommand> commands;  // submitted together; the last is the one judged
    bool refusedAtSubmit;
    const char* code;   // the last command's outcome code ("" for success)
    RelayBitmap after;  // the board's relays at the end
};

class BusCoreInterlocks : public ::testing::TestWithParam<InterlockCase> {};

TEST_P(BusCoreInterlocks, ActAsConfigured) {
    const InterlockCase& c = GetParam();
    CoreSettings settings;
    settings.interlocks.groups = {{1, ChannelBit(1) | ChannelBit(2)}};
    settings.interlocks.mode = c.mode;
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    Reach(h, 1, c.before);
    CoreSubmission last;
    for (const BusCommand& command : c.commands) last = h.Submit(command, "mqtt", "x");
    EXPECT_EQ(!last.accepted, c.refusedAtSubmit) << last.why;
    if (last.accepted) {
        ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(last.id) != nullptr; }));
        EXPECT_STREQ(ResultCodeOf(h.OutcomeOf(last.id)->result), c.code)
            << h.OutcomeOf(last.id)->result.why;
    } else {
        EXPECT_STREQ(RefusalCode(last.refusal), c.code);
        EXPECT_NE(last.why.find("interlock group 1: 1, 2"), std::string::npos) << last.why;
    }
    h.RunFor(300ms);
    EXPECT_EQ(h.line.bus.Bitmap(0), c.after);
    // Never both on, at any reply the core saw.
    for (const PlainFace::Report& r : h.face.reports)
        EXPECT_NE(r.bitmap & 3u, 3u) << "relays 1 and 2 on together";
}

const RelayBitmap k1 = ChannelBit(1), k2 = ChannelBit(2), k5 = ChannelBit(5);

INSTANTIATE_TEST_SUITE_P(
    Table, BusCoreInterlocks,
    ::testing::Values(
        InterlockCase{"refuse_while_the_other_is_on",
                      InterlockMode::Refuse,
                      k1,
                      {On(1, 2)},
                      true,
                      "interlock",
                      k1},
        InterlockCase{"refuse_behind_a_waiting_command",
                      InterlockMode::Refuse,
                      0,
                      {On(1, 1), On(1, 2)},
                      true,
                      "interlock",
                      k1},
        // Switch-over releases what is on, never what a waiting command is to pull in.
        InterlockCase{"switch_over_behind_a_waiting_command",
                      InterlockMode::SwitchOver,
                      0,
                      {On(1, 1), On(1, 2)},
                      true,
                      "interlock",
                      k1},
        InterlockCase{
            "release_is_never_refused", InterlockMode::Refuse, k1, {Off(1, 1)}, false, "", 0},
        InterlockCase{
            "other_channels_are_free", InterlockMode::Refuse, k1, {On(1, 5)}, false, "", k1 | k5},
        InterlockCase{"set_all_breaking_a_group",
                      InterlockMode::SwitchOver,
                      0,
                      {BusCommand::SetAll(1, k1 | k2)},
                      true,
                      "interlock",
                      0},
        InterlockCase{"all_on_breaking_a_group",
                      InterlockMode::Refuse,
                      0,
                      {BusCommand::SwitchAll(1, true)},
                      true,
                      "interlock",
                      0},
        InterlockCase{"pulse_against_a_group",
                      InterlockMode::Refuse,
                      k1,
                      {BusCommand::PulseOf(1, 2, 100ms)},
                      true,
                      "interlock",
                      k1},
        InterlockCase{"switch_over_releases_first",
                      InterlockMode::SwitchOver,
                      k1 | k5,
                      {On(1, 2)},
                      false,
                      "",
                      k2 | k5},
        InterlockCase{"switch_over_pulse",
                      InterlockMode::SwitchOver,
                      k1,
                      {BusCommand::PulseOf(1, 2, 50ms)},
                      false,
                      "",
                      0}),
    [](const ::testing::TestParamInfo<InterlockCase>& info) { return info.param.name; });

TEST(BusCore, SwitchOverWaitsForTheConfirmationAndTheDeadTime) {
    CoreSettings settings;
    settings.interlocks.groups = {{1, ChannelBit(1) | ChannelBit(2)}};
    settings.interlocks.mode = InterlockMode::SwitchOver;
    settings.interlocks.deadTime = 250ms;
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    Reach(h, 1, ChannelBit(1));
    const std::size_t before = h.SwitchesTo(1).size();
    const CoreSubmission s = h.Submit(On(1, 2), "mqtt");
    ASSERT_TRUE(s.accepted) << s.why;
    // Another source's commands go meanwhile, and the core sleeps between its wakes.
    h.RunFor(60ms);
    const long steps = h.steps;
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(h.Submit(On(2, 1 + i), "other").accepted);
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(s.id) != nullptr; }));
    EXPECT_LT(h.steps - steps, 100) << "the core woke without cause";
    EXPECT_TRUE(h.OutcomeOf(s.id)->result.ok) << h.OutcomeOf(s.id)->result.why;
    const auto switches = h.SwitchesTo(1);
    ASSERT_EQ(switches.size(), before + 2);
    const FakeLine::Sent& release = switches[before];
    const FakeLine::Sent& pull = switches[before + 1];
    EXPECT_EQ(release.frame, ChannelRequest(1, 1, false).frame);
    EXPECT_EQ(pull.frame, ChannelRequest(1, 2, true).frame);
    // The release's reply came back one exchange after it went; the dead time runs from there.
    const auto confirmed = release.at + kExchangeTime;
    EXPECT_GE(pull.at, confirmed + 250ms);
    // Late by at most the other source's exchange under way when the dead time ended.
    EXPECT_LT(pull.at, confirmed + 250ms + 25ms);
    EXPECT_EQ(h.line.bus.Bitmap(0), ChannelBit(2));
}

TEST(BusCore, ABoardThatReportsABrokenGroupIsLoggedOnce) {
    CoreSettings settings;
    settings.interlocks.groups = {{1, ChannelBit(1) | ChannelBit(2)}};
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    testing::internal::CaptureStderr();
    h.line.SwitchBehindTheCore(1, ChannelBit(1) | ChannelBit(2));
    h.RunFor(500ms);  // several polls see it
    h.line.SwitchBehindTheCore(1, 0);
    h.RunFor(300ms);
    h.line.SwitchBehindTheCore(1, ChannelBit(1) | ChannelBit(2));
    h.RunFor(300ms);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t count = 0;
    for (auto at = log.find("interlock group 1: 1, 2"); at != std::string::npos;
         at = log.find("interlock group 1: 1, 2", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << "once per occurrence:\n" << log;
    // Releasing the broken group is still possible.
    EXPECT_TRUE(h.Submit(Off(1, 2), "mqtt").accepted);
}

TEST(BusCore, AReadOnlyFaceReadsButSwitchesNothing) {
    Harness h({});
    h.core.SetReadOnly("viewer", true);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    const CoreSubmission write = h.Submit(On(1, 3), "viewer");
    EXPECT_EQ(write.refusal, CommandRefusal::ReadOnly);
    EXPECT_STREQ(RefusalCode(write.refusal), "read-only");
    EXPECT_NE(write.why.find("read-only"), std::string::npos) << write.why;
    const CoreSubmission read = h.Submit(BusCommand::Raw(PollRequest(1)), "viewer");
    ASSERT_TRUE(read.accepted) << read.why;
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(read.id) != nullptr; }));
    EXPECT_TRUE(h.OutcomeOf(read.id)->result.ok);
    // Another face still switches.
    EXPECT_TRUE(h.Submit(On(1, 3), "mqtt").accepted);
}

TEST(BusCore, EveryCommandHasExactlyOneOutcome) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    h.line.silent = true;  // commands take their retries, so several wait
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(h.Submit(On(1, 1 + i), "a").id);
    for (int i = 0; i < 4; ++i) ids.push_back(h.Submit(On(2, 1 + i), "b", "c").id);
    h.RunFor(120ms);
    // The line goes: the command out fails with it, and so do those that wait their turn.
    h.line.gone = true;
    ASSERT_TRUE(h.RunUntil([&] { return !h.core.LineUp(); }));
    for (const std::uint64_t id : ids) {
        ASSERT_EQ(h.OutcomesOf(id), 1u) << "command " << id;
        EXPECT_FALSE(h.OutcomeOf(id)->result.ok);
    }
    EXPECT_EQ(h.face.lines.back(), false);
    EXPECT_EQ(h.face.availability.back().second, false);
    EXPECT_EQ(h.Submit(On(1, 1), "a").refusal, CommandRefusal::LineDown);
    // Back, then stopped with commands waiting: each is told, once.
    h.line.gone = false;
    h.line.silent = false;
    h.RunFor(1500ms);
    ASSERT_TRUE(h.core.LineUp());
    std::vector<std::uint64_t> late;
    for (int i = 0; i < 3; ++i) late.push_back(h.Submit(On(1, 10 + i), "a").id);
    h.core.BeginStop(h.now);
    h.core.AnswerLeftovers();
    for (const std::uint64_t id : late) EXPECT_EQ(h.OutcomesOf(id), 1u);
    EXPECT_EQ(h.Submit(On(1, 1), "a").refusal, CommandRefusal::Stopping);
}

TEST(BusCore, AFaceHearsTheBoardsAndCountsAreKept) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    ASSERT_FALSE(h.face.lines.empty());
    EXPECT_TRUE(h.face.lines.front());
    const CoreSubmission s = h.Submit(On(2, 7), "plain");
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(s.id) != nullptr; }));
    const CommandResult& result = h.OutcomeOf(s.id)->result;
    EXPECT_TRUE(result.ok);
    ASSERT_TRUE(result.state);
    EXPECT_EQ(*result.state, ChannelBit(7));
    const BoardView* board = h.core.Board(2);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->state, ChannelBit(7));
    EXPECT_LE(h.now - board->reportedSteady, 150ms);  // polled every 100 ms
    bool changed = false;
    for (const PlainFace::Report& r : h.face.reports)
        changed |= r.address == 2 && r.bitmap == ChannelBit(7) && r.changed;
    EXPECT_TRUE(changed);
    const CoreCounters counters = h.core.Counters();
    EXPECT_GT(counters.bus.exchanges, 2u);
    EXPECT_EQ(counters.bus.exchanges, counters.bus.replies);
    EXPECT_EQ(counters.commands.at("plain").at("ok"), 1u);
    EXPECT_EQ(counters.latency.count, 1u);
    // A silent board shows as timeouts, and goes unavailable.
    h.line.silent = true;
    ASSERT_TRUE(h.RunUntil([&] { return !h.core.Available(1); }));
    EXPECT_GE(h.core.Counters().bus.timeouts, 5u);
}

}  // namespace
