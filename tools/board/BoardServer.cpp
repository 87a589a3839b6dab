#include "tools/board/BoardServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "serial/ComPortNames.h"

namespace fs = std::filesystem;

namespace {

// A frame whose bytes are this far apart is abandoned (8 bytes at 9600 baud take 8 ms).
constexpr auto FRAME_GAP = std::chrono::milliseconds(50);
constexpr auto NOISE_TICK = std::chrono::milliseconds(10);

std::vector<std::uint8_t> Addresses(const BoardOptions& options) {
    return options.addresses.empty() ? std::vector<std::uint8_t>{1} : options.addresses;
}

}  // namespace

BoardServer::BoardServer(BoardOptions options)
    : m_options(std::move(options)), m_bus(Addresses(m_options), m_options.faults) {}

BoardServer::~BoardServer() {
    if (!m_linkPath.empty()) {
        std::error_code ec;
        if (fs::read_symlink(m_linkPath, ec) == m_slavePath) fs::remove(m_linkPath, ec);
    }
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
}

bool BoardServer::Open(std::string& error) {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&raw, B9600);
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Bytes pass unchanged both ways: the master side raw as well.
    ::tcsetattr(m_master, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = name;

    const std::string dir = m_options.portsDir.empty() ? ComPortsFolder() : m_options.portsDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string link = dir + "/COM" + std::to_string(m_options.com);
    const std::string temp = link + ".new." + std::to_string(::getpid());
    fs::remove(temp, ec);
    fs::create_symlink(m_slavePath, temp, ec);
    if (!ec) fs::rename(temp, link, ec);  // replaces a link left by a board that was killed
    if (ec) {
        fs::remove(temp, ec);
        error = "cannot link " + link + ": " + ec.message();
        return false;
    }
    m_linkPath = link;
    return true;
}

void BoardServer::WriteOut(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nobody reads and the queue is full: the line drops the rest
        }
    }
}

void BoardServer::Run(int stopFd) {
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> replies;
    Clock::time_point lastByte = Clock::now();
    bool partFrame = false;
    Clock::time_point nextNoise = Clock::now();
    const std::size_t noisePerTick =
        m_options.noisePerSecond > 0
            ? std::max<std::size_t>(1, static_cast<std::size_t>(m_options.noisePerSecond / 100))
            : 0;

    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        if (!replies.empty()) wake = std::min(wake, replies.front().first);
        if (partFrame) wake = std::min(wake, lastByte + FRAME_GAP);
        if (noisePerTick) wake = std::min(wake, nextNoise);
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));

        pollfd fds[2] = {{stopFd, POLLIN, 0}, {m_master, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;

        if (fds[1].revents & POLLIN) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) {
                if (partFrame && Clock::now() - lastByte > FRAME_GAP) m_bus.ResetFrame();
                lastByte = Clock::now();
                partFrame = true;
                auto out = m_bus.Feed(buffer, static_cast<std::size_t>(n));
                if (!out.empty())
                    replies.emplace_back(lastByte + std::chrono::milliseconds(m_options.replyDelayMs),
                                         std::move(out));
            }
        }
        const Clock::time_point after = Clock::now();
        if (partFrame && after - lastByte >= FRAME_GAP) {
            m_bus.ResetFrame();
            partFrame = false;
        }
        while (!replies.empty() && replies.front().first <= after) {
            WriteOut(replies.front().second);
            replies.pop_front();
        }
        if (noisePerTick && after >= nextNoise) {
            WriteOut(m_bus.Noise(noisePerTick));
            nextNoise = after + NOISE_TICK;
        }
    }
}
