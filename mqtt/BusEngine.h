#pragma once
// What goes on the relay bus, one frame per 100 ms tick, and what the replies mean: commands
// first in arrival order, otherwise status polls in turn over the boards; every command
// confirmed by the board's reply and retried; a board that leaves five requests in a row
// unanswered counts as offline. No input or output of its own: the caller sends the frame
// that Tick returns and feeds the bytes that come back.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/BusTransaction.h"
#include "link/RelayFrame.h"

constexpr int kTickMs = 100;
constexpr int kSilentPollsOffline = 5;
// An attempt's reply must be in before the next tick; 9600 baud needs about 17 ms for a
// request and its reply.
constexpr auto kReplyTimeout = std::chrono::milliseconds(90);
constexpr std::size_t kCommandQueueLimit = 64;
constexpr std::uint32_t kPulseMaxMs = 3600 * 1000;

struct BusCommand {
    enum class Kind { Channel, All, Pulse };
    enum class Action { On, Off, Toggle };
    Kind kind = Kind::Channel;
    Action action = Action::On;
    std::uint8_t address = 0;
    int channel = 0;            // 1..32 for Channel and Pulse
    std::uint32_t pulseMs = 0;  // for Pulse: on, then off this long after the on is confirmed
    bool pulseEnd = false;      // the off that ends a pulse; survives a lost line
    std::string Describe() const;
};

class BusEvents {
public:
    // A status reply from a configured board (every reply, changed or not).
    virtual void OnBoardState(std::uint8_t address, std::uint32_t bitmap) = 0;
    virtual void OnBoardAvailability(std::uint8_t address, bool online) = 0;
    virtual void OnCommandFailed(const BusCommand& command, const std::string& why) = 0;

protected:
    ~BusEvents() = default;
};

class BusEngine {
public:
    using Clock = std::chrono::steady_clock;

    BusEngine(std::vector<std::uint8_t> addresses, BusEvents& events);

    // Queues a command; false (and nothing queued) when the queue is full or the line is down.
    bool Enqueue(const BusCommand& command, std::string& why);
    // One tick: settles the request of the previous tick and returns the frame to send now.
    std::optional<RelayFrame> Tick(Clock::time_point now);
    // Bytes received from the line.
    void Feed(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // The line went away: every board offline, the queue and the request in flight dropped.
    // Pending pulse ends are kept and go out once the line is back.
    void LineLost();
    void LineBack();
    bool LineUp() const { return m_lineUp; }

    bool Configured(std::uint8_t address) const;
    // Last reported bitmap, if the board has answered since start.
    std::optional<std::uint32_t> KnownState(std::uint8_t address) const;
    bool Online(std::uint8_t address) const;
    const std::vector<std::uint8_t>& Addresses() const { return m_addresses; }
    std::size_t QueueLength() const { return m_queue.size(); }
    // Bytes still missing from a reply that has begun to arrive; 0 when none is under way.
    std::size_t ReplyBytesMissing() const;

private:
    struct Board {
        std::uint8_t address;
        std::optional<std::uint32_t> bitmap;
        int missed = 0;
        bool online = false;
    };
    // The request on the bus: a poll, or a command with its retries.
    struct Current {
        std::uint8_t address = 0;
        bool isCommand = false;
        BusCommand command;
    };
    struct PulseEnd {
        std::uint8_t address;
        int channel;
        Clock::time_point due;
    };

    Board* FindBoard(std::uint8_t address);
    const Board* FindBoard(std::uint8_t address) const;
    void Finish(Clock::time_point now);
    bool StartCommand(const BusCommand& command);
    void CancelPulseEnds(const BusCommand& command);

    std::vector<std::uint8_t> m_addresses;
    std::vector<Board> m_boards;
    BusEvents& m_events;
    std::deque<BusCommand> m_queue;
    std::vector<PulseEnd> m_pulseEnds;
    BusTransaction m_transaction;
    std::optional<Current> m_current;
    std::size_t m_nextPoll = 0;
    bool m_lineUp = false;
};
