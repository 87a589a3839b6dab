#pragma once
// A bus that another program drives, reached by asking it: each request goes there and its
// answer says what the board did. tervoltctl uses it through the MQTT bridge's broker.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "link/BusPort.h"
#include "link/BusVocabulary.h"

struct RemoteAnswer {
    // Ok, Mismatch, Silent, Garbled as on the line; Expired when the other end refused it for
    // its deadline; Gone when the other end cannot be asked (unreachable, offline, no answer in
    // time); Interrupted by a signal here.
    BusOutcome outcome = BusOutcome::Pending;
    std::optional<RelayBitmap> state;  // what the board reported, when it answered
    std::string why;                   // words for a failure
};

// One board's news as the remote end reports it, for watch.
struct RemoteEvent {
    enum class Kind {
        State,        // the board's relays, as its last reply showed
        Answering,    // the board answers again after being silent
        Silent,       // the board stopped answering
        Gone,         // the remote end cannot be followed any more
        Interrupted,  // a signal here
    };
    Kind kind = Kind::State;
    RelayBitmap state = 0;
    BusClock::time_point at{};
    std::string why;  // for Gone
};

class RemoteBus {
public:
    virtual ~RemoteBus() = default;
    // A read, a switch of one channel, or all 32 set at once.
    virtual RemoteAnswer Run(const BusRequest& request) = 0;
    // Relay `channel` (1..32), or all 32 with 0, switched over: resolved by the other end as
    // it goes out, from the board's latest reply, so that toggles from several places all count.
    virtual RemoteAnswer Toggle(std::uint8_t address, int channel) = 0;
    // Pulses each unit (a relay 1..32, or all 32 with 0) for `width`: on, then off (`invert`:
    // off, then on), every unit asked at once. The other end times and sends each closing edge,
    // so a failure here never leaves a relay pulled in. One answer per unit, in order, each
    // once its pulse has ended.
    virtual std::vector<RemoteAnswer> Pulse(std::uint8_t address, const std::vector<int>& units,
                                            std::chrono::milliseconds width, bool invert) = 0;
    // Follows one board until something happens; the first call reports what is known now.
    virtual RemoteEvent NextEvent(std::uint8_t address) = 0;
    // Why the remote end was lost, after a Gone from a wait.
    virtual std::string GoneWhy() const = 0;
};
