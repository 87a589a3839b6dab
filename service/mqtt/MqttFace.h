#pragma once
// The MQTT face of the bus service: the bus's boards on a broker (retained states and
// availability, Home Assistant discovery, commands, requests with answers). libmosquitto is
// driven from the core's poll loop (no thread of its own), so the bus and the broker share the
// thread and no state needs a lock.
#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/NameLookup.h"
#include "mqtt/Topics.h"
#include "service/Config.h"
#include "service/Log.h"
#include "service/core/BusCore.h"
#include "service/mqtt/Responses.h"

class MqttFace final : public CoreFace {
public:
    MqttFace(ServiceConfig config, std::string password, BusCore& core);
    ~MqttFace() override;
    MqttFace(const MqttFace&) = delete;
    MqttFace& operator=(const MqttFace&) = delete;

    // Sets up the MQTT client (last will, login, TLS); false with `error` when a setting is
    // unusable (a TLS file that cannot be read, say).
    bool Init(std::string& error);
    // Called once, when the bus is first ours on the broker (no other live holder).
    void OnHeld(std::function<void()> held) { m_onHeld = std::move(held); }
    // The channel name file changed: discovery again with its captions, once on the broker.
    void NamesChanged();

    const char* FaceName() const override { return "mqtt"; }
    void Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) override;
    void Ready(Clock::time_point now, const pollfd* fds, std::size_t count) override;
    // Answers what still waits, then says goodbye on the broker.
    void Goodbye() override;
    // Set when another process holds this bus on the broker.
    std::optional<int> ExitStatus() const override {
        return m_exitStatus >= 0 ? std::optional<int>(m_exitStatus) : std::nullopt;
    }
    void BoardReported(std::uint8_t address, RelayBitmap bitmap, bool changed) override;
    void AvailabilityChanged(std::uint8_t address, bool available) override;

private:
    // Resolving: the broker's name is being looked up; Connecting: one of its addresses.
    enum class MqttState { Idle, Resolving, Connecting, Connected, Waiting };

    static void OnConnectThunk(mosquitto*, void* self, int rc, int flags,
                               const mosquitto_property* properties);
    static void OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message,
                               const mosquitto_property* properties);
    static void OnPublishThunk(mosquitto*, void* self, int mid, int reason,
                               const mosquitto_property*);
    static void OnSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted,
                                 const mosquitto_property*);
    static void OnUnsubscribeThunk(mosquitto*, void* self, int mid, const mosquitto_property*);
    static void OnLogThunk(mosquitto*, void* self, int level, const char* text);
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnMessage(const mosquitto_message& message, const mosquitto_property* properties);
    void OnPublished(int mid, int reason);
    void OnSubscribed(int mid, int count, const int* granted);
    // `refused`: the broker answered the connect with a refusal, said in `why`.
    void BrokerLost(const std::string& why, bool refused = false);
    // What a libmosquitto error means here, with what the library logged about it (the TLS
    // cause) and what the state of the connection tells (a TLS port spoken to in plain MQTT).
    std::string DescribeBrokerError(int rc) const;
    // A new client (the holder check's when `checking`) with login, TLS and, for ours, the will.
    bool SetUpClient(bool checking, std::string& error);
    void StartConnect();
    void LookedUp();
    void ConnectAt(std::size_t index);
    // Steps of the connect that wait for the loop: the next address, the connect under our
    // own id once the check passed, the end of the lookup, the deadlines.
    void FollowConnect();
    void PumpBroker(short revents);
    void Subscribe(const std::vector<std::string>& filters, int qos, int options);

    // After the connection is accepted and before anything is published, the bridge looks at
    // what is retained under its own bus: who holds the status topic, and which boards have
    // availability or discovery there.
    void StartInspection();
    void OnInspected(const mosquitto_message& message, const mosquitto_property* properties);
    void FinishInspection();
    bool HolderIsAnother(std::string& holder) const;
    std::string HolderProperty(const char* name) const;
    void ClearGhosts();
    void Serve();  // the bus is ours: subscribe to commands, publish everything

    // Once a second: reports of what rate limits held back, the end of an inspection that got
    // no answer, a republish that waited.
    void Housekeeping();
    void ReportHeld(bool atStop);
    void StartRepublish();

    // Connected, and the bus is ours there: nothing goes out before.
    bool CanPublish() const;
    // The library's result; `mid` its message id when it took the message.
    int Publish(const std::string& topic, const std::string& payload, bool retain,
                const mosquitto_property* properties = nullptr, int qos = 1, int* mid = nullptr);
    void PublishEverything();
    void PublishDiscovery();
    void PublishBoard(std::uint8_t address, bool all);
    void PublishAvailability(std::uint8_t address);
    // The outcome of a request that carried a Response Topic (see Responses.h).
    void Answer(const CommandResult& result);
    void Respond(const ResponseRoute& route, const ResponseOutcome& outcome);
    void SendAnswer(const ResponseRoute& route, const std::string& payload);
    // Answers handed to the library and not yet written to the socket go back to wait for
    // the next connection (the library's queue goes with this one).
    void KeepUnwrittenAnswers();
    // At a stop: no more requests from the broker, and those it already sent are answered.
    void DrainRequests();
    // When the bytes read next from the broker reached this machine (the kernel's stamp of
    // the oldest unread byte), or now.
    Clock::time_point ArrivalOfUnread() const;
    void BadInput(const char* format, const std::string& a, const std::string& b);

    ServiceConfig m_config;
    std::string m_password;
    TopicNames m_names;
    BusCore& m_core;
    mosquitto* m_mosq = nullptr;
    bool m_started = false;
    int m_lookupIndex = -1;  // in the descriptors this face added for the wait
    int m_brokerIndex = -1;

    MqttState m_mqttState = MqttState::Idle;
    NameLookup m_lookup;
    std::vector<std::string> m_addresses;  // of the broker's name, in the resolver's order
    std::size_t m_addressIndex = 0;        // the one tried now
    std::string m_addressErrors;           // why the ones before it failed
    std::optional<std::size_t> m_nextAddress;
    Clock::time_point m_connectBy{};  // the lookup's or the connect's deadline
    bool m_checking = false;          // connected as the holder check, not under our id
    bool m_checkPassed = false;
    Clock::duration m_backoff = std::chrono::seconds(1);
    Clock::time_point m_reconnectAt{};
    Clock::time_point m_now{};
    int m_quickAckSocket = -1;             // the broker socket last told to acknowledge at once
    bool m_brokerRead = false;             // the broker socket was read since
    std::map<int, std::string> m_unacked;  // QoS 1 messages not yet acknowledged: their topics
    std::map<int, std::vector<std::string>> m_subscribing;  // SUBSCRIBE not yet answered
    std::vector<std::string> m_libraryErrors;  // what libmosquitto logged since the connect began
    bool m_connackSeen = false;                // in this connection attempt
    bool m_takenOver = false;        // the last loss was another client taking our client id
    bool m_droppedByBroker = false;  // the last loss was the broker closing a live connection
    bool m_served = false;           // this process has held the bus
    std::function<void()> m_onHeld;
    int m_ownWillsFound = 0;  // reconnects in a row that found our own will on the status
    Clock::time_point m_connectedAt{};
    int m_exitStatus = -1;  // set when the bridge must stop on its own (another holder)
    mosquitto_property* m_holderProperties = nullptr;  // who we are, on the retained status

    struct Inspection {
        bool active = false;
        int barrierMid = -1;
        Clock::time_point until{};
        std::optional<std::string> status;
        std::map<std::string, std::string> holder;  // user properties of the retained status
        std::set<std::uint8_t> availability;        // addresses with a retained availability
        std::set<std::uint8_t> discovery;           // addresses with a retained discovery config
    };
    Inspection m_inspection;
    std::vector<std::string> m_inspectionFilters;
    std::string m_bootId;

    // Home Assistant's announcements are coalesced: one republish at a time, at most one a
    // second, and the ones that come meanwhile give one more after it.
    std::set<int> m_republishing;  // message ids of the republish under way
    Clock::time_point m_republishedAt{};
    bool m_republishWanted = false;
    long m_announcementsCoalesced = 0;
    Clock::time_point m_nextHousekeeping{};

    // What the broker has of each board's relays since the last connect.
    std::map<std::uint8_t, std::optional<std::uint32_t>> m_published;
    LogLimiter m_badInputLog{20, std::chrono::minutes(1)};
    Responses m_responses;
    // Answers (QoS 0) given to the library, by message id, until it wrote them.
    std::map<int, Responses::Deferred> m_unwrittenAnswers;
    std::size_t m_unwrittenBytes = 0;
    bool m_collectWritten = false;  // while an answer is handed over: what the library wrote
    std::vector<int> m_writtenNow;
    // When what the last read of the broker socket took had reached this machine: a request's
    // time to live counts from there, not from when a stalled loop came to read it.
    Clock::time_point m_receivedAt{};
    int m_stampedSocket = -1;
    int m_stopUnsubscribeMid = -1;  // the unsubscribe of the commands at a stop
    bool m_stopUnsubscribed = false;
    Clock::time_point m_lastRequestAt{};  // the last command read from the broker
    bool m_trimWanted = false;
    LogLimiter m_refusedLog{20, std::chrono::minutes(1)};
};
