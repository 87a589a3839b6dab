// The HTTP face's clocks on its connections, on a clock of the test's own: when each kind of
// connection's time is up, that bytes dripping in do not push a request's end back, and which
// connection gives way to a newcomer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/http/ConnectionClocks.h"

namespace {

using Clock = ConnectionClocks::Clock;
using std::chrono::milliseconds;
using Phase = ConnectionClocks::Phase;

// Instants are offsets from t0, one hour past the clock's zero point, so a time_point left at its
// default value cannot equal any instant used here. At(1500) is t0 plus 1.5 s.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
Clock::time_point At(int ms) { return t0 + milliseconds(ms); }

// request_timeout 3 s, idle 1.5 s.
ConnectionClocks Clocks() { return ConnectionClocks(milliseconds(3000), milliseconds(1500)); }

// Each step stands for the ConnectionClocks call of the same name, so the tables below can spell
// out a connection's life as data.
enum class Step { Opened, Began, Whole, Completed };
struct Event {
    Step step;
    // Offset from t0. It has no effect for Whole, which takes no time, so the tables write 0 there
    // even after a later step.
    int ms;
};

// Replays one connection's events in list order, without sorting or checking them. With several
// connections, one is replayed to its end before the next starts, so calls may reach the clocks
// out of time order: a Began at 300 for connection 1 comes before an Opened at 100 for connection
// 2. Expected results therefore rest on the instants passed in, not on the order of calls.
void Apply(ConnectionClocks& clocks, ConnectionClocks::Id id, const std::vector<Event>& events) {
    for (const Event& e : events) {
        switch (e.step) {
            case Step::Opened:
                clocks.Opened(id, At(e.ms));
                break;
            case Step::Began:
                clocks.Began(id, At(e.ms));
                break;
            case Step::Whole:
                clocks.Whole(id);
                break;
            case Step::Completed:
                clocks.Completed(id, At(e.ms));
                break;
        }
    }
}

TEST(ConnectionClocks, EachConnectionIsDueWhenItsPhaseAllowsNoMore) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        Phase phase;
        std::optional<int> dueMs;  // none: no clock runs
    };
    // The due times follow from the two limits in Clocks(): a silent connection opened at 0 is due
    // at 0 + 1500, a first byte at 200 gives 200 + 3000 = 3200, an answer completed at 5000 gives
    // 5000 + 1500 = 6500, and a next request begun at 6000 gives 6000 + 3000 = 9000. Opening at 0
    // no longer counts once a byte has come.
    const Case cases[] = {
        {"silent: the idle time from its opening", {{Step::Opened, 0}}, Phase::Silent, 1500},
        {"a request: request_timeout from its first byte",
         {{Step::Opened, 0}, {Step::Began, 200}},
         Phase::Receiving,
         3200},
        // A byte now and then is the same request: its end is not pushed back.
        {"dripped bytes do not restart the request's clock",
         {{Step::Opened, 0}, {Step::Began, 200}, {Step::Began, 2700}, {Step::Began, 3100}},
         Phase::Receiving,
         3200},
        {"whole: no clock while it is answered",
         {{Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}},
         Phase::Served,
         std::nullopt},
        {"answered and kept alive: idle from the answer",
         {{Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}, {Step::Completed, 5000}},
         Phase::Idle,
         6500},
        {"the next request starts a clock of its own",
         {{Step::Opened, 0},
          {Step::Began, 0},
          {Step::Whole, 0},
          {Step::Completed, 5000},
          {Step::Began, 6000}},
         Phase::Receiving,
         9000},
        {"a request of a kept-alive connection, whole",
         {{Step::Opened, 0},
          {Step::Began, 0},
          {Step::Whole, 0},
          {Step::Completed, 5000},
          {Step::Began, 6000},
          {Step::Whole, 0}},
         Phase::Served,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh clocks for each case, since id 7 is used again and must not carry a phase over
        // from the case before.
        ConnectionClocks clocks = Clocks();
        Apply(clocks, 7, c.events);
        EXPECT_EQ(clocks.PhaseOf(7), c.phase);
        if (!c.dueMs) {
            // With no clock running the next deadline is the largest time_point, not an empty
            // value, so it can be compared like any other instant. The probe at 1000 s lies far
            // beyond both limits.
            EXPECT_EQ(clocks.NextDeadline(), Clock::time_point::max());
            EXPECT_TRUE(clocks.Overdue(At(1000000)).empty());
            // The checks below read *c.dueMs, which must not be done on an empty optional.
            continue;
        }
        EXPECT_EQ(clocks.NextDeadline(), At(*c.dueMs));
        // The two probes pin the edge to the millisecond: a connection due at 3200 is not overdue
        // at 3199 but is at 3200, so the deadline itself counts as overdue.
        EXPECT_TRUE(clocks.Overdue(At(*c.dueMs - 1)).empty());
        EXPECT_EQ(clocks.Overdue(At(*c.dueMs)), std::vector<ConnectionClocks::Id>{7});
    }
}

TEST(ConnectionClocks, TheEarliestDeadlineOfSeveralAndOnlyTheOverdueOnes) {
    ConnectionClocks clocks = Clocks();
    Apply(clocks, 1, {{Step::Opened, 0}, {Step::Began, 0}});                    // due 3000
    Apply(clocks, 2, {{Step::Opened, 1000}});                                   // due 2500
    Apply(clocks, 3, {{Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}});  // none
    EXPECT_EQ(clocks.NextDeadline(), At(2500));
    EXPECT_EQ(clocks.Overdue(At(2600)), std::vector<ConnectionClocks::Id>{2});
    // Connection 2 is reported again after the call at 2600, so asking does not remove it; only
    // Forget does. The ids come as 1, 2 although 2 was due first. The outer parentheses keep the
    // macro from splitting its arguments at the comma between the braces.
    EXPECT_EQ(clocks.Overdue(At(3000)), (std::vector<ConnectionClocks::Id>{1, 2}));
    clocks.Forget(2);
    EXPECT_EQ(clocks.NextDeadline(), At(3000));
    // Connections 1 and 3 are left: one being served still counts, though no clock runs for it.
    EXPECT_EQ(clocks.Count(), 2u);
    EXPECT_FALSE(clocks.PhaseOf(2));
}

TEST(ConnectionClocks, TheSlowestGivesWayAndAConnectionBeingServedNever) {
    // Each connection: its id and events; the one expected to give way.
    struct Connection {
        ConnectionClocks::Id id;
        std::vector<Event> events;
    };
    // These three histories are shared by the cases below. The instants that matter are 100, when
    // idle completed its answer, and 150, when laterRequest began its second request.
    const std::vector<Event> served = {{Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}};
    const std::vector<Event> idle = {
        {Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}, {Step::Completed, 100}};
    const std::vector<Event> laterRequest = {{Step::Opened, 0},
                                             {Step::Began, 0},
                                             {Step::Whole, 0},
                                             {Step::Completed, 100},
                                             {Step::Began, 150}};
    struct Case {
        const char* name;
        std::vector<Connection> connections;
        std::optional<ConnectionClocks::Id> gives;
    };
    // Connections that never completed a request go first, and within each group the earliest
    // instant decides: the opening for a silent one, the first byte for a receiving one, the
    // answer for an idle one. In the first case 2 has been silent since 100 and 1 receiving since
    // 300, so 2 gives way. In the fourth, 2 goes although it began at 900 and the idle one has
    // waited since 100, because 2 has completed nothing.
    const Case cases[] = {
        {"a connection silent longer than another drips",
         {{1, {{Step::Opened, 0}, {Step::Began, 300}}}, {2, {{Step::Opened, 100}}}},
         2},
        // A client that connected just now and has not sent yet is the newest of all.
        {"a dripping one before one silent only since just now",
         {{1, {{Step::Opened, 0}, {Step::Began, 10}}}, {2, {{Step::Opened, 500}}}},
         1},
        {"of unfinished first requests, the one begun first",
         {{1, {{Step::Opened, 0}, {Step::Began, 300}}},
          {2, {{Step::Opened, 100}, {Step::Began, 200}}},
          {3, {{Step::Opened, 400}, {Step::Began, 400}}}},
         2},
        {"a connection that never completed a request before one idle longer",
         {{1, idle}, {2, {{Step::Opened, 900}, {Step::Began, 900}}}},
         2},
        {"of connections that completed one, the one idle or receiving longest",
         {{1, laterRequest}, {2, idle}},
         2},
        {"the longest idle of several",
         {{1, laterRequest},
          {2, idle},
          {3, {{Step::Opened, 0}, {Step::Began, 0}, {Step::Whole, 0}, {Step::Completed, 50}}}},
         3},
        {"a later request under way rather than one being served",
         {{1, served}, {2, laterRequest}},
         2},
        {"none while every one is served", {{1, served}, {2, served}}, std::nullopt},
        {"none without connections", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionClocks clocks = Clocks();
        for (const Connection& connection : c.connections)
            Apply(clocks, connection.id, connection.events);
        // GiveWay is given no current time, so its choice rests on the recorded instants alone. An
        // empty expectation matches only an empty answer.
        EXPECT_EQ(clocks.GiveWay(), c.gives);
    }
}

}  // namespace
