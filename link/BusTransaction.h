#pragma once
// One request on the relay bus and its reply: sent, awaited, matched, retried and confirmed.
//
// BusTransaction is the core. It does no input or output and reads no clock: its owner sends
// the request when the transaction asks for it, feeds in the bytes received with the time they
// came, and asks at a given time whether it is done. The bus scheduler (BusScheduler) runs one
// at a time, for a blocking program (BusRunner) and for one with its own poll loop alike:
//
//     BusTransaction t;
//     t.Begin(request, BusExpect::Channels(mask, bits), {.timeout = 200ms, .retries = 2});
//     // in the loop, at time `now`:
//     if (t.SendDue()) { write(t.Request()); t.Sent(now); }          // first attempt, retries
//     t.Feed(bytes, count, now);                                      // whatever came in
//     if (t.Poll(now) != BusOutcome::Pending) { ... t.Outcome(), t.Bitmap() ... }
//     // wake again at t.Deadline() at the latest while an attempt is out
//
// Replies are assembled by the panel's rules (the same assembler): a frame starts only at a
// 0x22 in position 0, has 8 bytes and must pass its checksum. Before each attempt the
// assembler starts afresh, so a frame begun earlier is abandoned.
//
// Matching: a status request (poll, channel on/off, set all) is answered by a status reply
// (command byte below 0x30) whose address byte is the request's address; an address request
// (0x40 or 0x41 to the config address) by an address reply (command byte 0x40). Other frames
// count as garble for this request; a valid status reply from another address is noted
// (OtherAddress), since a board set to the wrong address is a likelier cause than noise.
//
// Confirmation: a matching reply is confirmed when it shows what BusExpect asks; otherwise the
// attempt failed with Mismatch. A failed attempt (Silent, Garbled or Mismatch) is repeated up
// to `retries` times; the transaction then ends with the last attempt's outcome.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/BusPort.h"
#include "link/LinkState.h"
#include "link/RelayFrame.h"
#include "link/ReplyAssembler.h"

enum class BusOutcome {
    Pending,      // not finished: an attempt is out, or the next one is due (SendDue)
    Ok,           // a matching reply came and shows what was asked
    Silent,       // no byte at all came before the deadline
    Garbled,      // bytes came, but no valid matching reply before the deadline
    Mismatch,     // the addressed board answered, but reports another state than asked
    Interrupted,  // set by the owner (Abandon): the port reported that it was asked to stop
    Gone,         // set by the owner (Abandon): the line is gone
    Expired,      // set by the scheduler: the command's deadline passed before it went out
};

const char* BusOutcomeName(BusOutcome outcome);

// What a matching reply must show for the request to count as done.
struct BusExpect {
    // Status replies: the channels in `mask` must have the states in `bits`.
    RelayBitmap mask = 0;
    RelayBitmap bits = 0;
    // Address replies: the address the board must report; -1 takes any.
    int address = -1;

    // Any matching reply will do (a poll, reading the address).
    static BusExpect Any() { return {}; }
    static BusExpect Channels(RelayBitmap mask, RelayBitmap bits) { return {mask, bits & mask}; }
    static BusExpect Address(std::uint8_t address) { return {0, 0, address}; }
};

// Timing and retries of one transaction.
struct BusTiming {
    std::chrono::milliseconds timeout{200};  // from an attempt's send to the end of its wait
    int retries = 2;                         // attempts after the first that failed
};

class BusTransaction {
public:
    BusTransaction() = default;
    // The assembler inside points at its own members.
    BusTransaction(const BusTransaction&) = delete;
    BusTransaction& operator=(const BusTransaction&) = delete;

    // Starts a transaction; the first attempt is due at once (SendDue).
    void Begin(const RelayFrame& request, const BusExpect& expect, const BusTiming& timing);

    // True when an attempt waits to be sent; send Request() and call Sent().
    bool SendDue() const { return m_phase == Phase::SendDue; }
    const RelayFrame& Request() const { return m_request; }
    // The attempt's bytes went out at `now`: its wait starts, any earlier partial frame and
    // the previous attempt's reply are forgotten.
    void Sent(BusClock::time_point now);

    // Bytes received at `at`. A byte at or after the attempt's deadline ends the attempt
    // first, so it counts for nothing; bytes while no attempt is out are dropped.
    void Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at);
    void Feed(const std::vector<std::uint8_t>& data, BusClock::time_point at) {
        Feed(data.data(), data.size(), at);
    }

    // Ends the attempt out when `now` has reached its deadline; returns Pending until the
    // transaction is finished, then its outcome.
    BusOutcome Poll(BusClock::time_point now);

    // Ends the transaction at once with `why` (Interrupted, Gone): the owner lost the line or
    // was asked to stop.
    void Abandon(BusOutcome why);

    // Deadline of the attempt out (valid while one is out).
    BusClock::time_point Deadline() const { return m_deadline; }
    bool Finished() const { return m_phase == Phase::Finished; }
    const BusTiming& Timing() const { return m_timing; }
    BusOutcome Outcome() const { return m_outcome; }
    // Attempts sent so far (1 + retries used).
    int Attempts() const { return m_attempts; }

    // The last matching valid reply of the current or last attempt: for Ok and Mismatch, what
    // the board reports. Empty before one came.
    bool HasReply() const { return m_hasReply; }
    const RelayFrame& Reply() const { return m_reply; }
    RelayBitmap Bitmap() const { return ReadRelayBitmap(m_reply); }
    std::uint8_t ReplyAddress() const { return m_reply[kFrameAddress]; }
    // Every byte received during the last attempt up to its end, for diagnostics of garble.
    const std::vector<std::uint8_t>& Received() const { return m_received; }
    // The address of a valid status reply from a board other than the one asked during the
    // last attempt (the last one seen), or -1 when none came.
    int OtherAddress() const { return m_otherAddress; }
    // Bytes fed in the same call after the matching reply (a second board answering).
    const std::vector<std::uint8_t>& Trailing() const { return m_trailing; }
    // When the last attempt went out.
    BusClock::time_point SentAt() const { return m_sentAt; }
    // Time from the last attempt's send to its matching reply's last byte.
    BusClock::duration ReplyTime() const { return m_replyAt - m_sentAt; }

private:
    enum class Phase { Idle, SendDue, Waiting, Finished };

    // Receives the frames the panel's assembler completes.
    class Collector : public ReplyTarget {
    public:
        explicit Collector(BusTransaction& owner) : m_owner(owner) {}
        void ShowStatusBitmap(RelayBitmap) override { m_owner.OnFrame(ReplyKind::Status); }
        void UpdateControls() override {}
        void SelectTargetAddress(int) override { m_owner.OnFrame(ReplyKind::Address); }

    private:
        BusTransaction& m_owner;
    };

    void OnFrame(ReplyKind kind);
    void EndAttempt(BusOutcome outcome);

    RelayFrame m_request{};
    BusExpect m_expect;
    BusTiming m_timing;
    Phase m_phase = Phase::Idle;
    BusOutcome m_outcome = BusOutcome::Pending;
    int m_attempts = 0;
    BusClock::time_point m_sentAt{};
    BusClock::time_point m_deadline{};
    BusClock::time_point m_replyAt{};
    BusClock::time_point m_feedAt{};

    LinkState m_link;
    Collector m_collector{*this};
    ReplyAssembler m_assembler{m_link, m_collector};
    bool m_hasReply = false;
    int m_otherAddress = -1;
    RelayFrame m_reply{};
    std::vector<std::uint8_t> m_received;
    std::vector<std::uint8_t> m_trailing;
};

// Whether a valid reply answers `request`: a status reply from the addressed board for the
// status, channel and set commands, an address reply for the two address commands.
bool ReplyMatchesRequest(const RelayFrame& request, const RelayFrame& reply);
