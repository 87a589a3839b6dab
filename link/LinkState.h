#pragma once
// The main window's link fields. Touched on the GUI thread only, so no lock.
#include <cstdint>

#include "link/RelayFrame.h"

// Ticks without an accepted reply byte before the link counts as silent.
constexpr std::uint8_t LINK_COUNTDOWN_TICKS = 5;

struct LinkState {
    // Transmit side and port, kept by the link cycle.
    RelayFrame m_txFrame{};
    std::uint8_t m_txPending = 0;    // 1 while m_txFrame waits for the next tick
    std::uint8_t m_openRequest = 0;  // 1 when the operator asked to (re)open the port
    std::int32_t m_portIndex = 0;    // port combo index: the port number minus one
    std::int32_t m_portOpen = 0;     // 1 while the port is open and monitored

    // Receive side, kept by the reply assembler; the tick counts the countdown down.
    RelayFrame m_rxFrame{};
    std::uint8_t m_rxIndex = 0;        // position of the next reply byte, 0..7
    std::uint8_t m_linkCountdown = 0;  // 0 when the link is silent
};

// The tick's share of the countdown: one step towards silence, never below 0.
inline void CountDownLink(LinkState& state) {
    if (state.m_linkCountdown > 0) --state.m_linkCountdown;
}
