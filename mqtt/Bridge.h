#pragma once
// The bridge: one thread, one poll loop over the serial line, the broker's socket and a stop
// descriptor, with the 100 ms bus tick. libmosquitto is driven from this loop (no thread of
// its own), so the bus and the broker share the thread and no state needs a lock.
#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/BusEngine.h"
#include "mqtt/Config.h"
#include "mqtt/Log.h"
#include "mqtt/Topics.h"
#include "serial/LinePort.h"

class Bridge : private BusEvents {
public:
    using Clock = std::chrono::steady_clock;

    Bridge(BridgeConfig config, std::string password);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Sets up the MQTT client (last will, login, TLS); false with `error` when a setting is
    // unusable (a TLS file that cannot be read, say).
    bool Init(std::string& error);
    // Runs until `stopFd` becomes readable (a signalfd); then says goodbye on the broker and
    // returns the exit status.
    int Run(int stopFd);

private:
    enum class MqttState { Idle, Connecting, Connected, Waiting };

    // BusEvents
    void OnBoardState(std::uint8_t address, std::uint32_t bitmap) override;
    void OnBoardAvailability(std::uint8_t address, bool online) override;
    void OnCommandFailed(const BusCommand& command, const std::string& why) override;

    static void OnConnectThunk(mosquitto*, void* self, int rc, int flags,
                               const mosquitto_property* properties);
    static void OnDisconnectThunk(mosquitto*, void* self, int rc);
    static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublishThunk(mosquitto*, void* self, int mid);
    void OnConnect(int rc);
    void OnMessage(const mosquitto_message& message);
    void BrokerLost(const char* why);
    void StartConnect();
    void PumpBroker(short revents);

    void TryOpenLine();
    void LineGone(const char* why);
    void ServeLine();
    void Tick();

    void Publish(const std::string& topic, const std::string& payload, bool retain);
    void PublishEverything();
    void PublishDiscovery();
    void PublishBoard(std::uint8_t address, bool all);
    void PublishAvailability(std::uint8_t address);
    void Goodbye();
    void BadInput(const char* format, const std::string& a, const std::string& b);

    BridgeConfig m_config;
    std::string m_password;
    TopicNames m_names;
    BusEngine m_engine;
    LinePort m_line;
    mosquitto* m_mosq = nullptr;

    MqttState m_mqttState = MqttState::Idle;
    bool m_everConnected = false;
    Clock::duration m_backoff = std::chrono::seconds(1);
    Clock::time_point m_reconnectAt{};
    Clock::time_point m_now{};
    Clock::time_point m_nextTick{};
    Clock::time_point m_reopenAt{};
    Clock::time_point m_lineQuietUntil{};
    std::string m_lastOpenError;
    std::set<int> m_unacked;  // QoS 1 messages not yet acknowledged, for the goodbye

    struct BoardView {
        std::optional<std::uint32_t> bitmap;  // last reported
        std::chrono::system_clock::time_point lastReply{};
        std::optional<std::uint32_t> published;  // what the broker has since the last connect
    };
    std::map<std::uint8_t, BoardView> m_boards;
    LogLimiter m_badInputLog{20, std::chrono::minutes(1)};
    LogLimiter m_failureLog{20, std::chrono::minutes(1)};
};
