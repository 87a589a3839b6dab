// The whole link through the real window, serial channel and a pseudo-terminal: what goes out
// on the line, when, and what the replies do to the panel.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QPushButton>

#include "tests/app/AppFixture.h"

namespace {

const RelayFrame kPoll1 = {0x55, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66};
const std::vector<std::uint8_t> kChannels1And32 = {0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4};

class LinkEndToEnd : public AppFixture {
protected:
    // Opens COM1, which leads to the test's pseudo-terminal, and waits for the first poll.
    void OpenPort() {
        LinkComPort(1, m_pty.SlaveName());
        CTervoltDlg& dlg = Window();
        ShowAndActivate();
        QTest::mouseClick(dlg.PortButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Link().m_portOpen == 1; }, 2000));
        ASSERT_EQ(m_pty.ReadFrame(1000), kPoll1);
    }

    bool PanelUnknown() {
        for (int n = 1; n <= 32; ++n) {
            if (Window().Panel().ChannelButton(n).GetColor(CColourButton::kSlotFace) !=
                RGB(255, 255, 0))
                return false;
        }
        return true;
    }

    PtyPair m_pty;
};

TEST_F(LinkEndToEnd, PollsTenTimesASecond) {
    OpenPort();
    QElapsedTimer clock;
    clock.start();
    int polls = 0;
    while (clock.elapsed() < 2000) {
        const auto frame = m_pty.ReadFrame(300);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, kPoll1);
        ++polls;
    }
    // 2 s at one frame per 100 ms tick, give or take the frame at each end and a late tick.
    EXPECT_GE(polls, 18);
    EXPECT_LE(polls, 21);
}

TEST_F(LinkEndToEnd, AToggleTakesThePlaceOfOnePoll) {
    OpenPort();
    QTest::mouseClick(&Window().Panel().ChannelButton(5), Qt::LeftButton);
    // No state reported yet, so the click releases the relay.
    RelayFrame off{};
    FillRequest(off, 1, CMD_CHANNEL_OFF, 0, 0, 0, 5);
    EXPECT_EQ(m_pty.ReadFrame(300), off);
    EXPECT_EQ(m_pty.ReadFrame(300), kPoll1);
}

TEST_F(LinkEndToEnd, AReplyRepaintsThePanel) {
    OpenPort();
    m_pty.Write(kChannels1And32);
    RelayPanel& panel = Window().Panel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.ChannelState(1) == RELAY_STATE_ON; }, 1000));
    EXPECT_EQ(panel.ChannelState(32), RELAY_STATE_ON);
    for (int n = 2; n <= 31; ++n) EXPECT_EQ(panel.ChannelState(n), RELAY_STATE_OFF) << n;
    EXPECT_EQ(panel.ChannelButton(1).GetColor(CColourButton::kSlotFace), RGB(0, 255, 0));
    EXPECT_EQ(panel.ChannelButton(2).GetColor(CColourButton::kSlotFace), RGB(255, 0, 0));

    // Now released channels switch on, and pulled-in ones off.
    QTest::mouseClick(&panel.ChannelButton(2), Qt::LeftButton);
    RelayFrame on{};
    FillRequest(on, 1, CMD_CHANNEL_ON, 0, 0, 0, 2);
    m_pty.Drain();
    std::optional<RelayFrame> frame;
    do frame = m_pty.ReadFrame(300);
    while (frame == kPoll1);
    EXPECT_EQ(frame, on);
}

TEST_F(LinkEndToEnd, ASilentBoardTurnsThePanelUnknownWithinHalfASecond) {
    OpenPort();
    m_pty.Write(kChannels1And32);
    QElapsedTimer sinceLastByte;
    sinceLastByte.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !PanelUnknown(); }, 1000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return PanelUnknown(); }, 2000));
    const qint64 ms = sinceLastByte.elapsed();
    // Five ticks: 400 to 500 ms, by where the byte fell between two ticks, plus scheduling
    // (the checks poll every few milliseconds; a busy machine delays a tick now and then).
    EXPECT_GE(ms, 390);
    EXPECT_LE(ms, 600);
    // The states reported last still decide the next click: released ones switch on.
    EXPECT_EQ(Window().Panel().ChannelState(1), RELAY_STATE_ON);
    m_pty.Drain();
    QTest::mouseClick(&Window().Panel().ChannelButton(2), Qt::LeftButton);
    RelayFrame on{};
    FillRequest(on, 1, CMD_CHANNEL_ON, 0, 0, 0, 2);
    std::optional<RelayFrame> frame;
    do frame = m_pty.ReadFrame(300);
    while (frame == kPoll1);
    EXPECT_EQ(frame, on);
}

}  // namespace
