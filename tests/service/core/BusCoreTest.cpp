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
