// Pictures of the main window for people to look at, written to the build folder: at start-up,
// and while the simulated board answers with channels 1 and 32 pulled in.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QPushButton>

#include "tests/app/AppFixture.h"

namespace {

class Screenshot : public AppFixture {
protected:
    void TearDown() override {
        if (m_board.state() != QProcess::NotRunning) {
            m_board.terminate();
            EXPECT_TRUE(m_board.waitForFinished(3000));
        }
        AppFixture::TearDown();
    }

    void StartBoard() {
        m_board.start(QStringLiteral(TERVOLT_BOARD_PROGRAM),
                      {QStringLiteral("--com"), QStringLiteral("1")});
        ASSERT_TRUE(m_board.waitForStarted(3000));
        // It prints its line once COM1 is linked.
        ASSERT_TRUE(m_board.waitForReadyRead(5000)) << m_board.readAllStandardError().toStdString();
    }

    static void Save(const QImage& image, const char* name) {
        const QString path = QStringLiteral(TERVOLT_SCREENSHOT_DIR "/%1").arg(QLatin1String(name));
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }

    // The face colour in the middle of a button's left margin, away from its caption.
    QRgb FaceOf(const QImage& window, QPushButton& button) {
        const QPoint at = button.mapTo(&Window(), QPoint(6, button.height() / 2));
        return window.pixel(at * window.devicePixelRatio());
    }

    QProcess m_board;
};

TEST_F(Screenshot, StartUpAndALiveBoard) {
    WriteNameFile(
        "[地址码1]\n第1路名称=1号水泵\n第2路名称=2号水泵\n第9路名称=照明\n第32路名称=备用\n");
    StartBoard();
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    RelayPanel& panel = dlg.Panel();

    const QImage startUp = dlg.grab().toImage();
    Save(startUp, "tervolt-startup.png");
    EXPECT_EQ(FaceOf(startUp, panel.ChannelButton(1)), qRgb(255, 255, 0));
    EXPECT_EQ(FaceOf(startUp, panel.AllOnButton()), qRgb(255, 255, 255));

    QTest::mouseClick(dlg.PortButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.ChannelState(1) == RELAY_STATE_OFF; }, 3000));
    QTest::mouseClick(&panel.ChannelButton(1), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.ChannelState(1) == RELAY_STATE_ON; }, 3000));
    QTest::mouseClick(&panel.ChannelButton(32), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.ChannelState(32) == RELAY_STATE_ON; }, 3000));

    const QImage live = dlg.grab().toImage();
    Save(live, "tervolt-channels-1-and-32.png");
    EXPECT_EQ(FaceOf(live, panel.ChannelButton(1)), qRgb(0, 255, 0));
    EXPECT_EQ(FaceOf(live, panel.ChannelButton(32)), qRgb(0, 255, 0));
    EXPECT_EQ(FaceOf(live, panel.ChannelButton(2)), qRgb(255, 0, 0));
    EXPECT_EQ(dlg.PortButton()->text(), QStringLiteral("串口已打开"));
}

}  // namespace
