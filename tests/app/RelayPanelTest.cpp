// The relay panel: the channel table, the colours and stored states that its painting
// operations leave in the buttons, and what a painted button looks like.
#include <gtest/gtest.h>
#include <QFont>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "app/RelayPanel.h"
#include "platform/ColourButton.h"
#include "res/Resources.h"

namespace {

// Each line pairs a colour with its byte-wise inverse, the face and caption of one button: yellow
// (255, 255, 0) goes with blue (0, 0, 255).
constexpr COLORREF kYellow = RGB(255, 255, 0), kBlue = RGB(0, 0, 255);
constexpr COLORREF kGreen = RGB(0, 255, 0), kMagenta = RGB(255, 0, 255);
constexpr COLORREF kRed = RGB(255, 0, 0), kCyan = RGB(0, 255, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = RGB(0, 0, 0);

const char* const kTooltip = "点击按钮改变继电器状态";

// Gives colours in red, green, blue order, so a failed comparison prints yellow as #ffff00; the
// COLORREF number itself keeps red in its lowest byte.
std::string Hex(COLORREF c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

// Face colour in slots 0, 2, 4 and caption colour in 1, 3, 5.
void ExpectColours(const CColourButton& button, COLORREF face, COLORREF caption,
                   const std::string& what) {
    for (BYTE slot = 0; slot < 6; ++slot)
        EXPECT_EQ(Hex(button.GetColor(slot)), Hex(slot % 2 ? caption : face))
            << what << ", slot " << int(slot);
}

// The panel's look: raised, with the operator's tooltip.
void ExpectPanelLook(const CColourButton& button, const std::string& what) {
    EXPECT_FALSE(button.IsFlatLook()) << what;
    EXPECT_EQ(button.toolTip(), QString::fromUtf8(kTooltip)) << what;
}

// QRgb and COLORREF hold red and blue in opposite places, so the value is rebuilt byte by byte and
// not cast.
COLORREF At(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return RGB(static_cast<BYTE>(qRed(p)), static_cast<BYTE>(qGreen(p)),
               static_cast<BYTE>(qBlue(p)));
}

// Allows 24 steps per colour for smoothed glyph edges. Beside blue (0, 0, 255), a pixel of (20,
// 20, 235) counts, while (128, 128, 127), halfway to a yellow face, does not. The bytes are
// promoted to int, so a negative difference does not wrap before abs().
bool Near(COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= 24 &&
           std::abs(GetGValue(a) - GetGValue(b)) <= 24 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 24;
}

// Samples a grabbed button: the face beside the caption, and caption-coloured glyph pixels.
void ExpectOnScreen(CColourButton& button, COLORREF face, COLORREF caption,
                    const std::string& what) {
    // grab() renders the widget into a pixmap, so the button need not be shown in a window.
    const QImage image = button.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int w = image.width(), h = image.height();
    // For a button of 120 by 44 pixels these points are (6, 22), (113, 22) and (60, 4): left,
    // right and above the caption. The face must match exactly there, unlike the glyphs.
    for (const auto& [x, y] : {std::pair{6, h / 2}, std::pair{w - 7, h / 2}, std::pair{w / 2, 4}})
        EXPECT_EQ(Hex(At(image, x, y)), Hex(face)) << what << " at " << x << "," << y;
    // A margin of 4 pixels is left out, so that a dark or light border is not counted as part of
    // the caption.
    int glyphPixels = 0;
    for (int y = 4; y < h - 4; ++y)
        for (int x = 4; x < w - 4; ++x) glyphPixels += Near(At(image, x, y), caption) ? 1 : 0;
    EXPECT_GT(glyphPixels, 10) << what;
}

// The caption of control `id` in the main window's template: the panel's only source of them.
QString TemplateCaption(int id) {
    for (const DlgItemTemplate& item : FindDialogTemplate(IDD_TERVOLT_DIALOG)->items) {
        if (item.id == id) return QString::fromUtf8(item.text);
    }
    // ADD_FAILURE lets the function go on and return a value; a fatal ASSERT can only be used
    // where the function returns void.
    ADD_FAILURE() << "no control " << id << " in the main window's template";
    return {};
}

class RelayPanelTest : public ::testing::Test {
protected:
    // The panel works on the fixture's own buttons. They get the template's captions afterwards,
    // through the ids of the channel table, so button i always carries the caption of channel i +
    // 1.
    RelayPanelTest() : panel(Pointers(), allOn, allOff) {
        const auto& table = RelayPanel::ChannelTable();
        for (int i = 0; i < RelayPanel::kChannelCount; ++i)
            Prepare(channels[i], TemplateCaption(table[i].controlId));
        Prepare(allOn, TemplateCaption(RelayPanel::kAllOnControl));
        Prepare(allOff, TemplateCaption(RelayPanel::kAllOffControl));
    }

    // Size and font are fixed so that the sampling points of ExpectOnScreen lie beside the caption
    // and not on it.
    static void Prepare(CColourButton& button, const QString& caption) {
        button.setText(caption);
        button.resize(120, 44);
        QFont font = button.font();
        font.setPixelSize(18);
        button.setFont(font);
    }

    // Runs while `panel` is being initialized. That works because `channels` is declared before it
    // and is already built.
    std::array<CColourButton*, RelayPanel::kChannelCount> Pointers() {
        std::array<CColourButton*, RelayPanel::kChannelCount> pointers{};
        for (int i = 0; i < RelayPanel::kChannelCount; ++i) pointers[i] = &channels[i];
        return pointers;
    }

    std::array<CColourButton, RelayPanel::kChannelCount> channels;
    CColourButton allOn, allOff;
    // Must stay below the buttons: members are built in this order and destroyed in reverse, so
    // the panel never outlives the buttons it was given.
    RelayPanel panel;
};

TEST(RelayPanelTable, ControlsCaptionsBitsAndGridPlaces) {
    const auto& table = RelayPanel::ChannelTable();
    // Sets drop duplicates, so a size of 32 at the end proves that no two channels share a
    // control, a bit or a place.
    std::set<int> controls, bits;
    std::set<std::pair<int, int>> places;
    for (int n = 1; n <= RelayPanel::kChannelCount; ++n) {
        const ChannelInfo& info = table[n - 1];
        SCOPED_TRACE("channel " + std::to_string(n));
        EXPECT_EQ(info.channel, n);
        EXPECT_EQ(TemplateCaption(info.controlId), QStringLiteral("第%1路").arg(n));
        EXPECT_EQ(info.statusBit, n - 1);
        // Channel 8 ends column 1 in row 8, and channel 17 gives 16 / 8 + 1 = 3 and 16 % 8 + 1 =
        // 1, the top of column 3.
        EXPECT_EQ(info.column, (n - 1) / 8 + 1);  // 4 columns of 8, filled column by column
        EXPECT_EQ(info.row, (n - 1) % 8 + 1);
        controls.insert(info.controlId);
        bits.insert(info.statusBit);
        places.insert({info.column, info.row});
        EXPECT_EQ(RelayPanel::ChannelOfControl(info.controlId), n);
    }
    EXPECT_EQ(controls.size(), 32u);
    EXPECT_EQ(bits.size(), 32u);
    EXPECT_EQ(places.size(), 32u);

    // The ids are not consecutive: these belong to other controls of the window.
    for (int other : {RelayPanel::kAllOnControl, RelayPanel::kAllOffControl, 1022, 1028, 1030, 1031,
                      1032, 1002, 1042, 0}) {
        // ChannelOfControl answers 0 for a control that is no channel, which cannot be mistaken
        // for one as channels count from 1.
        EXPECT_EQ(controls.count(other), 0u) << other;
        EXPECT_EQ(RelayPanel::ChannelOfControl(other), 0) << other;
    }
    // Where the ids jump.
    const std::pair<int, int> landmarks[] = {{1, 1003},  {16, 1018}, {17, 1021}, {18, 1023},
                                             {22, 1027}, {23, 1029}, {24, 1033}, {32, 1041}};
    // The pairs pin the ends of the runs: 1003 + 15 = 1018 for channels 1 to 16, 1023 + 4 = 1027
    // for 18 to 22, and 1033 + 8 = 1041 for 24 to 32.
    for (const auto& [channel, control] : landmarks)
        EXPECT_EQ(table[channel - 1].controlId, control) << "channel " << channel;

    EXPECT_EQ(RelayPanel::kAllOnControl, 1019);
    EXPECT_EQ(RelayPanel::kAllOffControl, 1020);
    EXPECT_EQ(TemplateCaption(RelayPanel::kAllOnControl), QStringLiteral("全部吸和"));
    EXPECT_EQ(TemplateCaption(RelayPanel::kAllOffControl), QStringLiteral("全部断开"));
}

TEST_F(RelayPanelTest, ButtonsAreReachedByChannelNumber) {
    for (int n = 1; n <= RelayPanel::kChannelCount; ++n) {
        // Addresses are compared, so the panel must hand out the very buttons it was given and not
        // copies.
        EXPECT_EQ(&panel.ChannelButton(n), &channels[n - 1]) << n;
        EXPECT_EQ(panel.ChannelState(n), RELAY_STATE_NONE) << n;
    }
    EXPECT_EQ(&panel.AllOnButton(), &allOn);
    EXPECT_EQ(&panel.AllOffButton(), &allOff);
}

TEST_F(RelayPanelTest, UnknownPaintsYellowChannelsAndWhiteAllButtonsAndKeepsStates) {
    // Comes first so that there are stored states which the repaint could wrongly clear.
    panel.ShowStatusBitmap(0x00000005);  // channels 1 and 3 on, the rest off
    panel.PaintPanelUnknown();

    for (int n = 1; n <= RelayPanel::kChannelCount; ++n) {
        const std::string what = "channel " + std::to_string(n);
        ExpectColours(channels[n - 1], kYellow, kBlue, what);
        ExpectPanelLook(channels[n - 1], what);
        EXPECT_EQ(panel.ChannelState(n), (n == 1 || n == 3) ? RELAY_STATE_ON : RELAY_STATE_OFF)
            << what;
    }
    for (CColourButton* button : {&allOn, &allOff}) {
        ExpectColours(*button, kWhite, kBlack, "all-button");
        ExpectPanelLook(*button, "all-button");
        // The all-buttons stand for no single relay, so they never take on a state.
        EXPECT_EQ(button->m_relayState, RELAY_STATE_NONE);
    }

    ExpectOnScreen(channels[0], kYellow, kBlue, "channel 1");
    ExpectOnScreen(channels[31], kYellow, kBlue, "channel 32");
    ExpectOnScreen(allOn, kWhite, kBlack, "all on");
    ExpectOnScreen(allOff, kWhite, kBlack, "all off");
}

TEST_F(RelayPanelTest, UnknownBeforeAnyReplyLeavesStatesNone) {
    panel.PaintPanelUnknown();
    for (int n = 1; n <= RelayPanel::kChannelCount; ++n)
        EXPECT_EQ(panel.ChannelState(n), RELAY_STATE_NONE) << n;
}

TEST_F(RelayPanelTest, StatusBitmapPaintsAndStoresEveryChannel) {
    // Besides all and none, each value sets one bit: channels 1, 32, 17, 9 and 25. The lowest bit
    // of every byte is among them, so a wrong byte order would light the wrong column. All off
    // follows all on, which shows that channels are also switched back.
    const RelayBitmap bitmaps[] = {0x00000001, 0x80000000, 0x00010000, 0xFFFFFFFF,
                                   0x00000000, 0x00000100, 0x01000000};
    // Gives the all-buttons their white and black, which each pass of the loop then expects to
    // find untouched.
    panel.PaintPanelUnknown();
    for (RelayBitmap bitmap : bitmaps) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%08X", bitmap);
        SCOPED_TRACE(name);
        panel.ShowStatusBitmap(bitmap);
        for (int n = 1; n <= RelayPanel::kChannelCount; ++n) {
            // Channel n is bit n - 1: 0x00000100 shifted right by 8 leaves 1, so channel 9 is on.
            const bool on = (bitmap >> (n - 1)) & 1;
            const std::string what = "channel " + std::to_string(n);
            EXPECT_EQ(panel.ChannelState(n), on ? RELAY_STATE_ON : RELAY_STATE_OFF) << what;
            ExpectColours(channels[n - 1], on ? kGreen : kRed, on ? kMagenta : kCyan, what);
        }
        // The all-buttons take no part.
        for (CColourButton* button : {&allOn, &allOff}) {
            ExpectColours(*button, kWhite, kBlack, "all-button");
            EXPECT_EQ(button->m_relayState, RELAY_STATE_NONE);
        }
    }
}

TEST_F(RelayPanelTest, StatusBitmapChangesColoursOnlyNotTheLook) {
    // Fresh buttons are flat without a tooltip; a status reply must not give them the look.
    panel.ShowStatusBitmap(0x00000001);
    EXPECT_TRUE(channels[0].IsFlatLook());
    EXPECT_TRUE(channels[0].toolTip().isEmpty());
}

TEST_F(RelayPanelTest, OnAndOffChannelsOnScreen) {
    panel.PaintPanelUnknown();
    // Bit 16 is channel 17. Its neighbours 16 and 18 are sampled too, so that a shift by one
    // channel shows.
    panel.ShowStatusBitmap(0x00010000);
    ExpectOnScreen(channels[16], kGreen, kMagenta, "channel 17");
    ExpectOnScreen(channels[15], kRed, kCyan, "channel 16");
    ExpectOnScreen(channels[17], kRed, kCyan, "channel 18");
}

// Any face colour is paired with its byte-wise inverse and the panel's look.
TEST_F(RelayPanelTest, PaintButtonColourUsesTheInverseForTheCaption) {
    struct Case {
        BYTE r, g, b;
        COLORREF caption;
    };
    // The last case has three different bytes, so a mix-up of the colours would show: 0xFF - 0x12
    // = 0xED, 0xFF - 0x80 = 0x7F and 0xFF - 0xFE = 0x01.
    const Case cases[] = {{255, 255, 0, kBlue},
                          {0, 255, 0, kMagenta},
                          {255, 0, 0, kCyan},
                          {255, 255, 255, kBlack},
                          {0x12, 0x80, 0xFE, RGB(0xED, 0x7F, 0x01)}};
    for (const Case& c : cases) {
        CColourButton button;
        // Set beforehand to show that PaintButtonColour changes colours and look but leaves the
        // stored state alone.
        button.m_relayState = RELAY_STATE_OFF;
        RelayPanel::PaintButtonColour(button, c.r, c.g, c.b);
        ExpectColours(button, RGB(c.r, c.g, c.b), c.caption, Hex(RGB(c.r, c.g, c.b)));
        ExpectPanelLook(button, Hex(RGB(c.r, c.g, c.b)));
        EXPECT_EQ(button.m_relayState, RELAY_STATE_OFF);

        // Red and blue change places, so the last case now expects the face (0xFE, 0x80, 0x12)
        // with the caption (0x01, 0x7F, 0xED). Unlike PaintButtonColour, this call also stores the
        // state.
        RelayPanel::ShowRelayState(button, c.b, c.g, c.r, RELAY_STATE_ON);
        ExpectColours(button, RGB(c.b, c.g, c.r),
                      RGB(GetBValue(c.caption), GetGValue(c.caption), GetRValue(c.caption)),
                      "swapped " + Hex(RGB(c.r, c.g, c.b)));
        EXPECT_EQ(button.m_relayState, RELAY_STATE_ON);
    }
}

}  // namespace
