/*
 * Drives the main dialog through Qt events and checks what an operator would see: texts, colours,
 * focus, enabled controls and the system menu. The window tests prepare a name file or a
 * pseudo-terminal first, then take the dialog from the fixture and reach its panel, link and
 * combos through accessors. Board replies are either fed in as raw bytes or written to the
 * terminal for the event loop to pick up. A modal box blocks whoever opens it, so checks on the
 * About box are queued before it is opened. The last test is plain arithmetic and needs no window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/TervoltDlg.h"
#include "res/Resources.h"
#include "tests/app/AppFixture.h"
#include "tests/support/CaseName.h"

namespace {

using AppWindow = AppFixture;

// Channels count from 1 to 32, the same numbers as in the keys of the name file.
QString Caption(CTervoltDlg& dlg, int channel) { return dlg.Panel().ChannelButton(channel).text(); }

// The name file is written before the window is asked for, so its captions must be on the buttons
// from the start. It names channels 1 and 32, the two ends of the range, and leaves channel 2 out
// to show that a missing entry gives an empty caption.
TEST_F(AppWindow, StartsWithAddress1Com1AndAnUnknownPanel) {
    WriteNameFile("[地址码1]\n第1路名称=1号水泵\n第32路名称=备用\n");
    CTervoltDlg& dlg = Window();

    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("TervoltV1.2"));
    // The address combo's index is the address itself, while the port combo's index is the port
    // number less one: index 1 is address 1, index 0 is COM1.
    EXPECT_EQ(dlg.AddressCombo()->currentIndex(), 1);
    EXPECT_EQ(dlg.AddressCombo()->currentText(), QStringLiteral("地址1"));
    EXPECT_EQ(dlg.PortCombo()->currentIndex(), 0);
    EXPECT_EQ(dlg.PortCombo()->currentText(), QStringLiteral("COM1"));
    EXPECT_EQ(dlg.PortButton()->text(), QStringLiteral("串口未设置"));

    for (int n = 1; n <= 32; ++n) {
        CColourButton& b = dlg.Panel().ChannelButton(n);
        // Yellow with a blue caption stands for "no state heard yet". It must differ from the
        // green of a channel that is on, because an unknown relay must not look like a known one.
        EXPECT_EQ(b.GetColor(CColourButton::kSlotFace), RGB(255, 255, 0)) << n;
        EXPECT_EQ(b.GetColor(CColourButton::kSlotCaption), RGB(0, 0, 255)) << n;
        EXPECT_EQ(b.m_relayState, RELAY_STATE_NONE) << n;
    }
    EXPECT_EQ(Caption(dlg, 1), QStringLiteral("1号水泵"));
    EXPECT_EQ(Caption(dlg, 2), QString());
    EXPECT_EQ(Caption(dlg, 32), QStringLiteral("备用"));

    for (CColourButton* b : {&dlg.Panel().AllOnButton(), &dlg.Panel().AllOffButton()}) {
        EXPECT_EQ(b->GetColor(CColourButton::kSlotFace), RGB(255, 255, 255));
        EXPECT_EQ(b->GetColor(CColourButton::kSlotCaption), RGB(0, 0, 0));
    }
    EXPECT_EQ(dlg.Panel().AllOnButton().text(), QStringLiteral("全部吸和"));
    EXPECT_EQ(dlg.Panel().AllOffButton().text(), QStringLiteral("全部断开"));

    // Keyboard focus exists only in an active window, so the focus check has to come after this.
    ShowAndActivate();
    EXPECT_EQ(QApplication::focusWidget(), &dlg.Panel().ChannelButton(1));
}

TEST_F(AppWindow, ListsEveryPortAndEveryAddress) {
    CTervoltDlg& dlg = Window();
    QComboBox* ports = dlg.PortCombo();
    // One entry fewer than the address list: ports run from COM1 to COM255, addresses from 0 to
    // 255. That is why the loop below skips the port check at its last index.
    ASSERT_EQ(ports->count(), 255);
    QComboBox* addresses = dlg.AddressCombo();
    ASSERT_EQ(addresses->count(), 256);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(addresses->itemText(i), QStringLiteral("地址%1").arg(i));
        if (i < 255) {
            EXPECT_EQ(ports->itemText(i), QStringLiteral("COM%1").arg(i + 1));
        }
    }
    EXPECT_TRUE(ports->isEditable());
    EXPECT_TRUE(addresses->isEditable());
}

// Follows one choice all the way from a key press to bytes on the line. The pseudo-terminal is
// linked as port 7 before the button is pressed, so the open finds a device.
TEST_F(AppWindow, SelectingCom7OpensPort7) {
    PtyPair pty;
    LinkComPort(7, pty.SlaveName());
    CTervoltDlg& dlg = Window();
    ShowAndActivate();

    // As the operator would: pick COM7 from the list, then press the port button.
    dlg.PortCombo()->setFocus();
    // Six steps down from index 0 (COM1) end at index 6, which is COM7.
    for (int i = 0; i < 6; ++i) QTest::keyClick(dlg.PortCombo(), Qt::Key_Down);
    EXPECT_EQ(dlg.Link().m_portIndex, 6);
    QTest::mouseClick(dlg.PortButton(), Qt::LeftButton);

    // Opening completes while the event loop runs, so the test waits for the state instead of
    // reading it right after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Link().m_portOpen == 1; }, 2000));
    EXPECT_EQ(dlg.PortButton()->text(), QStringLiteral("串口已打开"));
    // The port cannot be changed while it is open.
    EXPECT_FALSE(dlg.PortCombo()->isEnabled());
    // The poll goes out on the line that COM7 stands for.
    EXPECT_TRUE(pty.ReadFrame(1000).has_value());
}

TEST_F(AppWindow, OpeningAPortThatIsNotThereSaysSo) {
    CTervoltDlg& dlg = Window();
    dlg.PortCombo()->setCurrentIndex(200);
    // setCurrentIndex() does not emit activated(), which Qt keeps for choices made by the user, so
    // the signal is sent by hand to make the dialog take the port over.
    emit dlg.PortCombo()->activated(200);  // COM201: no link, no such device
    QTest::mouseClick(dlg.PortButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dlg.PortButton()->text() == QStringLiteral("串口未连接"); }, 2000));
    // After a failed open the list stays usable, so that another port can be picked, and the tool
    // tip names the port that was tried.
    EXPECT_TRUE(dlg.PortCombo()->isEnabled());
    EXPECT_TRUE(dlg.PortButton()->toolTip().contains(QStringLiteral("COM201")));
}

// Choosing an address changes the names on the buttons and nothing else: the relay states and
// colours already shown stay, and no request is queued.
TEST_F(AppWindow, UserAddressSelectionReloadsCaptionsOnly) {
    WriteNameFile("[地址码1]\n第1路名称=泵\n[地址码2]\n第1路名称=灯\n第2路名称=风扇\n");
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    // The four data bytes 80 00 00 01 form the bitmap 0x80000001, bit 31 for channel 32 and bit 0
    // for channel 1. The last byte is the sum of the seven before it: 22 + 01 + 10 + 80 + 01 = B4
    // in hex.
    FeedBytes(dlg, {0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4});  // channels 1 and 32 on
    ASSERT_EQ(dlg.Panel().ChannelState(1), RELAY_STATE_ON);

    dlg.AddressCombo()->setFocus();
    QTest::keyClick(dlg.AddressCombo(), Qt::Key_Down);
    EXPECT_EQ(dlg.AddressCombo()->currentIndex(), 2);
    EXPECT_EQ(Caption(dlg, 1), QStringLiteral("灯"));
    EXPECT_EQ(Caption(dlg, 2), QStringLiteral("风扇"));
    EXPECT_EQ(dlg.Panel().ChannelState(1), RELAY_STATE_ON);
    EXPECT_EQ(dlg.Panel().ChannelButton(1).GetColor(CColourButton::kSlotFace), RGB(0, 255, 0));
    // One reply covers all 32 channels, so channel 2 is now known to be off and no longer unknown.
    EXPECT_EQ(dlg.Panel().ChannelState(2), RELAY_STATE_OFF);
    EXPECT_EQ(dlg.Link().m_txPending, 0);

    // The file is read afresh: an edit shows at the next selection.
    WriteNameFile("[地址码1]\n第1路名称=新泵\n");
    QTest::keyClick(dlg.AddressCombo(), Qt::Key_Up);
    EXPECT_EQ(Caption(dlg, 1), QStringLiteral("新泵"));
}

// The counterpart of the test above: here the board, not the user, names the address. The combo
// moves to 5, yet channel 1 keeps the caption of address 1 although the file has another one for
// address 5.
TEST_F(AppWindow, AddressReplySelectsWithoutReloadingCaptions) {
    WriteNameFile("[地址码1]\n第1路名称=泵\n[地址码5]\n第1路名称=灯\n");
    CTervoltDlg& dlg = Window();
    FeedBytes(dlg, {0x22, 0x05, 0x40, 0x00, 0x00, 0x00, 0x00, 0x67});
    EXPECT_EQ(dlg.AddressCombo()->currentIndex(), 5);
    EXPECT_EQ(dlg.AddressCombo()->currentText(), QStringLiteral("地址5"));
    EXPECT_EQ(Caption(dlg, 1), QStringLiteral("泵"));
}

TEST_F(AppWindow, TypingIntoTheCombosSelectsNothing) {
    WriteNameFile("[地址码7]\n第1路名称=灯\n");
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    // The spies are set up before any typing so that no early signal is missed.
    QSignalSpy portActivated(dlg.PortCombo(), &QComboBox::activated);
    QSignalSpy addressActivated(dlg.AddressCombo(), &QComboBox::activated);
    dlg.AddressCombo()->setFocus();
    // With the old text selected the typed key replaces it; otherwise it would be added to the
    // current entry.
    dlg.AddressCombo()->lineEdit()->selectAll();
    QTest::keyClicks(dlg.AddressCombo(), QStringLiteral("7"));
    dlg.PortCombo()->setFocus();
    dlg.PortCombo()->lineEdit()->selectAll();
    QTest::keyClicks(dlg.PortCombo(), QStringLiteral("COM9"));
    EXPECT_EQ(portActivated.count(), 0);
    EXPECT_EQ(addressActivated.count(), 0);
    // "COM9" is the exact text of a list entry, yet the link stays on index 0 until an entry is
    // really chosen.
    EXPECT_EQ(dlg.Link().m_portIndex, 0);
    // The file names channel 1 for address 7 alone, so an empty caption shows that the typed 7 did
    // not reload the names.
    EXPECT_EQ(Caption(dlg, 1), QString());
}

// One key pressed with the focus either on channel button 3 or in the address combo. `closes` also
// decides the click count: a key that closes the dialog must not click the button, and the one
// that does not close it must click once.
struct KeyCase {
    const char* what;
    int key;
    bool focusOnButton;
    bool closes;
};

class AppKeys : public AppFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(AppKeys, EscEndsEnterClicksAFocusedButton) {
    const KeyCase& c = GetParam();
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    // The two pointers have different types, so both are cast to their common base for the
    // conditional to compile.
    QWidget* target = c.focusOnButton ? static_cast<QWidget*>(&dlg.Panel().ChannelButton(3))
                                      : static_cast<QWidget*>(dlg.AddressCombo());
    target->setFocus();
    // The key below goes to whatever widget has the focus, so the focus must have arrived first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->hasFocus(); }, 1000));
    QSignalSpy clicked(&dlg.Panel().ChannelButton(3), &QPushButton::clicked);
    QSignalSpy finished(&dlg, &QDialog::finished);

    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(c.key));

    EXPECT_EQ(finished.count(), c.closes ? 1 : 0);
    EXPECT_EQ(dlg.isVisible(), !c.closes);
    EXPECT_EQ(clicked.count(), c.closes ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    AppWindow, AppKeys,
    ::testing::Values(KeyCase{"esc on a button", Qt::Key_Escape, true, true},
                      KeyCase{"esc in a combo", Qt::Key_Escape, false, true},
                      KeyCase{"enter in a combo", Qt::Key_Return, false, true},
                      KeyCase{"keypad enter in a combo", Qt::Key_Enter, false, true},
                      KeyCase{"enter on a button clicks it", Qt::Key_Return, true, false}),
    CaseName());

TEST_F(AppWindow, CloseBoxEndsTheProgram) {
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    QSignalSpy finished(&dlg, &QDialog::finished);
    EXPECT_TRUE(dlg.close());
    // Exactly one finished signal: closing the window must go through the dialog's normal end, and
    // once.
    EXPECT_EQ(finished.count(), 1);
}

// The order matters as well as the texts: close, a separator, then About. The first action is
// triggered to show that it ends the dialog just as the close box does.
TEST_F(AppWindow, SystemMenuEndsWithTheAboutItem) {
    CTervoltDlg& dlg = Window();
    const QList<QAction*> actions = dlg.SystemMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("关闭(&C)"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("关于 Tervolt(&A)..."));

    ShowAndActivate();
    QSignalSpy finished(&dlg, &QDialog::finished);
    actions[0]->trigger();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(dlg.isVisible());
}

// Runs `inspect` on the About box once it is up, then closes it with its own button.
void WithAboutBox(const std::function<void(QDialog*)>& inspect) {
    // The timer fires once an event loop runs, which is the one of the modal box, so this must be
    // called before the box is opened. `inspect` is captured by copy because this function has
    // returned by then; what `inspect` itself refers to must outlive the box.
    QTimer::singleShot(0, [inspect] {
        ASSERT_TRUE(
            QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 2000));
        auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        inspect(about);
        auto* ok = qobject_cast<QPushButton*>(GetDlgItem(about, IDOK));
        ASSERT_NE(ok, nullptr);
        ok->click();
    });
}

TEST_F(AppWindow, AboutBoxFromTheSystemMenuCommands) {
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    // The three commands differ only in their low four bits. Windows keeps those bits of a system
    // command for itself, so 0x0011 and 0x001F must be taken as 0x0010.
    for (UINT command : {0x0010u, 0x0011u, 0x001Fu}) {
        // The checks inside the callback do not run if no box appears; this flag turns that case
        // into a failure.
        bool seen = false;
        WithAboutBox([&](QDialog* about) {
            seen = true;
            EXPECT_EQ(about->windowTitle(), QStringLiteral("关于本软件"));
            bool hasText = false;
            for (QLabel* label : about->findChildren<QLabel*>())
                hasText = hasText || label->text() == QStringLiteral("TervoltV8.0");
            EXPECT_TRUE(hasText);
            auto* ok = qobject_cast<QPushButton*>(GetDlgItem(about, IDOK));
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->text(), QStringLiteral("确定"));
        });
        dlg.OnSysCommand(command, 0);
        EXPECT_TRUE(seen) << command;
    }
    EXPECT_TRUE(dlg.isVisible());
}

// Opens a modal box over a live link. The callback runs inside the box's event loop, so a poll
// arriving at the other end shows that the link's timers and reads are still served there.
TEST_F(AppWindow, TheLinkRunsWhileTheAboutBoxIsOpen) {
    PtyPair pty;
    LinkComPort(1, pty.SlaveName());
    CTervoltDlg& dlg = Window();
    ShowAndActivate();
    QTest::mouseClick(dlg.PortButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Link().m_portOpen == 1; }, 2000));

    WithAboutBox([&](QDialog*) {
        // Polls keep going out and a reply is still shown.
        ASSERT_TRUE(pty.ReadFrame(1000).has_value());
        pty.Write({0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4});
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return dlg.Panel().ChannelState(32) == RELAY_STATE_ON; }, 2000));
        // A second poll after the reply shows that the exchange goes on, and that the first was
        // not just left over from before the box.
        EXPECT_TRUE(pty.ReadFrame(1000).has_value());
    });
    dlg.OnSysCommand(ID_SYSMENU_ABOUT, 0);
    EXPECT_EQ(dlg.Panel().ChannelState(32), RELAY_STATE_ON);
}

// Client and icon are squares of the given side, so one expected value serves for both
// coordinates.
struct IconCase {
    const char* what;
    int client, icon, expected;
};

// The expected values fit (client - icon + 1) / 2 in integer division. For 100 and 32 that is 69 /
// 2 = 34, for 33 and 32 it is 2 / 2 = 1. For 20 and 32 it is -11 / 2 = -5, where rounding down
// would give -6.
TEST(IconicIcon, CentredTruncatingTowardZero) {
    const IconCase cases[] = {
        {"wide client", 100, 32, 34},
        {"narrow client truncates toward zero", 20, 32, -5},
        {"exact fit", 32, 32, 0},
        {"odd difference rounds up", 33, 32, 1},
    };
    for (const IconCase& c : cases) {
        const QPoint at = IconicIconPosition(QSize(c.client, c.client), QSize(c.icon, c.icon));
        EXPECT_EQ(at.x(), c.expected) << c.what;
        EXPECT_EQ(at.y(), c.expected) << c.what;
    }
}

}  // namespace
