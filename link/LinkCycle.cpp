#include "link/LinkCycle.h"

void LinkCycle::OnTimer(unsigned timerId) {
    if (timerId != LINK_TIMER_ID) return;

    CountDownLink(m_state);
    if (m_state.m_openRequest) {
        // A command given meanwhile waits for the next tick.
        ServeOpenRequest();
    } else {
        if (!m_state.m_txPending) BuildCommandFrame(CMD_QUERY_STATUS, 0, 0, 0, 0);
        SendPendingFrame();
    }
    // Repainted on every silent tick, not only the one on which the link falls silent.
    if (m_state.m_linkCountdown == 0) m_view.PaintPanelUnknown();
}

void LinkCycle::ServeOpenRequest() {
    // Cleared first: a tick that runs inside OpenPort's error box must not open again.
    m_state.m_openRequest = 0;
    if (m_port.OpenPort(static_cast<unsigned>(m_state.m_portIndex + 1))) {
        // Not looked at: the port counts as open once OpenPort has succeeded.
        m_port.StartMonitor();
        m_state.m_portOpen = 1;
        m_view.ShowPortState(PortState::Open);
        m_view.EnablePortCombo(false);
    } else {
        m_state.m_portOpen = 0;
        m_view.ShowPortState(PortState::Closed);
        m_view.EnablePortCombo(true);
    }
}

void LinkCycle::ToggleChannel(int channel) {
    // Decided by the state last reported, not by what was sent since.
    const std::uint8_t command =
        m_view.ChannelRelayState(channel) == RELAY_STATE_OFF ? CMD_CHANNEL_ON : CMD_CHANNEL_OFF;
    BuildCommandFrame(command, 0, 0, 0, static_cast<std::uint8_t>(channel));
}

void LinkCycle::OnAllOn() { BuildCommandFrame(CMD_SET_ALL, 0xFF, 0xFF, 0xFF, 0xFF); }

void LinkCycle::OnAllOff() { BuildCommandFrame(CMD_SET_ALL, 0x00, 0x00, 0x00, 0x00); }

void LinkCycle::OnReadAddress() { BuildConfigFrame(CMD_READ_ADDRESS, 0, 0, 0, 0); }

void LinkCycle::OnWriteAddress() { BuildConfigFrame(CMD_WRITE_ADDRESS, 0, 0, 0, TargetAddress()); }

void LinkCycle::OnPortButton() { m_state.m_openRequest = 1; }

void LinkCycle::BuildCommandFrame(std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                                  std::uint8_t d3, std::uint8_t d4) {
    if (!m_state.m_portOpen) return;
    FillPending(TargetAddress(), command, d1, d2, d3, d4);
}

void LinkCycle::BuildConfigFrame(std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                                 std::uint8_t d3, std::uint8_t d4) {
    if (!m_state.m_portOpen) return;
    FillPending(CONFIG_ADDRESS, command, d1, d2, d3, d4);
}

void LinkCycle::FillPending(std::uint8_t address, std::uint8_t command, std::uint8_t d1,
                            std::uint8_t d2, std::uint8_t d3, std::uint8_t d4) {
    FillRequest(m_state.m_txFrame, address, command, d1, d2, d3, d4);
    m_state.m_txPending = 1;
}

void LinkCycle::SendPendingFrame() {
    if (!m_state.m_portOpen) return;
    m_port.WriteBytes(m_state.m_txFrame.data(), static_cast<unsigned>(m_state.m_txFrame.size()));
    m_state.m_txPending = 0;
}

std::uint8_t LinkCycle::TargetAddress() {
    return static_cast<std::uint8_t>(m_view.TargetAddressIndex());
}
