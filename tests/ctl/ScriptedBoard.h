#pragma once
// A board on a pseudo-terminal, served by a thread of the test: the simulated board's own
// answering logic, plus what tervolt-board cannot do: a relay that does not follow, a board
// that goes silent and comes back on cue, a state changed from outside, a log of requests.
#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/PseudoTerminal.h"
#include "tools/board/RelayBus.h"

class ScriptedBoard {
public:
    explicit ScriptedBoard(std::vector<std::uint8_t> addresses = {1})
        : m_bus(std::move(addresses)) {
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedBoard() {
        const std::uint64_t one = 1;
        if (::write(m_stop, &one, sizeof one) < 0) {
        }
        m_thread.join();
        ::close(m_stop);
    }

    const std::string& Device() const { return m_pty.SlaveName(); }

    // Channels that never pull in, whatever is asked.
    std::atomic<RelayBitmap> stuck{0};
    std::atomic<bool> silent{false};
    // Commands are reported done in the reply, but the relays stay as they were.
    std::atomic<bool> lies{false};
    // Replies carry this address instead of the board's own (a board set to another address
    // that still answers to its old one); -1: its own.
    std::atomic<int> replyFrom{-1};

    // Sets the relays as if by hand, between requests.
    void SetBitmap(RelayBitmap bitmap) {
        RelayFrame f;
        FillRequest(f, m_bus.Address(0), CMD_SET_ALL, bitmap >> 24, bitmap >> 16, bitmap >> 8,
                    bitmap);
        std::lock_guard lock(m_mutex);
        m_bus.Feed(f.data(), f.size());
    }
    RelayBitmap Bitmap() {
        std::lock_guard lock(m_mutex);
        return m_bus.Bitmap(0);
    }
    std::vector<RelayFrame> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits until `done` holds for the requests seen so far.
    bool WaitForRequests(const std::function<bool(const std::vector<RelayFrame>&)>& done,
                         std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_requests); });
    }

private:
    void Serve() {
        std::vector<std::uint8_t> pending;
        for (;;) {
            pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_pty.Master(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) return;
            const std::vector<std::uint8_t> bytes = m_pty.ReadAvailable();
            pending.insert(pending.end(), bytes.begin(), bytes.end());
            while (pending.size() >= 8) {
                if (pending[0] != REQUEST_HEAD) {
                    pending.erase(pending.begin());
                    continue;
                }
                RelayFrame request;
                std::copy(pending.begin(), pending.begin() + 8, request.begin());
                pending.erase(pending.begin(), pending.begin() + 8);
                Answer(request);
            }
            if (fds[1].revents & (POLLHUP | POLLERR) && bytes.empty()) return;
        }
    }
    void Answer(const RelayFrame& request) {
        std::vector<std::uint8_t> reply;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            const RelayBitmap before = m_bus.Bitmap(0);
            reply = m_bus.Feed(request.data(), request.size());
            if (lies && reply.size() == 8 && request[2] != CMD_QUERY_STATUS) {
                RelayFrame keep;
                FillBitmapFrame(keep, REQUEST_HEAD, request[1], CMD_SET_ALL, before);
                m_bus.Feed(keep.data(), keep.size());
            }
            if (const RelayBitmap s = stuck; s && reply.size() == 8 && reply[2] < 0x30) {
                // The board stays as it is, and says so.
                RelayFrame f;
                std::copy(reply.begin(), reply.end(), f.begin());
                const RelayBitmap b = ReadRelayBitmap(f) & ~s;
                FillRequest(f, f[1], f[2], b >> 24, b >> 16, b >> 8, b);
                f[0] = REPLY_HEAD;
                f[7] = FrameChecksum(f);
                reply.assign(f.begin(), f.end());
                // Keep the board's memory in step with what it reports.
                RelayFrame set;
                FillRequest(set, request[1], CMD_SET_ALL, b >> 24, b >> 16, b >> 8, b);
                m_bus.Feed(set.data(), set.size());
            }
        }
        m_changed.notify_all();
        if (const int from = replyFrom; from >= 0 && reply.size() == 8) {
            reply[1] = static_cast<std::uint8_t>(from);
            RelayFrame f;
            std::copy(reply.begin(), reply.end(), f.begin());
            reply.back() = FrameChecksum(f);
        }
        if (!silent && !reply.empty()) m_pty.Write(reply);
    }

    PseudoTerminal m_pty;
    RelayBus m_bus;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RelayFrame> m_requests;
    int m_stop = -1;
    std::thread m_thread;
};
