// The colour button: slots, look, tooltip and clicks, checked on grabbed images where the
// effect is visual.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/RelayState.h"
#include "platform/ColourButton.h"

namespace {

// Distinct slot colours, so that each situation shows which slots it used.
constexpr COLORREF kSlotColours[6] = {
    RGB(0, 160, 0),    // 0 face, held (or flat and hovered)
    RGB(255, 0, 255),  // 1 caption, held
    RGB(255, 0, 0),    // 2 face
    RGB(0, 255, 255),  // 3 caption
    RGB(0, 0, 255),    // 4 face, focused
    RGB(255, 255, 0),  // 5 kept for the focused caption
};

// Edge colours of the test palette, distinct from every slot and from black.
constexpr COLORREF kLight = RGB(230, 230, 230);
constexpr COLORREF kMidlight = RGB(180, 180, 180);
constexpr COLORREF kDark = RGB(110, 110, 110);
constexpr COLORREF kShadow = RGB(40, 40, 40);
// Not one of the palette roles set in SetUp: the frame around a focused or default raised button
// is expected in plain black.
constexpr COLORREF kBlack = RGB(0, 0, 0);

// Makes failures readable as red, green, blue. A COLORREF keeps red in its low byte, so printing
// the number itself would show the channels reversed; RGB(12, 34, 56) gives "#0c2238".
std::string Hex(COLORREF c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

// Rebuilds the pixel channel by channel, because QRgb and COLORREF store red and blue in opposite
// places and their raw values cannot be compared.
COLORREF At(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return RGB(static_cast<BYTE>(qRed(p)), static_cast<BYTE>(qGreen(p)),
               static_cast<BYTE>(qBlue(p)));
}

// Compares each channel on its own, to allow for the blended edges of drawn text. Against 255 a
// channel value of 231 still matches and 230 does not.
bool Near(COLORREF a, COLORREF b) {
    constexpr int kTolerance = 24;
    return std::abs(GetRValue(a) - GetRValue(b)) <= kTolerance &&
           std::abs(GetGValue(a) - GetGValue(b)) <= kTolerance &&
           std::abs(GetBValue(a) - GetBValue(b)) <= kTolerance;
}

// The loops include bottom() and right(), since a QRect's last row and column belong to it:
// QRect(4, 6, 1, 48) covers rows 6 to 53. The area must lie inside the image.
int CountNear(const QImage& image, const QRect& area, COLORREF colour) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += Near(At(image, x, y), colour) ? 1 : 0;
    return count;
}

// RGB32 has no transparency, so whole pixel values of two grabs can be compared directly.
QImage Grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Sends the enter or leave event directly to the widget, so the hover state does not depend on
// where the real pointer is. sendEvent returns after delivery, so a grab right afterwards sees the
// new state.
void Hover(QWidget& widget, bool over) {
    if (over) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&widget, &leave);
    }
}

// A shown, active window with the button under test and a second widget to hold the focus.
class ColourButtonTest : public ::testing::Test {
protected:
    static constexpr int W = 160;
    static constexpr int H = 60;

    // The order matters: a widget has the keyboard focus only in an active window, so the window
    // is shown, activated and waited for before the focus is placed. The focus goes to the other
    // widget, which leaves the button unfocused at the start of each test.
    void SetUp() override {
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(&button);
        layout->addWidget(&other);
        // The tests address pixels by W and H, so the layout must not stretch the button.
        button.setFixedSize(W, H);
        QFont font = button.font();
        font.setPixelSize(22);
        button.setFont(font);
        button.setText(QString::fromUtf8("第1路"));
        QPalette pal = button.palette();
        pal.setColor(QPalette::Light, CColourButton::ToQColor(kLight));
        pal.setColor(QPalette::Midlight, CColourButton::ToQColor(kMidlight));
        pal.setColor(QPalette::Dark, CColourButton::ToQColor(kDark));
        pal.setColor(QPalette::Shadow, CColourButton::ToQColor(kShadow));
        button.setPalette(pal);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        other.setFocus();
    }

    void UseSlotColours() {
        for (BYTE slot = 0; slot < 6; ++slot) button.SetColor(slot, kSlotColours[slot], TRUE);
    }

    // As the panel uses it: one face colour, its inverse for every caption.
    void UsePanelColours() {
        // Odd slots are captions and even slots are faces. With the same pair in every state, a
        // grab changes between states only through borders and caption position, not through slot
        // choice.
        for (BYTE slot = 0; slot < 6; ++slot)
            button.SetColor(slot, slot % 2 ? RGB(0, 0, 255) : RGB(255, 255, 0), TRUE);
    }

    void Focus() {
        button.setFocus();
        ASSERT_TRUE(button.hasFocus());
    }

    // Declared first and so destroyed last. The layout makes the two widgets below children of the
    // window; they are destroyed before it and take themselves off its child list, so the window
    // does not try to delete members.
    QWidget window;
    CColourButton button;
    QWidget other;
};

TEST(ColourButtonDefaults, SystemColoursFlatLookNoStateNoAutoDefault) {
    CColourButton button;
    const QPalette system = QGuiApplication::palette();
    const COLORREF face = CColourButton::FromQColor(system.color(QPalette::Button));
    const COLORREF text = CColourButton::FromQColor(system.color(QPalette::ButtonText));
    // If both system colours were equal, the loop below could not tell a face slot from a caption
    // slot.
    ASSERT_NE(face, text);
    for (BYTE slot = 0; slot < 6; ++slot)
        EXPECT_EQ(Hex(button.GetColor(slot)), Hex(slot % 2 ? text : face)) << "slot " << int(slot);
    EXPECT_EQ(button.m_relayState, RELAY_STATE_NONE);
    EXPECT_TRUE(button.IsFlatLook());
    EXPECT_FALSE(button.autoDefault());
    EXPECT_EQ(button.focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(button.toolTip().isEmpty());
}

TEST(ColourButtonSetColor, StoresOnlyTheAddressedSlotAndRejectsIndexSixAndUp) {
    constexpr COLORREF kNew = RGB(12, 34, 56);
    for (int index : {0, 1, 2, 3, 4, 5, 6, 7, 255}) {
        CColourButton button;
        for (BYTE slot = 0; slot < 6; ++slot) button.SetColor(slot, kSlotColours[slot], FALSE);
        const DWORD result = button.SetColor(static_cast<BYTE>(index), kNew, TRUE);
        // 0 means stored and 3 means refused. For index 6 and above no slot equals the index, so
        // the loop below then requires all six old colours to be intact.
        EXPECT_EQ(result, index < 6 ? 0u : 3u) << "index " << index;
        for (BYTE slot = 0; slot < 6; ++slot)
            EXPECT_EQ(Hex(button.GetColor(slot)), Hex(slot == index ? kNew : kSlotColours[slot]))
                << "index " << index << ", slot " << int(slot);
    }
}

TEST(ColourButtonSetFlat, ReturnsZeroAndSwitchesTheLook) {
    CColourButton button;
    EXPECT_EQ(button.SetFlat(FALSE, TRUE), 0u);
    EXPECT_FALSE(button.IsFlatLook());
    EXPECT_EQ(button.SetFlat(TRUE, FALSE), 0u);
    EXPECT_TRUE(button.IsFlatLook());
}

TEST(ColourButtonTooltip, ShowsWhileActiveAndIgnoresANullText) {
    CColourButton button;
    const QString first = QString::fromUtf8("点击按钮改变继电器状态");
    const QString second = QStringLiteral("second");

    // A null text on a fresh button leaves the tooltip inactive, although activation was asked
    // for.
    button.SetTooltipText(nullptr, TRUE);
    EXPECT_TRUE(button.toolTip().isEmpty());
    EXPECT_FALSE(button.IsTooltipActive());

    button.SetTooltipText(&first, TRUE);
    EXPECT_EQ(button.toolTip(), first);

    button.SetTooltipText(nullptr, FALSE);  // changes nothing, not even the activation
    EXPECT_EQ(button.toolTip(), first);
    EXPECT_TRUE(button.IsTooltipActive());

    // The new text is kept while the tooltip is inactive: toolTip() is empty, but TooltipText()
    // already returns it.
    button.SetTooltipText(&second, FALSE);
    EXPECT_TRUE(button.toolTip().isEmpty());
    EXPECT_EQ(button.TooltipText(), second);

    button.SetTooltipText(second, TRUE);
    EXPECT_EQ(button.toolTip(), second);
}

// Which slots paint the face and the caption in each situation.
TEST_F(ColourButtonTest, FaceAndCaptionComeFromTheSlotOfEachSituation) {
    struct Case {
        const char* name;
        bool flat, focused, down, hovered;
        int faceSlot, captionSlot;
    };
    // Held wins over everything and uses slots 0 and 1. Hovering does the same on a flat button
    // but changes nothing on a raised one. Focus alone changes just the face, to slot 4; the
    // caption stays on slot 3, so slot 5 is not expected in any row.
    const Case cases[] = {
        {"raised idle", false, false, false, false, 2, 3},
        {"raised hovered", false, false, false, true, 2, 3},
        {"raised focused", false, true, false, false, 4, 3},
        {"raised held", false, false, true, false, 0, 1},
        {"raised focused and held", false, true, true, false, 0, 1},
        {"flat idle", true, false, false, false, 2, 3},
        {"flat hovered", true, false, false, true, 0, 1},
        {"flat focused", true, true, false, false, 4, 3},
        {"flat focused and hovered", true, true, false, true, 0, 1},
        {"flat held", true, false, true, false, 0, 1},
    };
    UseSlotColours();
    // Inside the border, the frames and the focus rectangle, outside the caption.
    const QPoint facePoints[] = {{9, H / 2}, {W - 10, H / 2}, {W / 2, 7}, {W / 2, H - 8}};
    // Columns 8 to 151 and rows 8 to 51, which keeps the focus rectangle at column and row 4 out
    // of the count, as it is drawn in a caption colour too.
    const QRect captionArea(8, 8, W - 16, H - 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        button.SetFlat(c.flat ? TRUE : FALSE, TRUE);
        if (c.focused)
            Focus();
        else
            other.setFocus();
        // setDown changes the pressed look without a mouse press, which would move the focus to
        // the button and spoil the unfocused cases.
        button.setDown(c.down);
        Hover(button, c.hovered);

        const QImage image = Grab(button);
        for (const QPoint& p : facePoints)
            EXPECT_EQ(Hex(At(image, p.x(), p.y())), Hex(kSlotColours[c.faceSlot]))
                << "at " << p.x() << "," << p.y();
        // Smoothed text has few pixels of the pure colour, so a small minimum is enough to show
        // that the caption was drawn from this slot.
        EXPECT_GT(CountNear(image, captionArea, kSlotColours[c.captionSlot]), 10);
        for (int slot : {1, 3, 5}) {
            if (slot != c.captionSlot) {
                EXPECT_EQ(CountNear(image, captionArea, kSlotColours[slot]), 0) << "slot " << slot;
            }
        }

        // The next case sets the look and the focus before the pressed and hover states, so those
        // two are cleared here and do not carry over.
        button.setDown(false);
        Hover(button, false);
    }
}

// Pixels along the middle row and column: the border of each look and state.
TEST_F(ColourButtonTest, BorderFramesAndFocusRectangle) {
    // The 0 fields are the outermost pixel on a side and the 1 fields the next one inwards.
    struct Case {
        const char* name;
        bool flat, focused, down, hovered, isDefault;
        COLORREF left0, left1, right0, right1, top0, bottom0;
        bool focusRect;
    };
    const COLORREF kFace = kSlotColours[2], kFaceFocus = kSlotColours[4],
                   kFaceActive = kSlotColours[0];
    // Raised edges are light at the left and top, dark at the right and bottom. Focus or default
    // adds a black frame that pushes them one pixel inwards, so kLight moves from left0 to left1.
    // A held raised button has one dark line all round, while a held flat one swaps the light and
    // dark sides of the hovered look. A flat default button gets no frame.
    const Case cases[] = {
        // clang-format off
        {"raised idle", false, false, false, false, false,
         kLight, kMidlight, kShadow, kDark, kLight, kShadow, false},
        {"raised hovered", false, false, false, true, false,
         kLight, kMidlight, kShadow, kDark, kLight, kShadow, false},
        {"raised held", false, false, true, false, false,
         kDark, kFaceActive, kDark, kFaceActive, kDark, kDark, false},
        {"raised focused", false, true, false, false, false,
         kBlack, kLight, kBlack, kShadow, kBlack, kBlack, true},
        {"raised focused and held", false, true, true, false, false,
         kBlack, kDark, kBlack, kDark, kBlack, kBlack, true},
        {"raised default button", false, false, false, false, true,
         kBlack, kLight, kBlack, kShadow, kBlack, kBlack, false},
        {"flat idle", true, false, false, false, false,
         kFace, kFace, kFace, kFace, kFace, kFace, false},
        {"flat hovered", true, false, false, true, false,
         kLight, kFaceActive, kDark, kFaceActive, kLight, kDark, false},
        {"flat held", true, false, true, false, false,
         kDark, kFaceActive, kLight, kFaceActive, kDark, kLight, false},
        {"flat default button", true, false, false, false, true,
         kFace, kFace, kFace, kFace, kFace, kFace, false},
    };
    // clang-format on
    UseSlotColours();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        button.SetFlat(c.flat ? TRUE : FALSE, TRUE);
        button.setDefault(c.isDefault);
        if (c.focused)
            Focus();
        else
            other.setFocus();
        button.setDown(c.down);
        Hover(button, c.hovered);

        const QImage image = Grab(button);
        const int y = H / 2;
        EXPECT_EQ(Hex(At(image, 0, y)), Hex(c.left0));
        EXPECT_EQ(Hex(At(image, 1, y)), Hex(c.left1));
        EXPECT_EQ(Hex(At(image, W - 1, y)), Hex(c.right0));
        EXPECT_EQ(Hex(At(image, W - 2, y)), Hex(c.right1));
        EXPECT_EQ(Hex(At(image, W / 2, 0)), Hex(c.top0));
        EXPECT_EQ(Hex(At(image, W / 2, H - 1)), Hex(c.bottom0));

        // The focus rectangle lies 3 pixels inside the black frame: column and row 4.
        const COLORREF face = c.down ? kFaceActive : (c.focused ? kFaceFocus : kFace);
        // The strips start at 6, clear of the corner where the rectangle's sides meet: 48 pixels
        // down column 4 and 148 along row 4.
        const QRect leftColumn(4, 6, 1, H - 12), topRow(6, 4, W - 12, 1);
        // The focus rectangle takes the caption colour of the moment, which is slot 1 while held
        // and slot 3 otherwise.
        const int dots = CountNear(image, leftColumn, kSlotColours[c.down ? 1 : 3]) +
                         CountNear(image, topRow, kSlotColours[c.down ? 1 : 3]);
        if (c.focusRect) {
            // The two strips have 196 pixels, so more than 65 must be coloured. A line with every
            // second pixel set gives about 98, which leaves room for other dot patterns and
            // phases.
            EXPECT_GT(dots, (H - 12 + W - 12) / 3);
            // The columns on either side of the rectangle must be pure face colour over their full
            // height, which shows that it is one pixel wide and at exactly this distance from the
            // edge.
            EXPECT_EQ(CountNear(image, QRect(3, 6, 1, H - 12), face), H - 12);
            EXPECT_EQ(CountNear(image, QRect(5, 6, 1, H - 12), face), H - 12);
        } else {
            EXPECT_EQ(dots, 0);
        }

        // The default flag is cleared along with the pressed and hover states, so that no black
        // frame is left over from this case.
        button.setDown(false);
        button.setDefault(false);
        Hover(button, false);
    }
}

TEST_F(ColourButtonTest, CaptionMovesOnePixelRightAndDownWhileHeld) {
    UsePanelColours();
    button.SetFlat(FALSE, TRUE);
    const QImage idle = Grab(button);
    button.setDown(true);
    const QImage held = Grab(button);

    // Covers columns 6 to 151 and rows 6 to 51. The comparison reads one pixel further right and
    // down, up to 152 and 52, which is still clear of the border.
    const QRect inner(6, 6, W - 14, H - 14);
    int differing = 0, shiftedMismatches = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x) {
            differing += held.pixel(x, y) != idle.pixel(x, y) ? 1 : 0;
            // Each idle pixel must turn up again one column right and one row down in the held
            // image. This works only because the panel colours give the same face and caption in
            // both states.
            shiftedMismatches += held.pixel(x + 1, y + 1) != idle.pixel(x, y) ? 1 : 0;
        }
    // Without this, a button that drew no caption would pass, since a plain face matches itself at
    // any shift.
    EXPECT_GT(differing, 0);
    EXPECT_EQ(shiftedMismatches, 0);
}

TEST_F(ColourButtonTest, CaptionIsCentredAndWrapsAtWordBoundaries) {
    UsePanelColours();
    const COLORREF caption = RGB(0, 0, 255);
    const QRect area(3, 3, W - 6, H - 6);

    button.setText(QStringLiteral("IIII"));
    QImage image = Grab(button);
    // Start values outside the button on opposite sides: if no caption pixel is found, maxX stays
    // below minX and the assertion after the loop stops the test.
    int minX = W, maxX = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (Near(At(image, x, y), caption)) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    ASSERT_GE(maxX, minX);
    // Compares the free space left and right of the caption. Columns 50 to 109 would leave 50 on
    // each side; a difference of 2 allows for rounding and for the blank margins within the
    // glyphs.
    EXPECT_LE(std::abs((minX - 0) - (W - 1 - maxX)), 2) << minX << ".." << maxX;

    // Two words that do not fit on one line make two lines of caption.
    button.setFixedSize(90, 80);
    button.setText(QStringLiteral("WWW WWW"));
    image = Grab(button);
    int runs = 0;
    bool inRun = false;
    // Counts text lines as groups of adjacent rows that contain caption colour. The bounds leave
    // out 3 pixels on each side of the 90 by 80 button, so its border is not scanned.
    for (int y = 3; y < 77; ++y) {
        bool any = false;
        for (int x = 3; x < 87; ++x) any = any || Near(At(image, x, y), caption);
        // A line is counted only on the step from an empty row to a filled one, however many rows
        // it is high.
        runs += (any && !inRun) ? 1 : 0;
        inRun = any;
    }
    // One group would mean that the text did not wrap, and three or more that it was broken inside
    // a word.
    EXPECT_EQ(runs, 2);
}

TEST_F(ColourButtonTest, PressTakesTheFocusAndOneClickNotifies) {
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    ASSERT_TRUE(other.hasFocus());
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(button.hasFocus());
    // The press alone must not notify; the click comes with the release over the button.
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
}

TEST_F(ColourButtonTest, DoubleClickGivesTwoClicks) {
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    // The window system's order: press, release, double-click, release.
    QTest::mousePress(&button, Qt::LeftButton);
    QTest::mouseRelease(&button, Qt::LeftButton);
    // The second press arrives as a double-click event instead of a press. The button has to treat
    // it as one, or the release after it would give no second click and a fast user would lose a
    // switch.
    QTest::mouseDClick(&button, Qt::LeftButton);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 2);
}

// In a dialog a focused push button would become the default button on its own; these
// buttons must not, because the dialog has no default push button.
TEST(ColourButtonInDialog, FocusDoesNotMakeItTheDefaultButton) {
    QDialog dialog;
    auto* layout = new QHBoxLayout(&dialog);
    // The dialog is the parent and deletes both buttons, so the test does not.
    auto* first = new CColourButton(QStringLiteral("one"), &dialog);
    auto* second = new CColourButton(QStringLiteral("two"), &dialog);
    layout->addWidget(first);
    layout->addWidget(second);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // The focus goes to the second button, so the checks below cover both a focused button and one
    // without the focus.
    second->setFocus();
    ASSERT_TRUE(second->hasFocus());
    // Qt turns autoDefault on for push buttons inside a QDialog unless it was set explicitly, so
    // this has to hold with a dialog as parent and not just for a button standing alone.
    EXPECT_FALSE(first->autoDefault());
    EXPECT_FALSE(second->autoDefault());
    EXPECT_FALSE(first->isDefault());
    EXPECT_FALSE(second->isDefault());
}

}  // namespace
