#pragma once
#include <cstdint>

// The state of one relay as the board last reported it, kept in the channel's button.
enum RelayState : std::uint8_t {
    RELAY_STATE_NONE = 0,  // nothing reported since the button was made
    RELAY_STATE_OFF = 1,   // released, shown red
    RELAY_STATE_ON = 2,    // pulled in, shown green
};
