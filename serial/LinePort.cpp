#include "serial/LinePort.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "serial/ComPortNames.h"

namespace {

// One byte of 10 bits at 9600 baud.
constexpr auto kByteTime = std::chrono::microseconds(1042);
constexpr auto kSendSlack = std::chrono::seconds(1);

bool DeviceGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

timespec Remaining(BusClock::time_point deadline) {
    const auto left = deadline - BusClock::now();
    if (left <= BusClock::duration::zero()) return {0, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

LinePort::~LinePort() { Close(); }

bool LinePort::Open(const std::string& portSpec, PortOpenFailure& failure) {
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

    int error = 0;
    const int fd = OpenExclusive(device, error);
    if (fd < 0) {
        failure = DescribeOpenFailure(portSpec, device, error);
        return false;
    }
    termios tio{};
    if (!ReadLineSettings(fd, tio)) {
        error = errno;  // not a terminal: nothing to speak the bus on
    } else {
        error = ApplyLineSettings(fd, tio, kRelayBusSettings);
    }
    if (error != 0) {
        CloseExclusive(fd);
        failure = DescribeOpenFailure(portSpec, device, error);
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    m_device = device;
    m_gone = false;
    return true;
}

void LinePort::Close() {
    CloseExclusive(m_fd);
    m_fd = -1;
    m_device.clear();
    m_gone = false;
}

bool LinePort::InterruptSet() const {
    if (m_interruptFd < 0) return false;
    pollfd fd{m_interruptFd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

LinePort::Ready LinePort::WaitFor(short events, BusClock::time_point deadline, short& revents) {
    for (;;) {
        // The interrupt comes first, so a stop is obeyed even on a line that never falls silent.
        pollfd fds[2] = {{m_interruptFd, POLLIN, 0}, {events ? m_fd : -1, events, 0}};
        const timespec left = Remaining(deadline);
        const int n = ::ppoll(fds, 2, &left, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            revents = POLLERR;
            return Ready::Line;
        }
        if (fds[0].revents) return Ready::Interrupt;
        if (fds[1].revents) {
            revents = fds[1].revents;
            return Ready::Line;
        }
        if (n == 0 && BusClock::now() >= deadline) return Ready::Deadline;
    }
}

bool LinePort::Send(const std::uint8_t* data, std::size_t size) {
    if (m_fd < 0 || m_gone) return false;
    const auto deadline = BusClock::now() + kSendSlack + kByteTime * static_cast<long>(size);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(m_fd, data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (DeviceGone(errno)) MarkGone();
            return false;
        }
        short revents = 0;
        const Ready ready = WaitFor(POLLOUT, deadline, revents);
        if (ready != Ready::Line) return false;
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            MarkGone();
            return false;
        }
    }
    return true;
}

BusWait LinePort::Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) {
    if (m_fd < 0 || m_gone) return BusWait::Gone;
    for (;;) {
        short revents = 0;
        const Ready ready = WaitFor(POLLIN, deadline, revents);
        if (ready == Ready::Interrupt) return BusWait::Interrupted;
        if (ready == Ready::Deadline) return BusWait::Deadline;
        // Take everything queued: the caller wants whole replies, not one byte per wake.
        std::size_t got = 0;
        for (;;) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && DeviceGone(errno))) {
                MarkGone();  // end of file or no device: the line hung up
            } else if (n < 0 && errno != EAGAIN) {
                MarkGone();  // any other read error leaves nothing to wait for
            }
            break;
        }
        if (got > 0) return BusWait::Bytes;
        if (m_gone) return BusWait::Gone;
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            MarkGone();
            return BusWait::Gone;
        }
        // Woken with nothing to read: wait on, up to the deadline.
    }
}

void LinePort::DiscardInput() {
    if (m_fd >= 0 && !m_gone) ::tcflush(m_fd, TCIFLUSH);
}

BusWait LinePort::SleepUntil(BusClock::time_point when) {
    short revents = 0;
    return WaitFor(0, when, revents) == Ready::Interrupt ? BusWait::Interrupted : BusWait::Deadline;
}
