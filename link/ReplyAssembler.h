#pragma once
// Turns reply bytes, one at a time, into frames and acts on the valid ones.
#include <cstdint>

#include "link/LinkState.h"
#include "link/RelayFrame.h"

// What the assembler needs of the main window.
class ReplyTarget {
public:
    // Paints all 32 channels from a status reply and stores their states.
    virtual void ShowStatusBitmap(RelayBitmap bitmap) = 0;
    // The window's data exchange towards its controls.
    virtual void UpdateControls() = 0;
    // Selects entry `index` of the target-address combo box, without a selection-change event.
    virtual void SelectTargetAddress(int index) = 0;

protected:
    ~ReplyTarget() = default;
};

class ReplyAssembler {
public:
    ReplyAssembler(LinkState& state, ReplyTarget& target) : m_state(state), m_target(target) {}

    // Handler of one received byte: wParam is the byte, lParam the port number (unused).
    // Always returns 0.
    std::intptr_t OnCommRxChar(std::uintptr_t wParam, std::intptr_t lParam);

private:
    void Dispatch(const RelayFrame& frame);

    LinkState& m_state;
    ReplyTarget& m_target;
};
