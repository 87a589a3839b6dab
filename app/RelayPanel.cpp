#include "app/RelayPanel.h"

#include <cassert>
#include <initializer_list>

#include <QString>

#include "platform/ColourButton.h"

namespace {

// Control ids skip 1019/1020 (the all-buttons), 1022, 1028 and 1030..1032 (other controls).
constexpr std::array<ChannelInfo, RelayPanel::CHANNEL_COUNT> CHANNELS = {{
    {1, 1003, "第1路", 0, 1, 1},     {2, 1004, "第2路", 1, 1, 2},
    {3, 1005, "第3路", 2, 1, 3},     {4, 1006, "第4路", 3, 1, 4},
    {5, 1007, "第5路", 4, 1, 5},     {6, 1008, "第6路", 5, 1, 6},
    {7, 1009, "第7路", 6, 1, 7},     {8, 1010, "第8路", 7, 1, 8},
    {9, 1011, "第9路", 8, 2, 1},     {10, 1012, "第10路", 9, 2, 2},
    {11, 1013, "第11路", 10, 2, 3},  {12, 1014, "第12路", 11, 2, 4},
    {13, 1015, "第13路", 12, 2, 5},  {14, 1016, "第14路", 13, 2, 6},
    {15, 1017, "第15路", 14, 2, 7},  {16, 1018, "第16路", 15, 2, 8},
    {17, 1021, "第17路", 16, 3, 1},  {18, 1023, "第18路", 17, 3, 2},
    {19, 1024, "第19路", 18, 3, 3},  {20, 1025, "第20路", 19, 3, 4},
    {21, 1026, "第21路", 20, 3, 5},  {22, 1027, "第22路", 21, 3, 6},
    {23, 1029, "第23路", 22, 3, 7},  {24, 1033, "第24路", 23, 3, 8},
    {25, 1034, "第25路", 24, 4, 1},  {26, 1035, "第26路", 25, 4, 2},
    {27, 1036, "第27路", 26, 4, 3},  {28, 1037, "第28路", 27, 4, 4},
    {29, 1038, "第29路", 28, 4, 5},  {30, 1039, "第30路", 29, 4, 6},
    {31, 1040, "第31路", 30, 4, 7},  {32, 1041, "第32路", 31, 4, 8},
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
