/*
 * Paints the channel buttons and keeps each one's relay state inside the button itself.
 * PaintPanelUnknown gives every button its full look, tooltip included; ShowStatusBitmap later
 * changes just the channels' colours and states. ChannelState reads back what the last bitmap
 * stored, and ChannelOfControl leads from a clicked control to its channel through the constant
 * table.
 */
#include "app/RelayPanel.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>

#include <QString>

#include "platform/ColourButton.h"
#include "res/resource.h"

namespace {

// Channel n is bit n-1 of the status bitmap; its place is column, row of the panel's grid.
// clang-format off
constexpr std::array<ChannelInfo, RelayPanel::kChannelCount> kChannels = {{
    {1, IDC_CHANNEL1, 0, 1, 1},
    {2, IDC_CHANNEL2, 1, 1, 2},
    {3, IDC_CHANNEL3, 2, 1, 3},
    {4, IDC_CHANNEL4, 3, 1, 4},
    {5, IDC_CHANNEL5, 4, 1, 5},
    {6, IDC_CHANNEL6, 5, 1, 6},
    {7, IDC_CHANNEL7, 6, 1, 7},
    {8, IDC_CHANNEL8, 7, 1, 8},
    {9, IDC_CHANNEL9, 8, 2, 1},
    {10, IDC_CHANNEL10, 9, 2, 2},
    {11, IDC_CHANNEL11, 10, 2, 3},
    {12, IDC_CHANNEL12, 11, 2, 4},
    {13, IDC_CHANNEL13, 12, 2, 5},
    {14, IDC_CHANNEL14, 13, 2, 6},
    {15, IDC_CHANNEL15, 14, 2, 7},
    {16, IDC_CHANNEL16, 15, 2, 8},
    {17, IDC_CHANNEL17, 16, 3, 1},
    {18, IDC_CHANNEL18, 17, 3, 2},
    {19, IDC_CHANNEL19, 18, 3, 3},
    {20, IDC_CHANNEL20, 19, 3, 4},
    {21, IDC_CHANNEL21, 20, 3, 5},
    {22, IDC_CHANNEL22, 21, 3, 6},
    {23, IDC_CHANNEL23, 22, 3, 7},
    {24, IDC_CHANNEL24, 23, 3, 8},
    {25, IDC_CHANNEL25, 24, 4, 1},
    {26, IDC_CHANNEL26, 25, 4, 2},
    {27, IDC_CHANNEL27, 26, 4, 3},
    {28, IDC_CHANNEL28, 27, 4, 4},
    {29, IDC_CHANNEL29, 28, 4, 5},
    {30, IDC_CHANNEL30, 29, 4, 6},
    {31, IDC_CHANNEL31, 30, 4, 7},
    {32, IDC_CHANNEL32, 31, 4, 8},
}};
// clang-format on

BYTE Inverse(BYTE component) { return static_cast<BYTE>(255 - component); }

}  // namespace

const std::array<ChannelInfo, RelayPanel::kChannelCount>& RelayPanel::ChannelTable() {
    return kChannels;
}

// The array is copied but the buttons are not, so they must outlive the panel.
RelayPanel::RelayPanel(const std::array<CColourButton*, kChannelCount>& channels,
                       CColourButton& allOn, CColourButton& allOff)
    : m_channels(channels), m_allOn(allOn), m_allOff(allOff) {
    // One expression inside the assert, so nothing is left unused under NDEBUG.
    assert(std::find(m_channels.begin(), m_channels.end(), nullptr) == m_channels.end());
}

void RelayPanel::PaintButtonColour(CColourButton& button, BYTE red, BYTE green, BYTE blue) {
    button.SetFlat(FALSE, TRUE);
    const QString tooltip = QString::fromUtf8(kButtonTooltip);
    button.SetTooltipText(&tooltip, TRUE);
    SetFaceColour(button, red, green, blue);
}

// Each inverse component is 255 minus the face's: yellow (255, 255, 0) gets a blue caption (0, 0,
// 255), white a black one. A mid-grey face would hide its caption, as 128 gives 127.
void RelayPanel::SetFaceColour(CColourButton& button, BYTE red, BYTE green, BYTE blue) {
    // Caption slots first, in the inverse colour, then the face slots; the results are not
    // looked at, as the slots are always valid.
    const COLORREF inverse = RGB(Inverse(red), Inverse(green), Inverse(blue));
    const COLORREF face = RGB(red, green, blue);
    button.SetColor(CColourButton::kSlotCaptionFocus, inverse, TRUE);
    button.SetColor(CColourButton::kSlotCaptionActive, inverse, TRUE);
    button.SetColor(CColourButton::kSlotCaption, inverse, TRUE);
    button.SetColor(CColourButton::kSlotFaceActive, face, TRUE);
    button.SetColor(CColourButton::kSlotFace, face, TRUE);
    button.SetColor(CColourButton::kSlotFaceFocus, face, TRUE);
}

void RelayPanel::ShowRelayState(CColourButton& button, BYTE red, BYTE green, BYTE blue,
                                RelayState state) {
    // Colours alone: the raised look and tooltip stay as PaintButtonColour left them.
    SetFaceColour(button, red, green, blue);
    button.m_relayState = state;
}

// Since the stored states stay, ChannelState still answers with the last reported state while the
// panel is yellow.
void RelayPanel::PaintPanelUnknown() {
    for (CColourButton* button : m_channels)
        PaintButtonColour(*button, GetRValue(kColourUnknown), GetGValue(kColourUnknown),
                          GetBValue(kColourUnknown));
    // The two all-buttons stand for no single relay, so they are white here and ShowStatusBitmap
    // leaves them alone.
    for (CColourButton* button : {&m_allOn, &m_allOff})
        PaintButtonColour(*button, GetRValue(kColourAllButtons), GetGValue(kColourAllButtons),
                          GetBValue(kColourAllButtons));
}

// Bit n-1 must agree with statusBit in the channel table. A bitmap of 5 (bits 0 and 2) turns
// channels 1 and 3 green and the other thirty red.
void RelayPanel::ShowStatusBitmap(RelayBitmap bitmap) {
    for (int n = 1; n <= kChannelCount; ++n) {
        CColourButton& button = *m_channels[n - 1];
        // The 1 has the bitmap's own type because channel 32 needs bit 31, the sign bit of a
        // 32-bit int.
        if (bitmap & (RelayBitmap{1} << (n - 1)))
            ShowRelayState(button, GetRValue(kColourOn), GetGValue(kColourOn), GetBValue(kColourOn),
                           RELAY_STATE_ON);
        else
            ShowRelayState(button, GetRValue(kColourOff), GetGValue(kColourOff),
                           GetBValue(kColourOff), RELAY_STATE_OFF);
    }
}

CColourButton& RelayPanel::ChannelButton(int channel) const {
    // The check is gone under NDEBUG, so a caller must sort out the 0 of ChannelOfControl first.
    assert(channel >= 1 && channel <= kChannelCount);
    return *m_channels[channel - 1];
}

RelayState RelayPanel::ChannelState(int channel) const {
    return static_cast<RelayState>(ChannelButton(channel).m_relayState);
}

// The search compares ids, so the controls need not be numbered in sequence. Channels start at 1,
// which lets callers test the result as a condition.
int RelayPanel::ChannelOfControl(int controlId) {
    for (const ChannelInfo& info : kChannels) {
        if (info.controlId == controlId) return info.channel;
    }
    return 0;
}
