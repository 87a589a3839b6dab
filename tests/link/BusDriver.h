#pragma once
// Runs one transaction to its end over a blocking line, as a program that owns the bus would:
// drops stale input, sends each attempt, receives until the reply or the deadline, retries. It
// lets the tests check the transaction's rules through a line with its own clock.
#include <algorithm>
#include <vector>

#include "link/BusPort.h"
#include "link/BusTransaction.h"

class BusDriver {
public:
    explicit BusDriver(BusPort& port, BusTiming timing = {}) : m_port(port), m_timing(timing) {}

    // Begins `transaction` with the driver's timing and runs it to its end. Interrupted and
    // Gone come from the port and end it at once.
    BusOutcome Run(BusTransaction& transaction, const RelayFrame& request,
                   const BusExpect& expect = BusExpect::Any()) {
        transaction.Begin(request, expect, m_timing);
        for (;;) {
            if (transaction.SendDue()) {
                // Late replies and noise from before this request must not answer it.
                m_port.DiscardInput();
                if (!m_port.Send(transaction.Request().data(), transaction.Request().size())) {
                    transaction.Abandon(BusOutcome::Gone);
                    return BusOutcome::Gone;
                }
                transaction.Sent(m_port.Now());
            }
            const BusOutcome outcome = transaction.Poll(m_port.Now());
            if (outcome != BusOutcome::Pending) return outcome;
            if (transaction.SendDue()) continue;

            m_buffer.clear();
            const BusClock::time_point deadline = transaction.Deadline();
            switch (m_port.Receive(m_buffer, deadline)) {
                case BusWait::Bytes:
                    // The port handed them over within the deadline it was given, even when this
                    // process ran late to read them.
                    transaction.Feed(m_buffer,
                                     std::min(m_port.Now(), deadline - BusClock::duration(1)));
                    break;
                case BusWait::Deadline:
                    break;
                case BusWait::Interrupted:
                    transaction.Abandon(BusOutcome::Interrupted);
                    return BusOutcome::Interrupted;
                case BusWait::Gone:
                    transaction.Abandon(BusOutcome::Gone);
                    return BusOutcome::Gone;
            }
        }
    }

private:
    BusPort& m_port;
    BusTiming m_timing;
    std::vector<std::uint8_t> m_buffer;
};
