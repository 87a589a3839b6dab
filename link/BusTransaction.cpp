/*
 * Runs one request through its attempts as a small state machine that its owner drives with times
 * and bytes. Begin makes an attempt due, Sent starts its wait, and Feed passes each byte to the
 * assembler, which calls back into OnFrame when a frame completes. OnFrame and the deadline check
 * in Poll both finish through EndAttempt, which either makes the next attempt due or fixes the
 * outcome. The phase guards the order: Sent does nothing unless an attempt is due, and Feed drops
 * bytes unless one is waiting.
 */
#include "link/BusTransaction.h"

#include <algorithm>

const char* BusOutcomeName(BusOutcome outcome) {
    switch (outcome) {
        case BusOutcome::Pending:
            return "pending";
        case BusOutcome::Ok:
            return "ok";
        case BusOutcome::Silent:
            return "silent";
        case BusOutcome::Garbled:
            return "garbled";
        case BusOutcome::Mismatch:
            return "mismatch";
        case BusOutcome::Interrupted:
            return "interrupted";
        case BusOutcome::Gone:
            return "gone";
        case BusOutcome::Expired:
            return "expired";
    }
    return "?";
}

bool ReplyMatchesRequest(const RelayFrame& request, const RelayFrame& reply) {
    if (reply[kFrameHead] != REPLY_HEAD || !ChecksumMatches(reply)) return false;
    switch (request[kFrameCommand]) {
        case CMD_QUERY_STATUS:
        case CMD_CHANNEL_OFF:
        case CMD_CHANNEL_ON:
        case CMD_SET_ALL:
            return ClassifyReply(reply) == ReplyKind::Status &&
                   reply[kFrameAddress] == request[kFrameAddress];
        // The address is not compared: the request carries the config address, the reply the
        // board's own.
        case CMD_READ_ADDRESS:
        case CMD_WRITE_ADDRESS:
            return ClassifyReply(reply) == ReplyKind::Address;
        default:
            return false;
    }
}

void BusTransaction::Begin(const RelayFrame& request, const BusExpect& expect,
                           const BusTiming& timing) {
    m_request = request;
    m_expect = expect;
    m_timing = timing;
    m_timing.retries = std::max(m_timing.retries, 0);
    m_phase = Phase::SendDue;
    m_outcome = BusOutcome::Pending;
    m_attempts = 0;
    m_hasReply = false;
    m_otherAddress = -1;
    m_received.clear();
    m_trailing.clear();
}

void BusTransaction::Sent(BusClock::time_point now) {
    if (m_phase != Phase::SendDue) return;
    ++m_attempts;
    m_sentAt = now;
    m_deadline = now + m_timing.timeout;
    m_phase = Phase::Waiting;
    m_hasReply = false;
    m_otherAddress = -1;
    m_received.clear();
    m_trailing.clear();
    // A countdown at 0 makes the assembler start at position 0 with the next byte.
    m_link.m_linkCountdown = 0;
    m_link.m_rxIndex = 0;
}

void BusTransaction::Feed(const std::uint8_t* data, std::size_t size, BusClock::time_point at) {
    for (std::size_t i = 0; i < size && m_phase == Phase::Waiting; ++i) {
        if (at >= m_deadline) {
            Poll(at);
            return;
        }
        m_received.push_back(data[i]);
        // Set before the assembler runs, because OnFrame may be called from inside it and copies
        // this time to m_replyAt.
        m_feedAt = at;
        m_assembler.OnCommRxChar(data[i], 0);
        // Ten bytes whose matching frame ends at index 7 leave two here.
        if (m_phase != Phase::Waiting && m_hasReply) m_trailing.assign(data + i + 1, data + size);
    }
}

BusOutcome BusTransaction::Poll(BusClock::time_point now) {
    if (m_phase == Phase::Waiting && now >= m_deadline)
        EndAttempt(m_received.empty() ? BusOutcome::Silent : BusOutcome::Garbled);
    return m_phase == Phase::Finished ? m_outcome : BusOutcome::Pending;
}

void BusTransaction::Abandon(BusOutcome why) {
    m_phase = Phase::Finished;
    m_outcome = why;
}

void BusTransaction::OnFrame(ReplyKind kind) {
    const RelayFrame& frame = m_link.m_rxFrame;
    if (!ReplyMatchesRequest(m_request, frame)) {
        // Would it have matched, had the board answered from the address asked?
        RelayFrame asked = frame;
        asked[kFrameAddress] = m_request[kFrameAddress];
        // The checksum covers the address, so without a new one the altered copy would be
        // rejected.
        asked[kFrameChecksum] = FrameChecksum(asked);
        if (kind == ReplyKind::Status && ReplyMatchesRequest(m_request, asked))
            m_otherAddress = frame[kFrameAddress];
        // The attempt stays open, so a matching frame can still arrive before the deadline.
        return;
    }
    m_hasReply = true;
    m_reply = frame;
    m_replyAt = m_feedAt;
    // With mask 0x4 and bits 0x4, a bitmap of 0x5 confirms and 0x1 does not; a zero mask accepts
    // every bitmap.
    const bool confirmed = kind == ReplyKind::Status
                               ? (ReadRelayBitmap(frame) & m_expect.mask) == m_expect.bits
                               : m_expect.address < 0 || frame[kFrameAddress] == m_expect.address;
    EndAttempt(confirmed ? BusOutcome::Ok : BusOutcome::Mismatch);
}

void BusTransaction::EndAttempt(BusOutcome outcome) {
    // With 2 retries, failures of attempts 1 and 2 each make another due and the third finishes.
    // Until then the outcome stays Pending.
    if (outcome != BusOutcome::Ok && m_attempts <= m_timing.retries) {
        m_phase = Phase::SendDue;
        return;
    }
    m_phase = Phase::Finished;
    m_outcome = outcome;
}
