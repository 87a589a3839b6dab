/*
 * Opens a serial line as raw 9600 baud, 8 data bits, no parity, one stop bit, and moves bytes over
 * it. Open looks the name up again on each call, claims the device, sets it up and only then
 * stores the descriptor that Send, Read and the poll loop share. Send and Read need a successful
 * Open first; when they report failure the descriptor stays open until Close or the next Open.
 */
#include "mqtt/BridgeLine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/ComPortNames.h"

namespace {

// "COM12" gives 12; on failure `number` is left alone. Testing the range inside the loop stops a
// long digit string before it can overflow, and "COM07" is refused for its leading zero.
bool ComNumber(const std::string& port, unsigned& number) {
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return false;
    unsigned value = 0;
    for (std::size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(port[i] - '0');
        if (value > 255) return false;
    }
    if (value == 0 || port[3] == '0') return false;
    number = value;
    return true;
}

}  // namespace

bool BridgeLine::Open(std::string& error) {
    // A descriptor still held from before would keep its lock and make the new flock on the same
    // device fail.
    Close();
    unsigned number = 0;
    if (ComNumber(m_port, number)) {
        m_device = ResolveComPort(number).device;
        if (m_device.empty()) {
            error = m_port + " stands for no serial device";
            return false;
        }
    } else if (!m_port.empty() && m_port.front() == '/') {
        m_device = m_port;
    } else {
        error = "\"" + m_port + "\" is neither COM1..COM255 nor a device path";
        return false;
    }
    const int fd = open(m_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = m_port + " (" + m_device + "): " + std::strerror(errno);
        return false;
    }
    termios tio{};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &tio) != 0) {
        // close may overwrite errno, so the reason is saved first.
        const int saved = errno;
        close(fd);
        error = m_port + " (" + m_device + "): " + std::strerror(saved);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int saved = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        error = m_port + " (" + m_device + "): " + std::strerror(saved);
        return false;
    }
    // Bytes left over from before the open must not be taken for the reply to the first request.
    tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    return true;
}

void BridgeLine::Close() {
    if (m_fd < 0) return;
    // The exclusive mark belongs to the terminal, not to the descriptor, so it is lifted while the
    // descriptor still exists.
    ioctl(m_fd, TIOCNXCL);
    close(m_fd);
    m_fd = -1;
}

bool BridgeLine::Send(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(m_fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Eight bytes always fit an empty output queue; a full one means the line is stuck.
        return false;
    }
    return true;
}

BridgeLine::ReadResult BridgeLine::Read(std::vector<std::uint8_t>& out) {
    std::uint8_t buffer[256];
    bool any = false;
    for (;;) {
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            any = true;
            if (static_cast<std::size_t>(n) < sizeof buffer) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return ReadResult::Gone;  // 0 is a hang-up; EIO after the device went away
    }
    return any ? ReadResult::Bytes : ReadResult::Nothing;
}
