#include "link/ReplyAssembler.h"

std::intptr_t ReplyAssembler::OnCommRxChar(std::uintptr_t wParam, std::intptr_t /*lParam*/) {
    const auto byte = static_cast<std::uint8_t>(wParam);
    LinkState& s = m_state;

    // A frame begun before the link fell silent is abandoned.
    if (s.m_linkCountdown == 0) s.m_rxIndex = 0;

    // The head byte is the only synchronisation, and only at position 0.
    if (s.m_rxIndex == 0 && byte != REPLY_HEAD) return 0;

    s.m_linkCountdown = LINK_COUNTDOWN_TICKS;
    s.m_rxFrame[s.m_rxIndex] = byte;
    if (s.m_rxIndex < kFrameChecksum) {
        ++s.m_rxIndex;
        return 0;
    }

    s.m_rxIndex = 0;
    if (ChecksumMatches(s.m_rxFrame)) Dispatch(s.m_rxFrame);
    return 0;
}

void ReplyAssembler::Dispatch(const RelayFrame& frame) {
    switch (ClassifyReply(frame)) {
        case ReplyKind::Status:
            // Shown whichever board sent it: the address byte is not compared.
            m_target.ShowStatusBitmap(ReadRelayBitmap(frame));
            m_target.UpdateControls();
            break;
        case ReplyKind::Address:
            m_target.SelectTargetAddress(frame[kFrameAddress]);
            break;
        case ReplyKind::Ignored:
            break;
    }
}
