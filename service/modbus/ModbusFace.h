#pragma once
// The Modbus TCP face of the bus service: every board a unit, every relay a coil. Its own
// server in the core's poll loop, on non-blocking sockets: a read answers the confirmed state
// (a stale one is polled first), a write is answered once the board confirmed it.
//
//   coils 0-31 (01, 05, 15)            relays 1-32
//   discrete input 0 (02)              1 while the board answers
//   holding registers 0, 1 (03, 06, 16) relays 1-16 and 17-32, bit 0 the lowest relay
//   input registers 0-4 (04)           age of the last report in 100 ms (silent boards too;
//                                      at most 65534, 65535 before the first), timeouts,
//                                      garbled replies, confirmed commands, last command's
//                                      time in ms
//   43/14 basic, stream or one object  vendor, product, version
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/Log.h"
#include "service/core/BusCore.h"
#include "service/modbus/ModbusCodec.h"
#include "service/net/Endpoints.h"

struct ModbusSettings {
    std::vector<Endpoint> listen;
    std::vector<Network> allowFrom;  // empty: everyone who reaches the listener
    bool readOnly = false;
    std::optional<std::uint8_t> defaultUnit;  // the board that units 0 and 255 mean
    int staleAfter = 3;                       // poll intervals before a state is polled again
    std::chrono::milliseconds writeTimeout{400};
    std::size_t maxClients = 16;
    std::chrono::seconds idleTimeout{60};
};

class ModbusFace final : public CoreFace {
public:
    ModbusFace(ModbusSettings settings, BusCore& core);
    ~ModbusFace() override;
    ModbusFace(const ModbusFace&) = delete;
    ModbusFace& operator=(const ModbusFace&) = delete;

    // Binds the listeners; false with the reason (the address, the system's words).
    bool Start(std::string& error);

    const char* FaceName() const override { return "modbus"; }
    void Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) override;
    void Ready(Clock::time_point now, const pollfd* fds, std::size_t count) override;
    void Goodbye() override;

    std::size_t Clients() const { return m_connections.size(); }

private:
    struct Connection {
        int fd = -1;
        std::string peer;  // "10.0.0.7:50122"
        ModbusFrameReader reader;
        std::vector<std::uint8_t> out;
        Clock::time_point accepted{};
        Clock::time_point lastActivity{};
        std::optional<Clock::time_point> frameStarted;  // an ADU begun and not finished
        int inFlight = 0;                               // requests waiting for the bus
        std::uint64_t answered = 0;                     // answers sent, exceptions too
    };
    // A request that waits for the bus: a write's confirmation, or the poll before a read.
    struct Waiting {
        std::uint64_t connection = 0;
        ModbusAdu adu;
        ModbusRequest request;
        std::uint8_t board = 0;
        Clock::time_point deadline{};  // writes: answered 0B then
        bool answered = false;
        std::uint64_t command = 0;  // the core's id for it
    };

    void Accept(int listener);
    // The connection that makes room for a newcomer in a full house; nullopt when none may.
    std::optional<std::uint64_t> GivesWay() const;
    void ReadFrom(std::uint64_t id);
    void WriteTo(std::uint64_t id);
    // `clientGone`: the client closed (or broke) the connection, so its commands not yet on
    // the line are withdrawn; a close of ours leaves them to run.
    void Close(std::uint64_t id, const char* why, bool clientGone = false);
    void Handle(std::uint64_t id, const ModbusAdu& adu);
    // The answer to a read from the board's state as the core knows it.
    std::vector<std::uint8_t> ReadAnswer(const ModbusRequest& request, std::uint8_t board) const;
    // The command a write asks for; nullopt with an exception when it cannot be made.
    static BusCommand WriteCommand(const ModbusRequest& request, std::uint8_t board);
    void Submit(std::uint64_t id, const ModbusAdu& adu, const ModbusRequest& request,
                std::uint8_t board, const BusCommand& command, bool isWrite);
    void Outcome(std::uint64_t key, const CommandResult& result);
    void Answer(std::uint64_t connection, const ModbusAdu& adu,
                const std::vector<std::uint8_t>& pdu);
    void Refuse(std::uint64_t connection, const ModbusAdu& adu, std::uint8_t exception,
                const std::string& why);
    bool Stale(std::uint8_t board) const;

    ModbusSettings m_settings;
    BusCore& m_core;
    std::vector<int> m_listeners;
    std::map<std::uint64_t, Connection> m_connections;
    std::uint64_t m_nextConnection = 1;
    std::map<std::uint64_t, Waiting> m_waiting;  // by its own key
    std::uint64_t m_nextWaiting = 1;
    Clock::time_point m_now{};
    // Which descriptors Prepare added: listeners first, then these connections.
    std::vector<std::uint64_t> m_polled;
    LogLimiter m_exceptionLog{20, std::chrono::minutes(1)};
};
