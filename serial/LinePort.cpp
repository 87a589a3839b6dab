/*
 * Opens a serial line for exclusive use and moves bytes over it under deadlines. Open resolves the
 * port name, takes the device and sets the line up, and stores the descriptor only when all of
 * that worked. Send, Receive and SleepUntil block only in WaitFor, which can watch an interrupt
 * descriptor beside the line. Failures pass through Fail, which records a text and may set m_gone;
 * Send, Receive and DiscardInput then refuse to work until Open or Close resets it.
 */
#include "serial/LinePort.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "link/BusVocabulary.h"
#include "serial/ComPortNames.h"

namespace {

// Added to the time the bytes themselves need, so that even a one-byte send gets over a second.
constexpr auto kSendSlack = std::chrono::seconds(1);

// Never negative, since ppoll rejects a negative timeout: a past deadline gives zero, which polls
// once without blocking. 1.5 s left gives {1, 500000000}.
timespec Remaining(BusClock::time_point deadline) {
    const auto left = deadline - BusClock::now();
    if (left <= BusClock::duration::zero()) return {0, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

LinePort::~LinePort() { Close(); }

bool LinePort::Open(const std::string& portSpec, PortOpenFailure& failure) {
    // The old line is let go before the new name is even parsed, so a failed Open leaves the port
    // closed.
    Close();
    failure = {};
    const std::optional<PortSpec> spec = ParsePortSpec(portSpec);
    if (!spec) {
        failure.problem = PortOpenFailure::Problem::BadSpec;
        failure.port = portSpec;
        failure.error = EINVAL;
        failure.text = SystemErrorText(EINVAL);
        return false;
    }
    std::string device = spec->path;
    if (spec->comNumber != 0) {
        const ComPortTarget target = ResolveComPort(spec->comNumber);
        if (target.device.empty()) {
            failure = target.deadBoard ? DescribeDeadBoardLink(portSpec, target.linkTarget)
                                       : DescribeOpenFailure(portSpec, "", ENOENT);
            return false;
        }
        device = target.device;
    }

    m_errorText.clear();
    int error = 0;
    const int fd = OpenExclusive(device, error);
    if (fd < 0) {
        // Set only while Fail builds its text, so that the message names the device; the port is
        // not open.
        m_device = device;
        Fail("open", error);
        m_device.clear();
        failure = DescribeOpenFailure(portSpec, device, error);
        return false;
    }
    termios tio{};
    // Names the step that failed, for the message below.
    const char* call = "tcgetattr";
    if (!ReadLineSettings(fd, tio)) {
        error = errno;  // not a terminal: nothing to speak the bus on
    } else {
        call = "line set-up";
        error = ApplyLineSettings(fd, tio, kRelayBusSettings);
    }
    if (error != 0) {
        // m_fd is not set yet, so Close would not reach this descriptor; it has to be released
        // here.
        CloseExclusive(fd);
        m_device = device;
        Fail(call, error);
        m_device.clear();
        failure = DescribeOpenFailure(portSpec, device, error);
        return false;
    }
    // Bytes from before the open belong to nobody; a failure here shows at the first read.
    ::tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    m_device = device;
    m_gone = false;
    return true;
}

// m_errorText is kept, so the reason for a failure can still be read after closing.
void LinePort::Close() {
    CloseExclusive(m_fd);
    m_fd = -1;
    m_device.clear();
    m_gone = false;
}

void LinePort::Fail(const char* call, const std::string& reason, bool gone) {
    m_errorText =
        (m_device.empty() ? std::string("the line") : m_device) + ": " + call + ": " + reason;
    // Only ever turned on here, so a later, milder failure cannot make a lost device look present
    // again.
    if (gone) m_gone = true;
}

void LinePort::Fail(const char* call, int error) {
    Fail(call, SystemErrorText(error), IsDeviceGoneError(error));
}

// Several bits can be set at once; the most specific is reported first, and a hang-up is what
// remains. Each of them marks the device gone.
void LinePort::FailFromEvents(const char* call, short revents) {
    if (revents & POLLNVAL)
        Fail(call, SystemErrorText(EBADF), true);
    else if (revents & POLLERR)
        Fail(call, "the device reports an error", true);
    else
        Fail(call, "the line hung up", true);
}

// Waits for the line, the interrupt or the deadline, whichever comes first. The interrupt
// descriptor is not read here, so it stays ready for the next wait as well.
LinePort::Ready LinePort::WaitFor(short events, BusClock::time_point deadline, short& revents,
                                  bool interruptible) {
    for (;;) {
        // The interrupt comes first, so a stop is obeyed even on a line that never falls silent.
        pollfd fds[2] = {{interruptible ? m_interruptFd : -1, POLLIN, 0},
                         {events ? m_fd : -1, events, 0}};
        // Worked out anew on each pass, so signals that break the wait do not stretch the
        // deadline.
        const timespec left = Remaining(deadline);
        const int n = ::ppoll(fds, 2, &left, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            Fail("poll", SystemErrorText(error), true);  // nothing left to wait with
            return Ready::Failed;
        }
        if (fds[0].revents) return Ready::Interrupt;
        if (fds[1].revents) {
            revents = fds[1].revents;
            return Ready::Line;
        }
        // A timeout that ends a little early goes round again instead of being reported as the
        // deadline.
        if (n == 0 && BusClock::now() >= deadline) return Ready::Deadline;
    }
}

// True means the system accepted every byte, not that they have left the line. On false, part of
// the data may already have been queued.
bool LinePort::Send(const std::uint8_t* data, std::size_t size) {
    if (m_fd < 0 || m_gone) return false;
    // One deadline covers the whole send; progress does not extend it.
    const auto allowed = kSendSlack + kByteTime * static_cast<long>(size);
    const auto deadline = BusClock::now() + allowed;
    std::size_t sent = 0;
    short trouble = 0;  // error bits poll reported on the line
    while (sent < size) {
        const ssize_t n = ::write(m_fd, data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            Fail("write", error);
            return false;
        }
        if (trouble != 0) {
            // poll reported trouble and the write found none to name: believe poll.
            FailFromEvents("write", trouble);
            return false;
        }
        short revents = 0;
        // Not interruptible, so a stop request cannot cut a message in half; the deadline bounds
        // the wait instead.
        switch (WaitFor(POLLOUT, deadline, revents, false)) {
            case Ready::Line:
                // On an error or a hang-up the next write names the system's reason.
                trouble = static_cast<short>(revents & (POLLHUP | POLLERR | POLLNVAL));
                break;
            case Ready::Deadline:
                // A full line is not a lost one: `gone` is false, so the port stays usable for
                // another try.
                Fail("write",
                     "no room on the line for " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(allowed)
                                 .count()) +
                         " ms",
                     false);
                return false;
            case Ready::Interrupt:  // not waited for
            case Ready::Failed:
                return false;
        }
    }
    return true;
}

// Appends to `out` without clearing it. A deadline already past still polls once, so bytes that
// are waiting are returned.
BusWait LinePort::Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) {
    if (m_fd < 0 || m_gone) return BusWait::Gone;
    for (;;) {
        short revents = 0;
        const Ready ready = WaitFor(POLLIN, deadline, revents);
        if (ready == Ready::Interrupt) return BusWait::Interrupted;
        if (ready == Ready::Deadline) return BusWait::Deadline;
        if (ready == Ready::Failed) return BusWait::Gone;
        // Take everything queued: the caller wants whole replies, not one byte per wake.
        std::size_t got = 0;
        // Reads until EAGAIN, which needs a non-blocking descriptor; a blocking one would hang
        // here once the queue was empty.
        for (;;) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                Fail("read", "end of file (the line hung up)", true);
            } else if (errno != EAGAIN) {
                // Any read error leaves nothing to wait for.
                const int error = errno;
                Fail("read", SystemErrorText(error), true);
            }
            break;
        }
        // Bytes read before an error are delivered first; m_gone is already set, so the next call
        // returns Gone.
        if (got > 0) return BusWait::Bytes;
        if (m_gone) return BusWait::Gone;
        // poll reports these bits whether asked or not, so without this exit the loop would wake
        // at once, over and over, and never get to the deadline.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            FailFromEvents("poll", revents);
            return BusWait::Gone;
        }
        // Woken with nothing to read: wait on, up to the deadline.
    }
}

void LinePort::DiscardInput() {
    if (m_fd < 0 || m_gone) return;
    // Drops received bytes not yet read; output still waiting to be sent is left alone.
    if (::tcflush(m_fd, TCIFLUSH) != 0) {
        const int error = errno;
        Fail("tcflush", error);
    }
}

// Passing no events leaves the line out of the poll, so arriving bytes do not end the sleep, and
// it works without an open line. Ready::Line therefore cannot occur, and the default case stands
// for the deadline.
BusWait LinePort::SleepUntil(BusClock::time_point when) {
    short revents = 0;
    switch (WaitFor(0, when, revents)) {
        case Ready::Interrupt:
            return BusWait::Interrupted;
        case Ready::Failed:
            return BusWait::Gone;
        default:
            return BusWait::Deadline;
    }
}
