#pragma once
// The 32 channel buttons and the two all-buttons of the main window: which control, caption
// and status bit belong to each channel, the colour scheme, and the painting operations.
// The window owns the buttons; the panel only paints them and reads their stored states.
#include <array>

#include "link/BusVocabulary.h"
#include "link/RelayFrame.h"
#include "link/RelayState.h"
#include "platform/WinTypes.h"
#include "res/resource.h"

class CColourButton;

// A channel's caption before name.txt gives one is its control's caption in the dialog template.
struct ChannelInfo {
    int channel;    // 1..32
    int controlId;  // the dialog control of its button
    int statusBit;  // bit of the status bitmap
    int column;     // place in the panel's grid of 4 columns of 8, from 1
    int row;
};

class RelayPanel {
public:
    static constexpr int kChannelCount = ::kChannelCount;
    static constexpr int kAllOnControl = IDC_ALL_ON;
    static constexpr int kAllOffControl = IDC_ALL_OFF;
    static constexpr const char* kButtonTooltip = "点击按钮改变继电器状态";

    static constexpr COLORREF kColourUnknown = RGB(255, 255, 0);
    static constexpr COLORREF kColourOn = RGB(0, 255, 0);
    static constexpr COLORREF kColourOff = RGB(255, 0, 0);
    static constexpr COLORREF kColourAllButtons = RGB(255, 255, 255);

    // Channels 1..32 in order.
    static const std::array<ChannelInfo, kChannelCount>& ChannelTable();

    // `channels` are the buttons of channels 1..32 in channel order; none may be null.
    RelayPanel(const std::array<CColourButton*, kChannelCount>& channels, CColourButton& allOn,
               CColourButton& allOff);

    // The panel's look (raised, tooltip) and one face colour, the caption in its inverse.
    static void PaintButtonColour(CColourButton& button, BYTE red, BYTE green, BYTE blue);
    // The colours alone, then the state, stored in the button as its one byte.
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

    std::array<CColourButton*, kChannelCount> m_channels;
    CColourButton& m_allOn;
    CColourButton& m_allOff;
};
