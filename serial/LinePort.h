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
    // The last call on the line that failed since Open, with its device and the system's
    // reason: "/dev/ttyUSB0: read: Input/output error". Kept after Close; empty when none.
    std::string ErrorText() const override { return m_errorText; }

    // -1: none. Not owned.
    void SetInterruptFd(int fd) { m_interruptFd = fd; }

    // Waits for room as long as the bytes take on the line plus a second, then gives up:
    // false when the line is gone or no room came in time. The interrupt does not cut a send
    // short: a frame is either out whole or the line has failed, never half sent.
    bool Send(const std::uint8_t* data, std::size_t size) override;
    BusWait Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) override;
    void DiscardInput() override;
    BusClock::time_point Now() const override { return BusClock::now(); }
    BusWait SleepUntil(BusClock::time_point when) override;

private:
    enum class Ready { Line, Interrupt, Deadline, Failed };
    // Polls the line for `events` (and the interrupt, when `interruptible`) until `deadline`.
    // Failed: poll itself failed, recorded.
    Ready WaitFor(short events, BusClock::time_point deadline, short& revents,
                  bool interruptible = true);
    // Records a failed call on the line; `gone` marks the line gone for good.
    void Fail(const char* call, const std::string& reason, bool gone);
    void Fail(const char* call, int error);
    // What poll's error bits on the line say, for a line that reports them but no failed call.
    void FailFromEvents(const char* call, short revents);

    int m_fd = -1;
    int m_interruptFd = -1;
    bool m_gone = false;
    std::string m_device;
    std::string m_errorText;
};
