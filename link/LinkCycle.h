#pragma once
// The 100 ms tick that decides what goes out on the relay bus, and the operator's commands,
// which only fill the one-frame transmit slot that the next tick empties.
#include <cstdint>

#include "link/LinkState.h"
#include "link/RelayFrame.h"
#include "link/RelayState.h"

constexpr unsigned LINK_TIMER_ID = 1;
constexpr int LINK_TICK_MS = 100;

// The serial channel, as the cycle uses it.
class LinkPort {
public:
    // Opens COM`portnr` for the relay bus (9600 8N1); false when the port cannot be opened.
    virtual bool OpenPort(unsigned portnr) = 0;
    virtual bool StartMonitor() = 0;
    // Copies the bytes and returns; the write happens later on the channel's own thread.
    virtual void WriteBytes(const std::uint8_t* data, unsigned length) = 0;

protected:
    ~LinkPort() = default;
};

// What an open request left the port as; the view chooses the words that say it.
enum class PortState { Open, Closed };

// The relay panel and the window's controls, as the cycle uses them.
class LinkView {
public:
    // The state last reported for channel n (1..32), kept in its button.
    virtual RelayState ChannelRelayState(int channel) = 0;
    virtual void PaintPanelUnknown() = 0;
    // Selected index of the target-address combo box, -1 with no selection.
    virtual int TargetAddressIndex() = 0;
    virtual void ShowPortState(PortState state) = 0;
    virtual void EnablePortCombo(bool enable) = 0;

protected:
    ~LinkView() = default;
};

class LinkCycle {
public:
    LinkCycle(LinkState& state, LinkPort& port, LinkView& view)
        : m_state(state), m_port(port), m_view(view) {}

    // Runs one tick when `timerId` is LINK_TIMER_ID; the caller hands every timer on to the
    // window's default handling afterwards.
    void OnTimer(unsigned timerId);

    void ToggleChannel(int channel);
    void OnAllOn();
    void OnAllOff();
    void OnReadAddress();
    void OnWriteAddress();
    void OnPortButton();

    void BuildCommandFrame(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3,
                           std::uint8_t d4);
    void BuildConfigFrame(std::uint8_t command, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3,
                          std::uint8_t d4);
    void SendPendingFrame();

private:
    void ServeOpenRequest();
    void FillPending(std::uint8_t address, std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                     std::uint8_t d3, std::uint8_t d4);
    // Low 8 bits of the target-address selection: no selection (-1) gives 0xFF.
    std::uint8_t TargetAddress();

    LinkState& m_state;
    LinkPort& m_port;
    LinkView& m_view;
};
