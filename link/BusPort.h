#pragma once
// A relay bus line as programs without a window drive it: bytes out, bytes in until a
// deadline. The blocking serial port implements it; tests use a fake line with a fake clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using BusClock = std::chrono::steady_clock;

enum class BusWait {
    Bytes,        // some bytes arrived (at least one)
    Deadline,     // nothing arrived before the deadline
    Interrupted,  // the owner asked to stop (a signal, a shutdown)
    Gone,         // the line is gone (device unplugged, hang-up); it stays gone
};

class BusPort {
public:
    virtual ~BusPort() = default;
    // Sends every byte; false when the line is gone.
    virtual bool Send(const std::uint8_t* data, std::size_t size) = 0;
    // Appends what arrives to `out`, returning as soon as some bytes came or at `deadline`.
    virtual BusWait Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) = 0;
    // Drops received bytes not yet read (late replies, noise) before a request goes out.
    virtual void DiscardInput() = 0;
    // The clock the deadlines are on; a fake line keeps its own.
    virtual BusClock::time_point Now() const = 0;
    // Waits until `when` (pulse widths, waits of a sequence file); Interrupted ends it early.
    virtual BusWait SleepUntil(BusClock::time_point when) = 0;
    // Why the line failed, for people: the device, the call and the system's reason, as in
    // "/dev/ttyUSB0: read: Input/output error". Empty when nothing failed or nothing is known.
    virtual std::string ErrorText() const { return {}; }
};
