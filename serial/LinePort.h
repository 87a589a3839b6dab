#pragma once
// LinePort: the relay bus line for programs without a window. Blocking calls with deadlines
// on one descriptor, opened exclusively at 9600 8N1 like the panel's port. No Qt.
//
// An owner that must be able to stop a wait (a signal, a shutdown) hands in an interrupt
// descriptor (a signalfd, an eventfd): while it is readable, Receive and SleepUntil return
// Interrupted. The port never reads it; the owner does. A program that polls the line itself
// takes Fd(). A listener that must never send simply does not call Send.
#include <string>

#include "link/BusPort.h"
#include "serial/PortOpen.h"

class LinePort final : public BusPort {
public:
    LinePort() = default;
    ~LinePort() override;
    LinePort(const LinePort&) = delete;
    LinePort& operator=(const LinePort&) = delete;

    // Opens `portSpec`, "COMn" (resolved as the panel resolves it) or a device path. False with
    // `failure` filled when it cannot; an open port is closed first.
    bool Open(const std::string& portSpec, PortOpenFailure& failure);
    // Clears the exclusive flag and closes; Open may follow.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    // The open descriptor, non-blocking, or -1.
    int Fd() const { return m_fd; }
    // The device opened (the link path for a COM number), empty when closed.
    const std::string& Device() const { return m_device; }
    // True once the line has gone (unplugged, hung up); it stays gone until the next Open.
    bool IsGone() const { return m_gone; }

    // -1: none. Not owned.
    void SetInterruptFd(int fd) { m_interruptFd = fd; }

    // Waits for room as long as the bytes take on the line plus a second, then gives up:
    // false when the line is gone, the interrupt is set, or no room came in time.
    bool Send(const std::uint8_t* data, std::size_t size) override;
    BusWait Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) override;
    void DiscardInput() override;
    BusClock::time_point Now() const override { return BusClock::now(); }
    BusWait SleepUntil(BusClock::time_point when) override;

private:
    enum class Ready { Line, Interrupt, Deadline };
    // Polls the line for `events` and the interrupt until `deadline`.
    Ready WaitFor(short events, BusClock::time_point deadline, short& revents);
    bool InterruptSet() const;
    void MarkGone() { m_gone = true; }

    int m_fd = -1;
    int m_interruptFd = -1;
    bool m_gone = false;
    std::string m_device;
};
