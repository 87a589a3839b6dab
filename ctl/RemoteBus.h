#pragma once
// A bus that another program drives, reached by asking it: each request goes there and its
// answer says what the board did. tervoltctl uses it through the MQTT bridge's broker.
#include <optional>
#include <string>

#include "link/BusPort.h"
#include "link/BusVocabulary.h"

struct RemoteAnswer {
    // Ok, Mismatch, Silent, Garbled as on the line; Gone when the other end cannot be asked
    // (unreachable, offline, no answer in time); Interrupted by a signal here.
    BusOutcome outcome = BusOutcome::Pending;
    std::optional<RelayBitmap> state;  // what the board reported, when it answered
    std::string why;                   // words for a failure
    BusClock::time_point sentAt{};     // when the request left here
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
    virtual RemoteAnswer Run(const BusRequest& request) = 0;
    // Follows one board until something happens; the first call reports what is known now.
    virtual RemoteEvent NextEvent(std::uint8_t address) = 0;
    // Why the remote end was lost, after a Gone from a wait.
    virtual std::string GoneWhy() const = 0;
};
