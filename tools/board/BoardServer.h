#pragma once
// Serves a RelayBus on a pseudo-terminal linked as COMn in the ports folder.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/board/RelayBus.h"

struct BoardOptions {
    unsigned com = 1;
    std::vector<std::uint8_t> addresses;  // empty: one board at address 1
    BusFaults faults;
    double noisePerSecond = 0;  // random bytes sent unasked
    int turnaroundMs = 0;       // from a request's last byte to its reply's first
    bool lineRate = false;      // bytes pass at the pace of 9600 baud, both ways
    std::string portsDir;  // empty: the user's ports folder
};

class BoardServer {
public:
    explicit BoardServer(BoardOptions options);
    ~BoardServer();  // removes the link if it is still ours
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    // Opens the pseudo-terminal and makes the link; false with `error` set when it cannot.
    bool Open(std::string& error);
    // Serves until `stopFd` becomes readable (an eventfd, a signalfd).
    void Run(int stopFd);

    const std::string& DevicePath() const { return m_slavePath; }
    const std::string& LinkPath() const { return m_linkPath; }
    RelayBus& Bus() { return m_bus; }

private:
    using Clock = std::chrono::steady_clock;
    void WriteOut(const std::vector<std::uint8_t>& bytes);

    BoardOptions m_options;
    RelayBus m_bus;
    int m_master = -1;
    int m_slave = -1;  // held open, so the master never sees a hang-up between panel runs
    std::string m_slavePath;
    std::string m_linkPath;
};
