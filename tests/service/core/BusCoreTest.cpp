// The core alone, on a fake line and a fake clock: the simulated boards answer each request a
// frame's time after it went out, and time moves only from one wake of the core to the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "service/core/BusCore.h"
#include "tests/service/core/FakeLine.h"
#include "tests/support/CaseName.h"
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
        reports.push_back(
            {address, bitmap, changed, clock != nullptr ? *clock : BusClock::time_point{}});
    }
    void AvailabilityChanged(std::uint8_t address, bool available) override {
        availability.push_back({address, available});
    }
    void LineChanged(bool up) override { lines.push_back(up); }

    struct Report {
        std::uint8_t address;
        RelayBitmap bitmap;
        bool changed;
        BusClock::time_point at;
    };
    const BusClock::time_point* clock = nullptr;  // the test's, for the reports' times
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
        face.clock = &now;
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
    // ...and at the core's bound for all of them a newcomer still gets in (the largest
    // holder's newest command gives way), while a source about as large as the largest is
    // refused.
    const CoreSubmission newcomer = h.Submit(On(2, 9), "http", "10.0.0.8");
    EXPECT_TRUE(newcomer.accepted) << newcomer.why;
    const CoreSubmission all = h.Submit(On(2, 10), "modbus", "10.0.0.7:5");
    EXPECT_EQ(all.refusal, CommandRefusal::QueueFull);
    EXPECT_NE(all.why.find("in all"), std::string::npos) << all.why;
    EXPECT_STREQ(RefusalCode(all.refusal), "queue-full");
}

// The total bound is full: who is refused, and whose newest command gives way.
struct TotalBoundCase {
    const char* name;
    std::vector<std::pair<std::string, int>> holdings;  // in the order submitted
    std::string submitter;
    bool accepted;
    std::string givesWay;  // the source whose newest command is refused for it; "" for none
};

class BusCoreTotalBound : public ::testing::TestWithParam<TotalBoundCase> {};

TEST_P(BusCoreTotalBound, RefusesTheLargestHolder) {
    const TotalBoundCase& c = GetParam();
    CoreSettings settings;
    settings.totalQueueLimit = 0;
    for (const auto& [source, count] : c.holdings)
        settings.totalQueueLimit += static_cast<std::size_t>(count);
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    // Submitted with no wake of the core between them: they all wait.
    std::map<std::string, std::vector<std::uint64_t>> ids;
    int channel = 0;
    for (const auto& [source, count] : c.holdings)
        for (int i = 0; i < count; ++i)
            ids[source].push_back(h.Submit(On(1, 1 + channel++ % 32), source).id);
    ASSERT_EQ(h.core.WaitingCount(), settings.totalQueueLimit);
    const CoreSubmission s = h.Submit(On(2, 7), c.submitter);
    EXPECT_EQ(s.accepted, c.accepted) << s.why;
    if (!s.accepted) {
        EXPECT_EQ(s.refusal, CommandRefusal::QueueFull);
        EXPECT_NE(s.why.find("in all"), std::string::npos) << s.why;
    }
    EXPECT_LE(h.core.WaitingCount(), settings.totalQueueLimit);
    // Answered from the loop, never from within the newcomer's Submit.
    EXPECT_TRUE(h.outcomes.empty());
    ASSERT_TRUE(h.RunUntil([&] { return h.core.WaitingCount() == 0; }, 10s));
    h.RunFor(100ms);
    for (const auto& [source, list] : ids) {
        for (const std::uint64_t id : list) {
            ASSERT_EQ(h.OutcomesOf(id), 1u) << source << " " << id;
            const CommandResult& r = h.OutcomeOf(id)->result;
            const bool gaveWay = source == c.givesWay && id == list.back();
            EXPECT_EQ(r.refusal, gaveWay ? CommandRefusal::QueueFull : CommandRefusal::None)
                << source << " " << id << ": " << r.why;
            if (gaveWay) {
                EXPECT_NE(r.why.find("gave way to a command of " + c.submitter), std::string::npos)
                    << r.why;
            }
        }
    }
    if (s.accepted) {
        ASSERT_NE(h.OutcomeOf(s.id), nullptr);
        EXPECT_TRUE(h.OutcomeOf(s.id)->result.ok) << h.OutcomeOf(s.id)->result.why;
    }
    // A command that gave way never reached the line: one switch per command carried out.
    std::size_t carried = 0;
    for (const Outcome& o : h.outcomes) carried += o.result.ok ? 1 : 0;
    EXPECT_EQ(h.SwitchesTo(1).size() + h.SwitchesTo(2).size(), carried);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusCoreTotalBound,
    ::testing::Values(
        TotalBoundCase{"a_newcomer_takes_the_largest_holders_newest_place",
                       {{"a", 5}, {"b", 3}},
                       "c",
                       true,
                       "a"},
        TotalBoundCase{
            "a_holder_one_short_of_the_largest_is_refused", {{"a", 4}, {"b", 3}}, "b", false, ""},
        TotalBoundCase{
            "the_largest_holder_itself_is_refused", {{"a", 5}, {"b", 3}}, "a", false, ""},
        TotalBoundCase{
            "a_holder_two_short_of_the_largest_gets_in", {{"a", 5}, {"b", 3}}, "b", true, "a"},
        TotalBoundCase{"of_equal_holders_the_one_that_asked_last_gives_way",
                       {{"a", 4}, {"b", 4}},
                       "c",
                       true,
                       "b"},
        TotalBoundCase{"only_one_command_per_source_refuses_a_newcomer",
                       {{"a", 1}, {"b", 1}, {"c", 1}},
                       "d",
                       false,
                       ""}),
    [](const ::testing::TestParamInfo<TotalBoundCase>& info) { return info.param.name; });

TEST(BusCore, SixteenFloodingSourcesLeaveANewOneItsTurn) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    // Sixteen sources keep as many commands waiting as the core takes from them.
    std::map<std::string, std::size_t> submitted;
    auto topUp = [&] {
        for (int f = 0; f < 16; ++f) {
            const std::string client = "10.0.0." + std::to_string(f) + ":502";
            for (;;) {
                const CoreSubmission s = h.Submit(On(1, 1 + f), "modbus", client);
                if (!s.accepted) break;
                ++submitted[client];
            }
        }
    };
    topUp();
    ASSERT_EQ(h.core.WaitingCount(), CoreSettings{}.totalQueueLimit);
    // A client of another face asks for one command at a time, as a script does.
    for (int i = 0; i < 10; ++i) {
        topUp();
        ASSERT_EQ(h.core.WaitingCount(), CoreSettings{}.totalQueueLimit) << "not full at " << i;
        const BusClock::time_point asked = h.now;
        const CoreSubmission mine = h.Submit(On(2, 1 + i), "http", "10.0.1.1");
        ASSERT_TRUE(mine.accepted) << mine.why;
        // Served after at most one command of each flooding source (and a poll or two).
        const bool ended = h.RunUntil([&] { return h.OutcomeOf(mine.id) != nullptr; }, 1s);
        ASSERT_TRUE(ended) << "command " << i << " not served within a second";
        EXPECT_TRUE(h.OutcomeOf(mine.id)->result.ok) << h.OutcomeOf(mine.id)->result.why;
        EXPECT_LT(h.now - asked, 20 * 25ms) << "command " << i;
    }
    EXPECT_EQ(h.line.bus.Bitmap(1), (ChannelBit(11) - 1));
    // What gave way was refused to the flooders alone, as queue-full, once each.
    const CoreCounters counters = h.core.Counters();
    EXPECT_EQ(counters.commands.at("http 10.0.1.1").at("ok"), 10u);
    EXPECT_EQ(counters.commands.at("http 10.0.1.1").count("queue-full"), 0u);
    std::uint64_t gaveWay = 0;
    for (const auto& [source, codes] : counters.commands)
        if (source.rfind("modbus", 0) == 0 && codes.count("queue-full"))
            gaveWay += codes.at("queue-full");
    EXPECT_GE(gaveWay, 10u);
}

// A command whose asker has gone is dropped wherever it waits, and never goes on the line.
TEST(BusCore, AWithdrawnCommandIsNeverSent) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    // Waiting in its source's queue, behind the source's command on the line.
    const CoreSubmission out = h.Submit(On(1, 1), "modbus", "c");
    const CoreSubmission waiting = h.Submit(On(1, 2), "modbus", "c");
    ASSERT_TRUE(h.RunUntil([&] { return !h.SwitchesTo(1).empty(); }));
    ASSERT_EQ(h.SwitchesTo(1).size(), 1u);
    EXPECT_FALSE(h.core.Withdraw(out.id)) << "on the line already: it ends as usual";
    EXPECT_TRUE(h.core.Withdraw(waiting.id));
    ASSERT_EQ(h.OutcomesOf(waiting.id), 1u);
    EXPECT_STREQ(ResultCodeOf(h.OutcomeOf(waiting.id)->result), "withdrawn");
    EXPECT_FALSE(h.core.Withdraw(waiting.id)) << "withdrawn twice";
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(out.id) != nullptr; }));
    EXPECT_TRUE(h.OutcomeOf(out.id)->result.ok);
    EXPECT_FALSE(h.core.Withdraw(out.id)) << "ended";

    // Handed to the line while a poll is out: dropped there, before it is sent.
    ASSERT_TRUE(h.RunUntil([&] { return !h.line.pending.empty(); }));
    const std::size_t sent = h.line.sent.size();
    const CoreSubmission handed = h.Submit(On(2, 3), "http", "10.0.0.9");
    h.Step();
    ASSERT_EQ(h.line.sent.size(), sent) << "the poll's reply is not in yet";
    EXPECT_EQ(h.core.WaitingCount(), 0u) << "handed over, not waiting";
    EXPECT_TRUE(h.core.Withdraw(handed.id));
    h.RunFor(300ms);
    EXPECT_EQ(h.OutcomesOf(handed.id), 1u);
    EXPECT_TRUE(h.SwitchesTo(2).empty());
    EXPECT_EQ(h.line.bus.Bitmap(0), ChannelBit(1));
    EXPECT_EQ(h.line.bus.Bitmap(1), 0u);
    // Counted by source and outcome, where commands are counted.
    const CoreCounters counters = h.core.Counters();
    EXPECT_EQ(counters.commands.at("modbus c").at("withdrawn"), 1u);
    EXPECT_EQ(counters.commands.at("http 10.0.0.9").at("withdrawn"), 1u);
    // The source's turn is not lost to a withdrawal: its next command goes.
    const CoreSubmission next = h.Submit(On(1, 4), "modbus", "c");
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(next.id) != nullptr; }));
    EXPECT_TRUE(h.OutcomeOf(next.id)->result.ok);
}

TEST(BusCore, AnExpiredCommandReleasesNothingBeforeIt) {
    CoreSettings settings;
    settings.interlocks.groups = {{1, ChannelBit(1) | ChannelBit(2)}};
    settings.interlocks.mode = InterlockMode::SwitchOver;
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    Reach(h, 1, ChannelBit(1));
    const std::size_t before = h.SwitchesTo(1).size();
    BusCommand late = On(1, 2);
    late.deadline = h.now + 5ms;
    const CoreSubmission s = h.Submit(late, "mqtt", "x");
    ASSERT_TRUE(s.accepted) << s.why;
    h.now += 10ms;  // the loop comes to it too late
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(s.id) != nullptr; }));
    EXPECT_STREQ(ResultCodeOf(h.OutcomeOf(s.id)->result), "expired");
    h.RunFor(300ms);
    EXPECT_EQ(h.SwitchesTo(1).size(), before) << "relay 1 was released for an expired command";
    EXPECT_EQ(h.line.bus.Bitmap(0), ChannelBit(1));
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

// Writes of some relays of board 1, each from a source of its own, all submitted in one turn
// of the loop: each is resolved from the board's state when it goes out.
struct MaskedCase {
    const char* name;
    RelayBitmap before;  // the board's relays first
    bool known;          // false: the board fell silent and is back; the core does not know them
    std::vector<BusCommand> writes;
    std::vector<const char*> codes;  // each write's outcome ("" for success)
    RelayBitmap after;
    bool guarded = false;  // interlock group 1: 1, 2
    InterlockMode mode = InterlockMode::Refuse;
};

class BusCoreMaskedWrites : public ::testing::TestWithParam<MaskedCase> {};

TEST_P(BusCoreMaskedWrites, KeepWhatEachAsked) {
    const MaskedCase& c = GetParam();
    CoreSettings settings;
    if (c.guarded) settings.interlocks.groups = {{1, ChannelBit(1) | ChannelBit(2)}};
    settings.interlocks.mode = c.mode;
    Harness h(settings);
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    Reach(h, 1, c.before);
    if (!c.known) {
        h.line.deaf = true;
        ASSERT_TRUE(h.RunUntil([&] { return !h.core.Available(1); }));
        h.line.deaf = false;
        ASSERT_EQ(h.core.Board(1)->state, std::nullopt);
    }
    const std::size_t sentBefore = h.line.sent.size();
    std::vector<CoreSubmission> submitted;
    for (std::size_t i = 0; i < c.writes.size(); ++i)
        submitted.push_back(h.Submit(c.writes[i], "source", std::to_string(i)));
    ASSERT_TRUE(h.RunUntil([&] {
        for (const CoreSubmission& s : submitted)
            if (s.accepted && h.OutcomeOf(s.id) == nullptr) return false;
        return true;
    }));
    ASSERT_EQ(submitted.size(), c.codes.size());
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i) + ": " + c.writes[i].Describe());
        if (submitted[i].accepted)
            EXPECT_STREQ(ResultCodeOf(h.OutcomeOf(submitted[i].id)->result), c.codes[i])
                << h.OutcomeOf(submitted[i].id)->result.why;
        else
            EXPECT_STREQ(RefusalCode(submitted[i].refusal), c.codes[i]) << submitted[i].why;
    }
    EXPECT_EQ(h.line.bus.Bitmap(0), c.after);
    if (!c.known) {
        // Nothing written to board 1 before it was read.
        ASSERT_GT(h.line.sent.size(), sentBefore);
        for (std::size_t i = sentBefore; i < h.line.sent.size(); ++i) {
            if (h.line.sent[i].frame[kFrameAddress] != 1) continue;
            EXPECT_EQ(h.line.sent[i].frame, PollRequest(1).frame);
            break;
        }
    }
    if (c.guarded) {
        for (const PlainFace::Report& r : h.face.reports)
            EXPECT_NE(r.bitmap & 3u, 3u) << "relays 1 and 2 on together";
    }
}

BusCommand Masked(RelayBitmap pullIn, RelayBitmap release) {
    return BusCommand::Masked(1, pullIn, release);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusCoreMaskedWrites,
    ::testing::Values(
        MaskedCase{"two_sources_each_pull_in_their_own_relays",
                   0,
                   true,
                   {Masked(0x0000FF00, 0), Masked(0x00FF0000, 0)},
                   {"", ""},
                   0x00FFFF00},
        MaskedCase{"one_pulls_in_while_another_releases",
                   0x0000000F,
                   true,
                   {Masked(0x000000F0, 0), Masked(0, 0x00000003)},
                   {"", ""},
                   0x000000FC},
        // A single relay (Modbus FC05, HTTP PUT) beside a write of 16 (FC06, POST).
        MaskedCase{
            "a_switch_beside_a_masked_write",
            ChannelBit(20),
            true,
            {BusCommand::Switch(1, 21, BusCommand::Action::On), Masked(0x000000FF, 0x0000FF00)},
            {"", ""},
            ChannelBit(20) | ChannelBit(21) | 0x000000FF},
        MaskedCase{"state_not_known_the_board_is_read_first",
                   0x0000000F,
                   false,
                   {Masked(0x00000F00, 0), Masked(0, 0x00000001)},
                   {"", ""},
                   0x00000F0E},
        MaskedCase{"interlock_refuses_a_pull_in_against_the_group",
                   ChannelBit(1),
                   true,
                   {Masked(ChannelBit(2) | ChannelBit(5), 0)},
                   {"interlock"},
                   ChannelBit(1),
                   true},
        MaskedCase{"interlock_leaves_writes_of_other_relays_alone",
                   ChannelBit(1),
                   true,
                   {Masked(ChannelBit(5) | ChannelBit(9), 0), Masked(0, ChannelBit(1))},
                   {"", ""},
                   ChannelBit(5) | ChannelBit(9),
                   true},
        MaskedCase{"interlock_refuses_the_second_of_two_sources_pulling_in_the_group",
                   0,
                   true,
                   {Masked(ChannelBit(1) | ChannelBit(9), 0), Masked(ChannelBit(2), 0)},
                   {"", "interlock"},
                   ChannelBit(1) | ChannelBit(9),
                   true},
        MaskedCase{"interlock_switch_over_releases_the_other_first",
                   ChannelBit(1) | ChannelBit(5),
                   true,
                   {Masked(ChannelBit(2) | ChannelBit(6), 0)},
                   {""},
                   ChannelBit(2) | ChannelBit(5) | ChannelBit(6),
                   true,
                   InterlockMode::SwitchOver},
        MaskedCase{"interlock_with_the_state_not_known_reads_then_judges",
                   ChannelBit(1),
                   false,
                   {Masked(ChannelBit(2), ChannelBit(3))},
                   {"interlock"},
                   ChannelBit(1),
                   true}),
    [](const ::testing::TestParamInfo<MaskedCase>& info) { return info.param.name; });

// The pulse's board stops hearing before its end, and hears again a while later.
TEST(BusCore, APulsesEndTheBoardDidNotHearIsSentOnceItAnswers) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    const CoreSubmission pulse = h.Submit(BusCommand::PulseOf(1, 5, 200ms), "http", "10.0.0.9");
    ASSERT_TRUE(pulse.accepted) << pulse.why;
    ASSERT_TRUE(h.RunUntil([&] { return (h.line.bus.Bitmap(0) & ChannelBit(5)) != 0; }));
    h.line.deaf = true;
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(pulse.id) != nullptr; }));
    const CommandResult& result = h.OutcomeOf(pulse.id)->result;
    EXPECT_FALSE(result.ok);
    EXPECT_STREQ(ResultCodeOf(result), "silent");
    EXPECT_NE(result.why.find("relay 5 may still be held: sent again as soon as the board answers"),
              std::string::npos)
        << result.why;
    h.RunFor(3s);
    ASSERT_NE(h.line.bus.Bitmap(0) & ChannelBit(5), 0u) << "the board heard nothing";
    const std::size_t sentBefore = h.line.sent.size();
    h.line.deaf = false;
    ASSERT_TRUE(h.RunUntil([&] { return (h.line.bus.Bitmap(0) & ChannelBit(5)) == 0; }, 3s));
    // Its first answer, then the closing edge before anything else.
    std::vector<RelayFrame> after;
    for (std::size_t i = sentBefore; i < h.line.sent.size(); ++i)
        if (h.line.sent[i].frame[kFrameAddress] == 1) after.push_back(h.line.sent[i].frame);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], PollRequest(1).frame);
    EXPECT_EQ(after[1], ChannelRequest(1, 5, false).frame);
    EXPECT_EQ(h.OutcomesOf(pulse.id), 1u);
}

TEST(BusCore, APartialWriteOfOtherRelaysDuringAPulseLeavesItsEndOnTime) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    const CoreSubmission pulse = h.Submit(BusCommand::PulseOf(1, 5, 300ms), "http", "10.0.0.9");
    h.RunFor(100ms);
    // FC15 of coils 8-15 from a PLC, and FC06 of relays 17-32 (register 1) from another.
    const CoreSubmission coils =
        h.Submit(BusCommand::Masked(1, 0x0000FF00, 0), "modbus", "10.0.0.7:50122");
    const CoreSubmission reg =
        h.Submit(BusCommand::Masked(1, 0x00010000, 0xFFFE0000), "modbus", "10.0.0.8:50123");
    ASSERT_TRUE(h.RunUntil(
        [&] { return h.OutcomeOf(pulse.id) && h.OutcomeOf(coils.id) && h.OutcomeOf(reg.id); }));
    EXPECT_TRUE(h.OutcomeOf(coils.id)->result.ok);
    EXPECT_TRUE(h.OutcomeOf(reg.id)->result.ok);
    const Outcome& ended = *h.OutcomeOf(pulse.id);
    ASSERT_TRUE(ended.result.ok) << ended.result.why;
    const auto switches = h.SwitchesTo(1);
    const auto edge = [&](bool on) {
        for (const FakeLine::Sent& s : switches)
            if (s.frame == ChannelRequest(1, 5, on).frame) return s.at;
        return BusClock::time_point::max();
    };
    const auto opened = edge(true) + kExchangeTime;  // the board's confirmation
    const auto closing = edge(false);
    ASSERT_NE(closing, BusClock::time_point::max()) << "the pulse's end never went out";
    // On time: late by at most the exchange on the line when it fell due.
    EXPECT_GE(closing - opened, 300ms);
    EXPECT_LT(closing - opened, 300ms + 25ms);
    // Answered once the board confirmed the release, not before.
    EXPECT_GE(ended.at, closing + kExchangeTime);
    ASSERT_TRUE(ended.result.state);
    EXPECT_EQ(*ended.result.state & ChannelBit(5), 0u);
    EXPECT_EQ(h.line.bus.Bitmap(0), 0x0001FF00u);
}

TEST(BusCore, APulseWhoseEndALaterCommandTookOverIsAnsweredByWhereItLeftTheRelay) {
    struct Case {
        const char* what;
        BusCommand later;
        const char* code;
    };
    const Case cases[] = {
        {"released by the later command", BusCommand::Masked(1, 0, ChannelBit(5) | ChannelBit(6)),
         ""},
        {"held on by the later command", On(1, 5), "not-confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({});
        ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
        const CoreSubmission pulse = h.Submit(BusCommand::PulseOf(1, 5, 300ms), "http", "a");
        h.RunFor(100ms);
        const CoreSubmission later = h.Submit(c.later, "modbus", "b");
        ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(pulse.id) && h.OutcomeOf(later.id); }, 1s));
        EXPECT_TRUE(h.OutcomeOf(later.id)->result.ok);
        const CommandResult& result = h.OutcomeOf(pulse.id)->result;
        EXPECT_STREQ(ResultCodeOf(result), c.code) << result.why;
        // Answered with the later command, not at the pulse's own time.
        EXPECT_LT(h.OutcomeOf(pulse.id)->at - h.OutcomeOf(later.id)->at, 1ms);
    }
}

TEST(BusCore, APulseCutShortByAStopAnswersStopping) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1); }));
    const CoreSubmission pulse = h.Submit(BusCommand::PulseOf(1, 5, 60s), "http", "10.0.0.9");
    ASSERT_TRUE(h.RunUntil([&] { return (h.line.bus.Bitmap(0) & ChannelBit(5)) != 0; }));
    h.RunFor(50ms);
    ASSERT_TRUE(h.core.BeginStop(h.now)) << "the pulse's end is still to go";
    ASSERT_TRUE(h.RunUntil([&] { return h.OutcomeOf(pulse.id) != nullptr; }, 1s));
    const CommandResult& result = h.OutcomeOf(pulse.id)->result;
    EXPECT_FALSE(result.ok);
    EXPECT_STREQ(ResultCodeOf(result), "stopping");
    EXPECT_NE(result.why.find("ended early, and the board confirmed its end"), std::string::npos)
        << result.why;
    EXPECT_EQ(h.line.bus.Bitmap(0) & ChannelBit(5), 0u);
}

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

// The time from each report of a board to its next (and from the last to `end`): the oldest
// its state has been, from the core's own view.
BusClock::duration OldestState(const Harness& h, std::uint8_t address, BusClock::time_point from,
                               BusClock::time_point end) {
    BusClock::time_point last = from;
    BusClock::duration oldest{};
    for (const PlainFace::Report& r : h.face.reports) {
        if (r.address != address || r.at < from) continue;
        oldest = std::max(oldest, r.at - last);
        last = r.at;
    }
    return std::max(oldest, end - last);
}

TEST(BusCore, AQueueKeptFullLeavesNoBoardUnpolledLongerThanTheMaximumStateAge) {
    CoreSettings settings;  // max_state_age at its default, 1000 ms
    Harness h(settings, {1, 2, 3, 4});
    ASSERT_TRUE(h.RunUntil([&] {
        return h.core.Available(1) && h.core.Available(2) && h.core.Available(3) &&
               h.core.Available(4);
    }));
    const auto maxAge = BusSchedulerSettings{}.maxStateAge;
    ASSERT_EQ(maxAge, 1000ms);
    const auto slot = std::chrono::duration_cast<BusClock::duration>(kExchangeTime + kQuietGap);
    // One source tops its queue up to the limit at every wake, switching relays of board 1.
    long submitted = 0;
    auto flood = [&] {
        while (true) {
            const int n = static_cast<int>(submitted % 32) + 1;
            const bool on = (submitted / 32) % 2 == 0;
            if (!h.Submit(on ? On(1, n) : Off(1, n), "flood").accepted) return;
            ++submitted;
        }
    };
    flood();
    const auto from = h.now;
    const auto polls0 = h.line.sent.size();
    const auto end = from + 20s;
    ASSERT_TRUE(h.RunUntil(
        [&] {
            flood();
            return h.now >= end;
        },
        21s));
    for (std::uint8_t a = 1; a <= 4; ++a) {
        SCOPED_TRACE("board " + std::to_string(a));
        EXPECT_LE(OldestState(h, a, from, h.now), maxAge + slot);
    }
    // The polls take no more of the line than that needs: boards 2 to 4 about once a second,
    // board 1 never (its commands' replies show it); the flood has the rest.
    std::map<std::uint8_t, int> polls;
    for (std::size_t i = polls0; i < h.line.sent.size(); ++i)
        if (h.line.sent[i].frame[kFrameCommand] == CMD_QUERY_STATUS)
            ++polls[h.line.sent[i].frame[kFrameAddress]];
    EXPECT_EQ(polls[1], 0);
    for (std::uint8_t a = 2; a <= 4; ++a) {
        EXPECT_GE(polls[a], 20) << int(a);
        EXPECT_LE(polls[a], 20s / (maxAge - 3 * slot) + 1) << int(a);
    }
    long done = 0;
    for (const Outcome& o : h.outcomes) done += o.source == "flood" && o.result.ok ? 1 : 0;
    const double lineRate = 20s / slot;  // commands back to back
    EXPECT_GE(static_cast<double>(done), 0.9 * lineRate) << done << " of " << lineRate;
}

// A status reply that changes several relays nobody asked to change is read again before it
// counts; one that changes a single relay is taken at once.
struct ReplyCase {
    const char* what;
    std::optional<RelayBitmap> garbled;  // a poll's reply shows this, the sum intact
    std::optional<RelayBitmap> behind;   // someone else on the line sets the board's relays
    int pollsBeforeShown;                // of `behind`, counted from the change
    std::uint64_t garbledCount;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }

class BusCoreReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(BusCoreReplies, SeveralUnaskedChangesAreReadTwice) {
    const ReplyCase& c = GetParam();
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    Reach(h, 1, ChannelBit(20));
    h.RunFor(300ms);
    const std::size_t sent0 = h.line.sent.size();
    const std::size_t reports0 = h.face.reports.size();
    if (c.garbled) h.line.garbleNextPoll[1] = *c.garbled;
    if (c.behind) h.line.SwitchBehindTheCore(1, *c.behind);
    // A toggle asked as soon as the line brought the next poll's reply: it goes from the
    // confirmed state.
    auto firstPoll = [&]() -> const FakeLine::Sent* {
        for (std::size_t k = sent0; k < h.line.sent.size(); ++k)
            if (h.line.sent[k].frame == PollRequest(1).frame) return &h.line.sent[k];
        return nullptr;
    };
    std::optional<CoreSubmission> toggle;
    ASSERT_TRUE(h.RunUntil([&] {
        if (!toggle && firstPoll() != nullptr && h.now >= firstPoll()->at + kExchangeTime) {
            toggle = h.Submit(BusCommand::Switch(1, 3, BusCommand::Action::Toggle), "mqtt");
            EXPECT_TRUE(toggle->accepted);
        }
        return toggle && h.OutcomeOf(toggle->id) != nullptr;
    }));
    const RelayBitmap truth = c.behind.value_or(ChannelBit(20)) | ChannelBit(3);
    const CommandResult& result = h.OutcomeOf(toggle->id)->result;
    EXPECT_TRUE(result.ok) << result.why;
    EXPECT_EQ(result.state, truth);
    EXPECT_EQ(h.line.bus.Bitmap(0), truth) << "the toggle was resolved from a garbled reply";
    bool shown = false;
    for (std::size_t i = reports0; i < h.face.reports.size(); ++i) {
        const PlainFace::Report& r = h.face.reports[i];
        if (r.address != 1) continue;
        EXPECT_NE(r.bitmap, c.garbled) << "a garbled reply was published";
        if (r.bitmap != c.behind) continue;
        shown = true;
        // The first report of the change: after that many polls of the board.
        int polls = 0;
        for (std::size_t k = sent0; k < h.line.sent.size() && h.line.sent[k].at < r.at; ++k)
            polls += h.line.sent[k].frame == PollRequest(1).frame ? 1 : 0;
        EXPECT_EQ(polls, c.pollsBeforeShown);
        break;
    }
    EXPECT_EQ(shown, c.behind.has_value()) << "the change was never published";
    // A reply held is read again at once, before the toggle, not at the next poll's time.
    if (c.pollsBeforeShown == 2 || c.garbled) {
        std::vector<BusClock::time_point> polls;
        for (std::size_t k = sent0; k < h.line.sent.size(); ++k)
            if (h.line.sent[k].frame == PollRequest(1).frame) polls.push_back(h.line.sent[k].at);
        ASSERT_GE(polls.size(), 2u);
        EXPECT_LE(polls[1] - polls[0], kExchangeTime + kQuietGap + 1ms);
    }
    EXPECT_EQ(h.core.BoardCounters(1).garbled, c.garbledCount);
}

TEST(BusCore, ACommandsReplyWithOtherRelaysChangedAnswersItsOwnAndReadsTheRestAgain) {
    Harness h({});
    ASSERT_TRUE(h.RunUntil([&] { return h.core.Available(1) && h.core.Available(2); }));
    Reach(h, 1, ChannelBit(20));
    // Right after a poll of board 1, so that the command is the next request to it.
    const std::size_t sent0 = h.line.sent.size();
    ASSERT_TRUE(h.RunUntil([&] {
        for (std::size_t k = sent0; k < h.line.sent.size(); ++k)
            if (h.line.sent[k].frame == PollRequest(1).frame)
                return h.now >= h.line.sent[k].at + kExchangeTime;
        return false;
    }));
    const std::size_t sent1 = h.line.sent.size();
    const std::size_t reports0 = h.face.reports.size();
    const RelayBitmap others = ChannelBit(7) | ChannelBit(8);
    h.line.SwitchBehindTheCore(1, ChannelBit(20) | others);
    const CoreSubmission s = h.Submit(On(1, 5), "mqtt");
    ASSERT_TRUE(h.RunUntil([&] {
        for (const PlainFace::Report& r : h.face.reports)
            if (r.address == 1 && (r.bitmap & others) == others) return true;
        return false;
    }));
    const std::vector<FakeLine::Sent> after(h.line.sent.begin() + static_cast<long>(sent1),
                                            h.line.sent.end());
    std::vector<RelayFrame> toOne;
    for (const FakeLine::Sent& sent : after)
        if (sent.frame[kFrameAddress] == 1) toOne.push_back(sent.frame);
    ASSERT_GE(toOne.size(), 2u);
    ASSERT_EQ(toOne[0], ChannelRequest(1, 5, true).frame) << "the command went first";
    EXPECT_EQ(toOne[1], PollRequest(1).frame) << "then the board was read again";
    // The command was answered with what it decided; relays 7 and 8 came with the second read.
    const Outcome* outcome = h.OutcomeOf(s.id);
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->result.ok);
    EXPECT_EQ(outcome->result.state, ChannelBit(20) | ChannelBit(5));
    std::vector<RelayBitmap> shown;
    for (std::size_t i = reports0; i < h.face.reports.size(); ++i)
        if (h.face.reports[i].address == 1) shown.push_back(h.face.reports[i].bitmap);
    EXPECT_EQ(shown, (std::vector<RelayBitmap>{ChannelBit(20) | ChannelBit(5),
                                               ChannelBit(20) | ChannelBit(5) | others}));
    EXPECT_EQ(h.core.BoardCounters(1).garbled, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusCoreReplies,
    ::testing::Values(
        // Relays 3 to 9: a toggle of relay 3 resolved from it would release relay 3.
        ReplyCase{"a garbled reply that passes the sum", ChannelBit(20) | 0x1FC, {}, 0, 1},
        ReplyCase{"six relays switched by someone else", {}, ChannelBit(20) | 0x1F8, 2, 0},
        ReplyCase{"one relay switched by someone else", {}, ChannelBit(20) | ChannelBit(9), 1, 0},
        ReplyCase{"one relay released by someone else", {}, RelayBitmap{0}, 1, 0}),
    CaseName());

}  // namespace
