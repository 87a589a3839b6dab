#pragma once
// A pseudo-terminal for tests and benchmarks: the program under test opens the slave side by
// its name, as it would a serial device; the master side plays the far end of the line. The
// line starts raw with no speed and no CLOCAL or CREAD, so whatever settings a test finds were
// made by the program. The master is non-blocking: a writer never waits on a reader that may
// itself be waiting for the writer's thread. Neither side is handed to programs the test starts,
// so none of them holds the line by accident.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PseudoTerminal {
public:
    using Clock = std::chrono::steady_clock;

    PseudoTerminal() {
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
            m_master = m_slave = -1;
            return;
        }
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        m_slaveName = name;
    }
    ~PseudoTerminal() {
        CloseMaster();
        if (m_slave >= 0) ::close(m_slave);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool IsOpen() const { return m_slave >= 0; }
    int Master() const { return m_master; }
    // Held open here, so the line never hangs up under the program; tests also look at the
    // terminal through it.
    int Slave() const { return m_slave; }
    const std::string& SlaveName() const { return m_slaveName; }

    // The far end goes away, as when an adapter is pulled.
    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

    // Writes all of `bytes`, waiting for room in the line until `timeout` has passed. False
    // when not all of them went in.
    bool Write(const std::vector<std::uint8_t>& bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto deadline = Clock::now() + timeout;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = WriteSome(bytes.data() + done, bytes.size() - done);
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
            if (done < bytes.size() && !WaitFor(POLLOUT, deadline)) return false;
        }
        return true;
    }

    // Writes what the line takes now, without waiting: the count written (0 when it is full),
    // or -1 on an error.
    ssize_t WriteSome(const std::uint8_t* data, std::size_t size) const {
        const ssize_t n = ::write(m_master, data, size);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return n;
    }

    // Reads until `count` bytes have come or `timeout` has passed; returns what came.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < count) {
            std::uint8_t buffer[256];
            const ssize_t n =
                ::read(m_master, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0) {
                bytes.insert(bytes.end(), buffer, buffer + n);
            } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || n == 0 ||
                       !WaitFor(POLLIN, deadline)) {
                break;
            }
        }
        return bytes;
    }

    // What the program has written and the master side holds right now.
    std::vector<std::uint8_t> ReadAvailable() const {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[256];
        ssize_t n;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }

    // Bytes waiting in the terminal's input queue that the program has not read, or -1.
    int QueuedInput() const {
        int n = -1;
        ::ioctl(m_slave, FIONREAD, &n);
        return n;
    }

private:
    // Waits until the master is ready for `events` or the deadline passes.
    bool WaitFor(short events, Clock::time_point deadline) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{m_master, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        return ready >= 0 || errno == EINTR;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_slaveName;
};

// Whether the terminal at `path` is marked exclusive (TIOCEXCL); a refused open (not as root)
// says so as well.
inline bool ExclusiveFlag(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int flag = 0;
    ::ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag != 0;
}
