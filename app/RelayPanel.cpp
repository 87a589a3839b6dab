#include "app/RelayPanel.h"

#include <cassert>
#include <initializer_list>

#include <QString>

#include "platform/ColourButton.h"
#include "res/resource.h"

namespace {

// Channel n is bit n-1 of the status bitmap; its place is column, row of the panel's grid.
constexpr std::array<ChannelInfo, RelayPanel::CHANNEL_COUNT> CHANNELS = {{
    {1, IDC_CHANNEL1, "第1路", 0, 1, 1},
    {2, IDC_CHANNEL2, "第2路", 1, 1, 2},
    {3, IDC_CHANNEL3, "第3路", 2, 1, 3},
    {4, IDC_CHANNEL4, "第4路", 3, 1, 4},
    {5, IDC_CHANNEL5, "第5路", 4, 1, 5},
    {6, IDC_CHANNEL6, "第6路", 5, 1, 6},
    {7, IDC_CHANNEL7, "第7路", 6, 1, 7},
    {8, IDC_CHANNEL8, "第8路", 7, 1, 8},
    {9, IDC_CHANNEL9, "第9路", 8, 2, 1},
    {10, IDC_CHANNEL10, "第10路", 9, 2, 2},
    {11, IDC_CHANNEL11, "第11路", 10, 2, 3},
    {12, IDC_CHANNEL12, "第12路", 11, 2, 4},
    {13, IDC_CHANNEL13, "第13路", 12, 2, 5},
    {14, IDC_CHANNEL14, "第14路", 13, 2, 6},
    {15, IDC_CHANNEL15, "第15路", 14, 2, 7},
    {16, IDC_CHANNEL16, "第16路", 15, 2, 8},
    {17, IDC_CHANNEL17, "第17路", 16, 3, 1},
    {18, IDC_CHANNEL18, "第18路", 17, 3, 2},
    {19, IDC_CHANNEL19, "第19路", 18, 3, 3},
    {20, IDC_CHANNEL20, "第20路", 19, 3, 4},
    {21, IDC_CHANNEL21, "第21路", 20, 3, 5},
    {22, IDC_CHANNEL22, "第22路", 21, 3, 6},
    {23, IDC_CHANNEL23, "第23路", 22, 3, 7},
    {24, IDC_CHANNEL24, "第24路", 23, 3, 8},
    {25, IDC_CHANNEL25, "第25路", 24, 4, 1},
    {26, IDC_CHANNEL26, "第26路", 25, 4, 2},
    {27, IDC_CHANNEL27, "第27路", 26, 4, 3},
    {28, IDC_CHANNEL28, "第28路", 27, 4, 4},
    {29, IDC_CHANNEL29, "第29路", 28, 4, 5},
    {30, IDC_CHANNEL30, "第30路", 29, 4, 6},
    {31, IDC_CHANNEL31, "第31路", 30, 4, 7},
    {32, IDC_CHANNEL32, "第32路", 31, 4, 8},
}};

BYTE Inverse(BYTE component) { return static_cast<BYTE>(255 - component); }

}  // namespace

const std::array<ChannelInfo, RelayPanel::CHANNEL_COUNT>& RelayPanel::ChannelTable() {
    return CHANNELS;
}

RelayPanel::RelayPanel(const std::array<CColourButton*, CHANNEL_COUNT>& channels,
                       CColourButton& allOn, CColourButton& allOff)
    : m_channels(channels), m_allOn(allOn), m_allOff(allOff) {
    for (CColourButton* button : m_channels)
        assert(button != nullptr);
}

void RelayPanel::PaintButtonColour(CColourButton& button, BYTE red, BYTE green, BYTE blue) {
    button.SetFlat(FALSE, TRUE);
    const QString tooltip = QString::fromUtf8(BUTTON_TOOLTIP);
    button.SetTooltipText(&tooltip, TRUE);
    SetFaceColour(button, red, green, blue);
}

void RelayPanel::SetFaceColour(CColourButton& button, BYTE red, BYTE green, BYTE blue) {
    // Caption slots first, in the inverse colour, then the face slots.
    const COLORREF inverse = RGB(Inverse(red), Inverse(green), Inverse(blue));
    const COLORREF face = RGB(red, green, blue);
    button.SetColor(5, inverse, TRUE);
    button.SetColor(1, inverse, TRUE);
    button.SetColor(3, inverse, TRUE);
    button.SetColor(0, face, TRUE);
    button.SetColor(2, face, TRUE);
    button.SetColor(4, face, TRUE);
}

void RelayPanel::ShowRelayState(CColourButton& button, BYTE red, BYTE green, BYTE blue,
                                RelayState state) {
    SetFaceColour(button, red, green, blue);
    button.m_relayState = state;
}

void RelayPanel::PaintPanelUnknown() {
    for (CColourButton* button : m_channels)
        PaintButtonColour(*button, GetRValue(COLOUR_UNKNOWN), GetGValue(COLOUR_UNKNOWN),
                          GetBValue(COLOUR_UNKNOWN));
    for (CColourButton* button : {&m_allOn, &m_allOff})
        PaintButtonColour(*button, GetRValue(COLOUR_ALL_BUTTONS), GetGValue(COLOUR_ALL_BUTTONS),
                          GetBValue(COLOUR_ALL_BUTTONS));
}

void RelayPanel::ShowStatusBitmap(RelayBitmap bitmap) {
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        CColourButton& button = *m_channels[n - 1];
        if (bitmap & (RelayBitmap{1} << (n - 1)))
            ShowRelayState(button, GetRValue(COLOUR_ON), GetGValue(COLOUR_ON),
                           GetBValue(COLOUR_ON), RELAY_STATE_ON);
        else
            ShowRelayState(button, GetRValue(COLOUR_OFF), GetGValue(COLOUR_OFF),
                           GetBValue(COLOUR_OFF), RELAY_STATE_OFF);
    }
}

CColourButton& RelayPanel::ChannelButton(int channel) const {
    assert(channel >= 1 && channel <= CHANNEL_COUNT);
    return *m_channels[channel - 1];
}

RelayState RelayPanel::ChannelState(int channel) const {
    return ChannelButton(channel).m_relayState;
}

int RelayPanel::ChannelOfControl(int controlId) {
    for (const ChannelInfo& info : CHANNELS) {
        if (info.controlId == controlId)
            return info.channel;
    }
    return 0;
}
