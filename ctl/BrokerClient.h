#pragma once
// tervoltctl's side of a bus that tervoltd serves: an MQTT 5 client that publishes a
// command with a Response Topic and Correlation Data and waits for the bridge's one answer.
// libmosquitto runs in this thread: its socket is polled here beside the signal descriptor,
// every wait has a deadline. Before any request the bridge's retained status topic must say
// "online": absent or "offline" means no bridge serves the bus.
#include <mosquitto.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ctl/BrokerUrl.h"
#include "ctl/RemoteBus.h"
#include "mqtt/Topics.h"

struct BrokerLogin {
    std::string password;  // used with a user name only
    bool hasPassword = false;
    std::string caFile;  // TLS: empty for the system's CAs
};

class BrokerClient : public RemoteBus, public BusPort {
public:
    // How long the bridge may take to answer one request: it queues commands behind others
    // and retries each, so this is far above a board's reply time. A pulse's answer comes
    // once it has ended: its width longer.
    static constexpr std::chrono::milliseconds kAnswerWait{5000};
    static constexpr std::chrono::milliseconds kConnectWait{5000};
    // The Message Expiry Interval every request carries: the bridge starts no command later.
    // A second short of the answer wait, so that what starts just in time (three attempts,
    // then the answer's way back) is answered before tervoltctl gives up on it.
    static constexpr std::chrono::seconds kRequestExpiry =
        std::chrono::ceil<std::chrono::seconds>(kAnswerWait) - std::chrono::seconds(1);

    BrokerClient(BrokerUrl url, BrokerLogin login);
    ~BrokerClient() override;
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // A descriptor that becomes readable when the user asks to stop (a signalfd).
    void SetInterruptFd(int fd) { m_interruptFd = fd; }

    enum class Opened { Ok, Failed, Interrupted };
    // Connects, subscribes and learns the bridge's status; Failed with `error` naming the
    // broker and the reason (unreachable, login refused, bridge offline or absent).
    Opened Open(std::string& error);
    void Close();
    // "mqtt://host:port/base/bus" for messages.
    std::string Where() const { return FormatBrokerUrl(m_url); }

    // RemoteBus
    RemoteAnswer Run(const BusRequest& request) override;
    RemoteAnswer Toggle(std::uint8_t address, int channel) override;
    std::vector<RemoteAnswer> Pulse(std::uint8_t address, const std::vector<int>& units,
                                    std::chrono::milliseconds width, bool invert) override;
    RemoteEvent NextEvent(std::uint8_t address) override;
    std::string GoneWhy() const override { return m_lostWhy; }

    // BusPort: only time and waits; frames never go out here.
    bool Send(const std::uint8_t*, std::size_t) override { return false; }
    BusWait Receive(std::vector<std::uint8_t>& out, BusClock::time_point deadline) override;
    void DiscardInput() override {}
    BusClock::time_point Now() const override { return BusClock::now(); }
    BusWait SleepUntil(BusClock::time_point when) override;

private:
    // One request to the bridge: its topic and payload, and what its answer's state must show.
    struct Request {
        std::string topic;
        std::string payload;
        BusExpect expect;
    };
    // Publishes every request at once and waits up to `wait` for all their answers.
    std::vector<RemoteAnswer> Exchange(const std::vector<Request>& requests,
                                       std::chrono::milliseconds wait);
    // The answer's payload read: the board's state, the bridge's code and words.
    RemoteAnswer ReadAnswer(const std::string& payload, const BusExpect& expect) const;
    enum class Pump { Done, Deadline, Interrupted, Lost };
    // Serves the connection until `done` holds, the deadline passes, a signal or a loss.
    Pump PumpUntil(const std::function<bool()>& done, BusClock::time_point deadline);
    void Lose(const std::string& why);
    bool Subscribe(const std::string& topic, int qos, int& mid);
    std::string StatusText() const;
    // "the user NAME", or "anonymous clients": whom the broker's ACL must let in.
    std::string Who() const;
    // The connection failed or ended with the library's `rc` (or the broker's reason code).
    void Ended(int rc, int systemError);

    static void OnConnect(mosquitto*, void*, int rc, int, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void*, int rc, const mosquitto_property*);
    static void OnSubscribe(mosquitto*, void*, int mid, int, const int*, const mosquitto_property*);
    static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
    static void OnLog(mosquitto*, void*, int level, const char* text);
    // The library's error for `rc`, with the cause of a TLS failure, which it tells only in
    // its log lines.
    std::string LibraryError(int rc) const;
    void Message(const mosquitto_message& message, const mosquitto_property* properties);

    BrokerUrl m_url;
    TopicNames m_topics{m_url.Prefix(), "", m_url.bus};
    BrokerLogin m_login;
    mosquitto* m_mosq = nullptr;
    int m_interruptFd = -1;

    std::string m_clientId;
    std::string m_responseTopic;
    std::string m_statusTopic;
    bool m_connected = false;
    int m_connectRc = -1;  // CONNACK reason; -1 before it came
    bool m_lost = false;
    std::string m_lostWhy;
    std::deque<int> m_subscribed;              // SUBACKs seen, by message id
    std::map<int, std::string> m_subscribing;  // topics asked for, by message id
    std::vector<std::string> m_libraryErrors;

    bool m_statusSeen = false;
    std::string m_status;  // the bridge's retained status, "" while unknown
    std::string m_fence;   // correlation of the message that proves the status is in

    // The requests out, by their correlation data: their answer once it came.
    std::map<std::string, std::optional<std::string>> m_waiting;

    // watch
    std::string m_stateTopic;
    std::string m_availabilityTopic;
    std::deque<RemoteEvent> m_events;
};
