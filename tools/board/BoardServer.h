#pragma once
// Serves a RelayBus on a pseudo-terminal linked as COMn in the ports folder.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "serial/BoardRecord.h"
#include "tools/board/RelayBus.h"

struct BoardOptions {
    unsigned com = 1;
    std::vector<std::uint8_t> addresses;  // empty: one board at address 1
    BusFaults faults;
    double noisePerSecond = 0;  // random bytes sent unasked
    int turnaroundMs = 0;       // from a request's last byte to its reply's first
    bool lineRate = false;      // bytes pass at the pace of 9600 baud, both ways
    std::string portsDir;       // empty: the user's ports folder
    std::string requestLog;     // a file that gets a line for every request received; "": none
    // For a service, whose user sees neither the ports folder nor a terminal of mode 0620:
    std::string linkPath;  // also a plain link here to the terminal; "": none
    std::string group;     // the terminal to this group, read and write for it; "": as made
};

class BoardServer {
public:
    explicit BoardServer(BoardOptions options);
    ~BoardServer();  // removes the link if it is still ours, and the board's record
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    // Opens the pseudo-terminal and makes the link; false with `error` set when it cannot.
    // Stale links of boards that are gone are cleared on the way; a COM number that a live
    // board serves, or that a person pinned with a link of their own, is never taken. At the
    // link path, a link to a terminal that no longer exists (a board killed) is replaced;
    // anything else there is never touched. Refused(): one of these, or an unknown group (exit
    // status 2, as for a bad option).
    bool Open(std::string& error);
    bool Refused() const { return m_refused; }
    // Serves until `stopFd` becomes readable (an eventfd, a signalfd). Each time `reportFd`
    // (a signalfd, or -1) becomes readable, its signals are taken and `report` is called.
    void Run(int stopFd, int reportFd = -1, const std::function<void()>& report = {});

    // Bytes received from the line since the start.
    std::uint64_t BytesReceived() const { return m_bytesReceived; }
    // How often the terminal's user was looked for in /proc.
    std::uint64_t HolderSearches() const { return m_holderSearches; }

    const std::string& DevicePath() const { return m_slavePath; }
    const std::string& LinkPath() const { return m_claim.LinkPath(); }
    RelayBus& Bus() { return m_bus; }

private:
    using Clock = std::chrono::steady_clock;
    void WriteOut(const std::vector<std::uint8_t>& bytes);
    bool GiveToGroup(std::string& error);
    bool MakeLink(std::string& error);
    // A user killed while holding the terminal leaves its exclusive flag set, which locks out
    // the next user; once no live process holds the terminal any more, the flag is cleared.
    // The holder found is watched (a pidfd) until it ends or the flag is seen clear, and only
    // then looked for again: finding one reads /proc, which is not done twice a second.
    void CheckExclusiveFlag();
    void WatchHolder(pid_t pid);
    void ForgetHolder();
    bool HolderAlive() const;

    BoardOptions m_options;
    RelayBus m_bus;
    int m_master = -1;
    int m_slave = -1;  // held open, so the master never sees a hang-up between panel runs
    std::string m_slavePath;
    BoardClaim m_claim;
    bool m_linked = false;  // made the link at m_options.linkPath
    bool m_refused = false;
    std::FILE* m_requestLog = nullptr;
    pid_t m_holder = 0;   // the user that set the exclusive flag, while it is watched
    int m_holderFd = -1;  // its pidfd; -1 where the system has none (then kill(pid, 0))
    std::uint64_t m_bytesReceived = 0;
    std::uint64_t m_holderSearches = 0;
};
