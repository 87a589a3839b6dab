#pragma once
// The 32 channel buttons and the two all-buttons of the main window: which control, caption
// and status bit belong to each channel, the colour scheme, and the painting operations.
// The window owns the buttons; the panel only paints them and reads their stored states.
#include <array>

#include "link/RelayFrame.h"
#include "link/RelayState.h"
#include "platform/WinTypes.h"
#include "res/resource.h"

class CColourButton;

struct ChannelInfo {
    int channel;        // 1..32
    int controlId;      // the dialog control of its button
    const char* caption;  // template caption, UTF-8
    int statusBit;      // bit of the status bitmap
    int column;         // place in the panel's grid of 4 columns of 8, from 1
    int row;
};

class RelayPanel {
public:
    static constexpr int CHANNEL_COUNT = 32;
    static constexpr int ALL_ON_CONTROL = IDC_ALL_ON;
    static constexpr int ALL_OFF_CONTROL = IDC_ALL_OFF;
    static constexpr const char* ALL_ON_CAPTION = "全部吸和";
    static constexpr const char* ALL_OFF_CAPTION = "全部断开";
    static constexpr const char* BUTTON_TOOLTIP = "点击按钮改变继电器状态";

    static constexpr COLORREF COLOUR_UNKNOWN = RGB(255, 255, 0);
    static constexpr COLORREF COLOUR_ON = RGB(0, 255, 0);
    static constexpr COLORREF COLOUR_OFF = RGB(255, 0, 0);
    static constexpr COLORREF COLOUR_ALL_BUTTONS = RGB(255, 255, 255);

    // Channels 1..32 in order.
    static const std::array<ChannelInfo, CHANNEL_COUNT>& ChannelTable();

    // `channels` are the buttons of channels 1..32 in channel order; none may be null.
    RelayPanel(const std::array<CColourButton*, CHANNEL_COUNT>& channels, CColourButton& allOn,
               CColourButton& allOff);

    // The panel's look (raised, tooltip) and one face colour, the caption in its inverse.
    static void PaintButtonColour(CColourButton& button, BYTE red, BYTE green, BYTE blue);
    // The colours alone, then the stored state.
    static void ShowRelayState(CColourButton& button, BYTE red, BYTE green, BYTE blue,
                               RelayState state);

    // Every button in its unknown look; stored states are kept.
    void PaintPanelUnknown();
    // Every channel from its bit: set is pulled in, clear is released.
    void ShowStatusBitmap(RelayBitmap bitmap);

    // Channel n is 1..32.
    CColourButton& ChannelButton(int channel) const;
    RelayState ChannelState(int channel) const;
    CColourButton& AllOnButton() const { return m_allOn; }
    CColourButton& AllOffButton() const { return m_allOff; }

    // The channel whose button is control `controlId`, or 0 when it is no channel's.
    static int ChannelOfControl(int controlId);

private:
    // One face colour in the face slots, its inverse in the caption slots.
    static void SetFaceColour(CColourButton& button, BYTE red, BYTE green, BYTE blue);

    std::array<CColourButton*, CHANNEL_COUNT> m_channels;
    CColourButton& m_allOn;
    CColourButton& m_allOff;
};
