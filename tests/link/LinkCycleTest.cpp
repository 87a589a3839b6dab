/*
 * Runs lists of clicks, settings and timer ticks through LinkCycle and checks what it does to a
 * fake port and a fake view. Cycle ties the shared LinkState, the two fakes and the LinkCycle
 * together, and its Run turns each Action into one call or one changed input. The order of the
 * actions matters: clicks only leave a request behind, and the next tick serves it, an open before
 * a command and a poll when nothing waits. The remaining tests cover the controls after an open,
 * foreign timers and the countdown that marks the link as lost.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkCycle.h"
#include "tests/support/CaseName.h"

namespace {

// Records what LinkCycle asks of the port and lets a test script which opens fail.
class FakePort : public LinkPort {
public:
    bool OpenPort(unsigned portnr) override {
        // Recorded before the result is known, so failed opens appear in the list as well.
        opens.push_back(portnr);
        bool ok = true;
        if (!results.empty()) {
            ok = results.front();
            results.pop_front();
        }
        return ok;
    }
    bool StartMonitor() override {
        ++monitorStarts;
        return true;
    }
    void WriteBytes(const std::uint8_t* data, unsigned length) override {
        // Guards the copy into an eight-byte frame. On failure it leaves only this method: the
        // write is not recorded and the test runs on, already marked as failed.
        ASSERT_EQ(length, 8u);
        RelayFrame frame;
        std::copy(data, data + length, frame.begin());
        writes.push_back(frame);
    }

    std::deque<bool> results;  // outcome of the next opens; open succeeds when empty
    std::vector<unsigned> opens;
    int monitorStarts = 0;
    std::vector<RelayFrame> writes;
};

class FakeView : public LinkView {
public:
    // A channel outside 0 to 32 makes at() throw, so a wrong channel number can't pass unnoticed.
    RelayState ChannelRelayState(int channel) override { return states.at(channel); }
    void PaintPanelUnknown() override { ++unknownPaints; }
    int TargetAddressIndex() override { return targetIndex; }
    void ShowPortState(PortState state) override { portState = state; }
    void EnablePortCombo(bool enable) override { portComboEnabled = enable; }

    // Channels count from 1, so 33 entries let channel 32 be used as an index directly; entry 0 is
    // spare. All start with no state reported.
    std::vector<RelayState> states = std::vector<RelayState>(33, RELAY_STATE_NONE);
    int unknownPaints = 0;
    // Used as the board address itself, so 7 means address 7. With -1, no selection, the frames
    // carry 0xFF.
    int targetIndex = 1;
    std::optional<PortState> portState;  // none until an open request is served
    bool portComboEnabled = true;
};

// clang-format off
enum class Op { Tick, Toggle, AllOn, AllOff, ReadAddress, WriteAddress, PortButton,
                // These five call nothing on LinkCycle. They change what it will find when it next
                // reads the view, the state or the result of an open.
                Target, PortIndex, FailNextOpen, StateOn, StateOff };
// clang-format on
struct Action {
    Op op;
    // The channel, target, or port index, depending on op; the other operations ignore it.
    int arg = 0;
};

// The cycle is declared last because it is constructed from the three members above it, and
// members are built in the order of declaration.
struct Cycle {
    LinkState state;
    FakePort port;
    FakeView view;
    LinkCycle cycle{state, port, view};

    // Keeps everything between calls, so a test can run some actions, check, and go on from there.
    void Run(const std::vector<Action>& actions) {
        for (const Action& a : actions) {
            // clang-format off
            switch (a.op) {
                case Op::Tick: cycle.OnTimer(LINK_TIMER_ID); break;
                case Op::Toggle: cycle.ToggleChannel(a.arg); break;
                case Op::AllOn: cycle.OnAllOn(); break;
                case Op::AllOff: cycle.OnAllOff(); break;
                case Op::ReadAddress: cycle.OnReadAddress(); break;
                case Op::WriteAddress: cycle.OnWriteAddress(); break;
                case Op::PortButton: cycle.OnPortButton(); break;
                case Op::Target: view.targetIndex = a.arg; break;
                // Counts from 0, while the port number counts from 1: index 2 opens port 3.
                case Op::PortIndex: state.m_portIndex = a.arg; break;
                // Queued until an open takes it, so it must come before the tick that serves the
                // open, not before the button press.
                case Op::FailNextOpen: port.results.push_back(false); break;
                case Op::StateOn: view.states.at(a.arg) = RELAY_STATE_ON; break;
                case Op::StateOff: view.states.at(a.arg) = RELAY_STATE_OFF; break;
            }
            // clang-format on
        }
    }
};

RelayFrame Request(std::uint8_t address, std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                   std::uint8_t d3, std::uint8_t d4) {
    RelayFrame frame{};
    FillRequest(frame, address, command, d1, d2, d3, d4);
    return frame;
}

const Action kTick{Op::Tick};
// The button only asks for the open; the tick performs it and sends no frame. After these two
// actions the port is open and nothing has been written.
const std::vector<Action> kOpen = {{Op::PortButton}, kTick};
// Written out in bytes, so the expected poll does not rest on FillRequest. The last byte is the
// sum 55 + 01 + 10 = 66.
const RelayFrame kPoll1 = {0x55, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66};
const RelayFrame kCh5Off = Request(1, CMD_CHANNEL_OFF, 0, 0, 0, 5);
const RelayFrame kCh5On = Request(1, CMD_CHANNEL_ON, 0, 0, 0, 5);

// Takes the first list by value and extends the copy, which leaves kOpen unchanged for the other
// cases.
std::vector<Action> Then(std::vector<Action> first, const std::vector<Action>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

struct SendCase {
    const char* what;
    std::vector<Action> actions;
    // Every frame expected, in order, polls included.
    std::vector<RelayFrame> writes;
    std::vector<unsigned> opens;
};

class WhatGoesOut : public ::testing::TestWithParam<SendCase> {};

TEST_P(WhatGoesOut, OneFramePerTickFromTheSlot) {
    const SendCase& c = GetParam();
    Cycle t;
    t.Run(c.actions);
    // Compares the whole lists, so an extra poll fails a case just as a missing command does.
    EXPECT_EQ(t.port.writes, c.writes);
    EXPECT_EQ(t.port.opens, c.opens);
}

// A single slot holds the waiting command, hence one frame for two clicks and only the later of
// two commands. Its frame is built at the click: in the case that moves the target to 9
// afterwards, it still goes to address 1. Commands clicked while the port is closed are dropped,
// but one already waiting when a reopen fails stays in the slot: the third open takes one tick and
// the next tick sends it.
INSTANTIATE_TEST_SUITE_P(
    LinkCycle, WhatGoesOut,
    ::testing::Values(
        // clang-format off
        SendCase{"the poll of address 1", Then(kOpen, {kTick}), {kPoll1}, {1}},
        SendCase{"the open tick sends nothing", kOpen, {}, {1}},
        SendCase{"two clicks on a channel give one frame",
                 Then(kOpen, {{Op::Toggle, 5}, {Op::Toggle, 5}, kTick, kTick}),
                 {kCh5Off, kPoll1}, {1}},
        SendCase{"the last command wins",
                 Then(kOpen, {{Op::Toggle, 3}, {Op::AllOff}, kTick}),
                 {Request(1, CMD_SET_ALL, 0, 0, 0, 0)}, {1}},
        SendCase{"no state reported yet sends off", Then(kOpen, {{Op::Toggle, 5}, kTick}),
                 {kCh5Off}, {1}},
        SendCase{"a channel reported on sends off",
                 Then(kOpen, {{Op::StateOn, 5}, {Op::Toggle, 5}, kTick}), {kCh5Off}, {1}},
        SendCase{"a channel reported off sends on",
                 Then(kOpen, {{Op::StateOff, 5}, {Op::Toggle, 5}, kTick}), {kCh5On}, {1}},
        SendCase{"channel 32 goes as 32 in d4",
                 Then(kOpen, {{Op::StateOff, 32}, {Op::Toggle, 32}, kTick}),
                 {Request(1, CMD_CHANNEL_ON, 0, 0, 0, 32)}, {1}},
        SendCase{"all on", Then(kOpen, {{Op::AllOn}, kTick}),
                 {Request(1, CMD_SET_ALL, 0xFF, 0xFF, 0xFF, 0xFF)}, {1}},
        SendCase{"commands while closed never go out, then or later",
                 Then({{Op::Toggle, 5}, {Op::AllOn}, {Op::ReadAddress}, {Op::WriteAddress}, kTick},
                      Then(kOpen, {kTick})),
                 {kPoll1}, {1}},
        SendCase{"two presses of the port button make one open",
                 {{Op::PortButton}, {Op::PortButton}, kTick, kTick}, {kPoll1}, {1}},
        SendCase{"a reopen and a click together: reopen first, the command next tick",
                 Then(kOpen, {kTick, {Op::PortButton}, {Op::Toggle, 5}, kTick, kTick}),
                 {kPoll1, kCh5Off}, {1, 1}},
        SendCase{"the port index becomes the port number",
                 Then({{Op::PortIndex, 2}}, kOpen), {}, {3}},
        SendCase{"COM255", Then({{Op::PortIndex, 254}}, kOpen), {}, {255}},
        SendCase{"no target selection sends to 0xFF",
                 Then(kOpen, {{Op::Target, -1}, kTick, {Op::WriteAddress}, kTick}),
                 {Request(0xFF, CMD_QUERY_STATUS, 0, 0, 0, 0),
                  Request(CONFIG_ADDRESS, CMD_WRITE_ADDRESS, 0, 0, 0, 0xFF)},
                 {1}},
        SendCase{"target 245 is an address like any other",
                 Then(kOpen, {{Op::Target, 245}, kTick}),
                 {{0x55, 0xF5, 0x10, 0, 0, 0, 0, 0x5A}}, {1}},
        SendCase{"the address commands go to 0xF5 whatever the target",
                 Then(kOpen, {{Op::Target, 7}, {Op::ReadAddress}, kTick, {Op::WriteAddress}, kTick}),
                 {{0x55, 0xF5, 0x40, 0, 0, 0, 0, 0x8A}, {0x55, 0xF5, 0x41, 0, 0, 0, 7, 0x92}},
                 {1}},
        SendCase{"the target is read when the frame is built",
                 Then(kOpen, {{Op::Toggle, 5}, {Op::Target, 9}, kTick}), {kCh5Off}, {1}},
        SendCase{"a command waiting when a reopen fails goes out after the next open",
                 Then(kOpen, {{Op::Toggle, 5}, {Op::PortButton}, {Op::FailNextOpen}, kTick, kTick,
                              {Op::PortButton}, kTick, kTick}),
                 {kCh5Off}, {1, 1, 1}}),
    // clang-format on
    CaseName());

TEST(LinkCycle, OpenOutcomeShowsOnTheControls) {
    Cycle t;
    t.Run({{Op::FailNextOpen}, {Op::PortButton}, kTick});
    EXPECT_EQ(t.state.m_portOpen, 0);
    EXPECT_EQ(t.view.portState, PortState::Closed);
    EXPECT_TRUE(t.view.portComboEnabled);
    // The monitor may start only after an open that succeeded.
    EXPECT_EQ(t.port.monitorStarts, 0);

    t.Run({{Op::PortButton}, kTick});
    EXPECT_EQ(t.state.m_portOpen, 1);
    EXPECT_EQ(t.view.portState, PortState::Open);
    EXPECT_FALSE(t.view.portComboEnabled);
    // Still 1 in total, as the failed attempt before it added none.
    EXPECT_EQ(t.port.monitorStarts, 1);

    // A failed reopen closes the port, whatever it was before.
    t.Run({{Op::FailNextOpen}, {Op::PortButton}, kTick, kTick});
    EXPECT_EQ(t.state.m_portOpen, 0);
    EXPECT_EQ(t.view.portState, PortState::Closed);
    EXPECT_TRUE(t.view.portComboEnabled);
    // Covers the whole test: the ticks that served an open sent nothing, and neither did the last
    // one, which found the port closed.
    EXPECT_EQ(t.port.writes.size(), 0u);
}

TEST(LinkCycle, OtherTimersDoNothing) {
    Cycle t;
    // With the port open, a tick of the right timer would send a poll, so an empty list of writes
    // means something here.
    t.Run(kOpen);
    // Any value above 0 serves, since a tick that counted would lower it to 2.
    t.state.m_linkCountdown = 3;
    t.cycle.OnTimer(LINK_TIMER_ID + 1);
    EXPECT_TRUE(t.port.writes.empty());
    EXPECT_EQ(t.state.m_linkCountdown, 3);
}

// Painted link-lost on every tick on which the countdown is 0, open or closed.
TEST(LinkCycle, SilentTicksPaintThePanelUnknownEveryTime) {
    struct Step {
        bool replyByteBefore;  // a reply byte reloads the countdown before this tick
        // The value once the tick is over. The tick lowers the countdown before it looks at it, so
        // a fresh reload reads 4 and the step from 1 to 0 already paints.
        int countdownAfter;
        bool painted;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {false, 0, true}, {false, 0, true},  // start-up: silent
        {true, 4, false}, {false, 3, false}, {false, 2, false}, {false, 1, false},
        {false, 0, true},                    // fifth tick after the byte
        {false, 0, true}, {false, 0, true},  // and every tick after it
        {true, 4, false},
    };
    // clang-format on
    for (bool portOpen : {false, true}) {
        // A fresh start for each port state, so that the first rows find the countdown at 0.
        Cycle t;
        if (portOpen) t.Run(kOpen);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Setting the field stands for the reply byte; nothing is received in this test.
            if (steps[i].replyByteBefore) t.state.m_linkCountdown = LINK_COUNTDOWN_TICKS;
            // Opening the port has already used a silent tick and painted once, so only the
            // difference made by this tick is checked.
            const int before = t.view.unknownPaints;
            t.Run({kTick});
            EXPECT_EQ(t.state.m_linkCountdown, steps[i].countdownAfter) << "tick " << i;
            EXPECT_EQ(t.view.unknownPaints - before, steps[i].painted ? 1 : 0)
                << "tick " << i << (portOpen ? " open" : " closed");
        }
    }
}

}  // namespace
