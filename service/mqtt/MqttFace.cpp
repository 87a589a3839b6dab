#include "service/mqtt/MqttFace.h"
#include "mqtt/ConnectFailure.h"
#include "mqtt/TlsFailure.h"
#include "service/ServiceNotify.h"

#include <malloc.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "names/ChannelNames.h"

#ifndef TERVOLT_VERSION
#define TERVOLT_VERSION "0"
#endif

namespace {

constexpr auto kBackoffMax = std::chrono::seconds(30);
constexpr auto kGoodbyeWait = std::chrono::seconds(2);
// At a stop, once the broker confirmed the unsubscribe of the commands, requests are read
// until none came for this long.
constexpr auto kDrainQuiet = std::chrono::milliseconds(200);
// Answers kept until the library wrote them, so that a dropped connection does not lose them:
// at most this many bytes of them (the library holds its own copy meanwhile).
constexpr std::size_t kUnwrittenAnswersBytes = 512 * 1024;

// Filters in one SUBSCRIBE or UNSUBSCRIBE: some 700 bytes, under any broker's packet limit.
constexpr std::size_t kFiltersPerPacket = 16;
// A broker name must be looked up, and a connect answered, within these.
constexpr auto kLookupWait = std::chrono::seconds(10);
constexpr auto kConnectWait = std::chrono::seconds(10);
// Looking at what is retained under the bus takes one round trip; a broker that does not
// answer in this time is not waited for.
constexpr auto kInspectionWait = std::chrono::seconds(10);
// A connection that lasted this long was not lost to a client that shares our id.
constexpr auto kLongConnection = std::chrono::seconds(60);
// Once requests held this much, memory goes back to the system when they are all answered.
constexpr std::size_t kTrimAfter = 256 * 1024;
// Home Assistant announcements closer than this give one republish.
constexpr auto kRepublishSpacing = std::chrono::seconds(1);

// User properties of the retained status: who holds the bus.
constexpr const char* kHolderClientId = "tervolt-client-id";
constexpr const char* kHolderHost = "tervolt-host";
constexpr const char* kHolderBoot = "tervolt-boot-id";
constexpr const char* kHolderPid = "tervolt-pid";

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// Outside text shown only in part and only printable, so a log line cannot be abused.
std::string Printable(const std::string& text, std::size_t most) {
    std::string shown;
    for (const char c : text.substr(0, most)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > most) shown += "...";
    return shown;
}

std::string ReadBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace

MqttFace::MqttFace(ServiceConfig config, std::string password, BusCore& core)
    : m_config(std::move(config)),
      m_password(std::move(password)),
      m_names{m_config.baseTopic + "/" + m_config.bus, m_config.discoveryPrefix, m_config.bus},
      m_core(core) {
    for (const std::uint8_t address : m_config.addresses) m_published[address].reset();
}

MqttFace::~MqttFace() {
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
    mosquitto_property_free_all(&m_holderProperties);
}

bool MqttFace::SetUpClient(bool checking, std::string& error) {
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
    // A fresh client for each attempt: nothing of an earlier connection is sent again (an
    // unacknowledged answer would reach its asker twice). The holder check connects under an
    // id of its own, so that it cannot knock off a live holder that uses ours.
    const std::string id =
        checking ? m_config.clientId + "-check-" + std::to_string(getpid()) : m_config.clientId;
    m_mosq = mosquitto_new(id.c_str(), true, this);
    m_stampedSocket = -1;  // its socket may reuse the descriptor of the last one
    if (m_mosq == nullptr) {
        error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    // MQTT 5, so that a subscription can ask for the retain flag as published: only then does
    // a retained command published while we are connected show as retained. It also brings
    // the reason codes that say why the broker refused a publish or a subscription.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A confirmed state goes out the moment the board's reply is in: without this, the kernel
    // holds it back until the broker acknowledges the bridge's last small packet (up to 40 ms).
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m_mosq, OnConnectThunk);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnectThunk);
    mosquitto_message_v5_callback_set(m_mosq, OnMessageThunk);
    mosquitto_publish_v5_callback_set(m_mosq, OnPublishThunk);
    mosquitto_subscribe_v5_callback_set(m_mosq, OnSubscribeThunk);
    mosquitto_unsubscribe_v5_callback_set(m_mosq, OnUnsubscribeThunk);
    mosquitto_log_callback_set(m_mosq, OnLogThunk);
    if (!m_config.username.empty()) {
        const int rc =
            mosquitto_username_pw_set(m_mosq, m_config.username.c_str(),
                                      m_config.passwordFile.empty() ? nullptr : m_password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot set the login: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (m_config.Tls()) {
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        const int rc =
            mosquitto_tls_set(m_mosq, orNull(m_config.caFile), orNull(m_config.caPath),
                              orNull(m_config.certFile), orNull(m_config.keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = m_config.Where("mqtt", m_config.caFile.empty() ? "ca_path" : "ca_file") +
                    "TLS settings refused (ca_file " + m_config.caFile + ", ca_path " +
                    m_config.caPath + ", cert_file " + m_config.certFile + ", key_file " +
                    m_config.keyFile + "): " + mosquitto_strerror(rc);
            return false;
        }
    }
    if (checking) return true;
    // The will says who it is too: finding our own will on the status after a reconnect tells
    // that the broker closed our connection itself.
    mosquitto_property* willProperties = nullptr;
    if (mosquitto_property_copy_all(&willProperties, m_holderProperties) != MOSQ_ERR_SUCCESS) {
        error = "out of memory";
        return false;
    }
    const std::string status = m_names.Status();
    const int rc =
        mosquitto_will_set_v5(m_mosq, status.c_str(), 7, "offline", 1, true, willProperties);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&willProperties);
        error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

bool MqttFace::Init(std::string& error) {
    // Who holds the bus, on the retained status: a second bridge compares it with its own.
    m_bootId = ReadBootId();
    const std::string pid = std::to_string(getpid());
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{kHolderClientId, &m_config.clientId},
          {kHolderHost, &m_config.hostName},
          {kHolderBoot, &m_bootId},
          {kHolderPid, &pid}}) {
        if (mosquitto_property_add_string_pair(&m_holderProperties, MQTT_PROP_USER_PROPERTY, name,
                                               value->c_str()) != MOSQ_ERR_SUCCESS) {
            error = "out of memory";
            return false;
        }
    }
    m_inspectionFilters = {m_names.Status(), m_names.base + "/+/availability"};
    for (int address = 0; address <= 255; ++address) {
        if (address == CONFIG_ADDRESS) continue;
        m_inspectionFilters.push_back(m_names.DiscoveryConfig(static_cast<std::uint8_t>(address)));
    }
    // Settings a client refuses show now, not at the first connect.
    return SetUpClient(false, error);
}

// --- broker ---------------------------------------------------------------------------------

void MqttFace::OnConnectThunk(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<MqttFace*>(self)->OnConnect(rc);
}
void MqttFace::OnDisconnectThunk(mosquitto*, void* self, int rc, const mosquitto_property*) {
    static_cast<MqttFace*>(self)->OnDisconnect(rc);
}
void MqttFace::OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message,
                              const mosquitto_property* properties) {
    if (message != nullptr) static_cast<MqttFace*>(self)->OnMessage(*message, properties);
}
void MqttFace::OnPublishThunk(mosquitto*, void* self, int mid, int reason,
                              const mosquitto_property*) {
    static_cast<MqttFace*>(self)->OnPublished(mid, reason);
}
void MqttFace::OnSubscribeThunk(mosquitto*, void* self, int mid, int count, const int* granted,
                                const mosquitto_property*) {
    static_cast<MqttFace*>(self)->OnSubscribed(mid, count, granted);
}
void MqttFace::OnUnsubscribeThunk(mosquitto*, void* self, int mid, const mosquitto_property*) {
    auto* bridge = static_cast<MqttFace*>(self);
    if (bridge->m_inspection.active && mid == bridge->m_inspection.barrierMid) {
        bridge->FinishInspection();
    }
    if (mid == bridge->m_stopUnsubscribeMid) bridge->m_stopUnsubscribed = true;
}
void MqttFace::OnLogThunk(mosquitto*, void* self, int level, const char* text) {
    if (text == nullptr) return;
    auto* bridge = static_cast<MqttFace*>(self);
    // The library says why TLS failed only here ("OpenSSL Error[0]: ... certificate verify
    // failed", "host name verification failed"); kept for the line that reports the loss.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0) {
        if (bridge->m_libraryErrors.size() < 8) bridge->m_libraryErrors.emplace_back(text);
        LOG_DEBUG("libmosquitto: %s", text);
    }
}

void MqttFace::StartConnect() {
    // Each attempt: the name looked up without blocking the loop, then its addresses in the
    // resolver's order, each with the holder check first and then under our own id.
    m_mqttState = MqttState::Resolving;
    m_connectBy = m_now + kLookupWait;
    m_addresses.clear();
    m_addressErrors.clear();
    m_lookup.Start(m_config.host);
    if (m_lookup.Done()) LookedUp();
}

void MqttFace::LookedUp() {
    if (!m_lookup.Error().empty()) {
        m_mqttState = MqttState::Connecting;
        BrokerLost("cannot look up \"" + m_config.host + "\": " + m_lookup.Error());
        return;
    }
    m_addresses = m_lookup.Addresses();
    m_checking = true;
    ConnectAt(0);
}

void MqttFace::ConnectAt(std::size_t index) {
    m_addressIndex = index;
    m_mqttState = MqttState::Connecting;
    m_libraryErrors.clear();
    m_connackSeen = false;
    m_inspection = Inspection{};
    m_connectBy = m_now + kConnectWait;
    std::string error;
    if (!SetUpClient(m_checking, error)) {
        BrokerLost(error);
        return;
    }
    // TLS checks the certificate against the name, so the library is given the name (and
    // tries its first address); plain MQTT goes to each address in turn.
    const std::string& target = m_config.Tls() ? m_config.host : m_addresses.at(index);
    const int rc =
        mosquitto_connect_async(m_mosq, target.c_str(), m_config.BrokerPort(), m_config.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) BrokerLost(DescribeBrokerError(rc));
}

void MqttFace::FollowConnect() {
    if (m_nextAddress) {
        const std::size_t next = *m_nextAddress;
        m_nextAddress.reset();
        ConnectAt(next);
        return;
    }
    if (m_checkPassed) {
        // The bus is free for us: the check's client goes, ours connects where it did.
        m_checkPassed = false;
        m_checking = false;
        m_mqttState = MqttState::Idle;  // its disconnect is no loss
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_write(m_mosq, 1);
        ConnectAt(m_addressIndex);
        return;
    }
    if (m_mqttState == MqttState::Resolving && m_lookup.Done()) {
        LookedUp();
        return;
    }
    if (m_now < m_connectBy) return;
    if (m_mqttState == MqttState::Resolving) {
        m_lookup.Cancel();
        m_mqttState = MqttState::Connecting;
        BrokerLost(
            "the name \"" + m_config.host + "\" was not looked up within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLookupWait).count()) +
            " s (is the name server reachable?)");
    } else if (m_mqttState == MqttState::Connecting && !m_connackSeen) {
        BrokerLost(
            "no answer to the connect within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectWait).count()) +
            " s");
    }
}

std::string MqttFace::DescribeBrokerError(int rc) const {
    const std::string port = std::to_string(m_config.BrokerPort());
    if (rc == MOSQ_ERR_ERRNO) {
        if (errno == EPIPE || errno == ECONNRESET) {
            return std::string("the broker closed the connection (") + std::strerror(errno) + ")";
        }
        return std::strerror(errno);
    }
    if (rc == MOSQ_ERR_TLS) {
        const TlsFailure failure = ReadTlsFailure(m_libraryErrors);
        std::string cause;
        switch (failure.cause) {
            case TlsFailure::Cause::HostName:
                cause = "host name mismatch: the broker's certificate is not made out to \"" +
                        m_config.host + "\"; set host to a name the certificate names";
                break;
            case TlsFailure::Cause::Certificate:
                cause =
                    "certificate verify failed: the broker's certificate is not signed by a CA "
                    "in ca_file/ca_path, or is expired or not yet valid";
                break;
            case TlsFailure::Cause::NotTls:
                cause = "no TLS answer: is port " + port +
                        " a TLS listener? (plain MQTT is usually 1883)";
                break;
            case TlsFailure::Cause::Other:
                cause = "TLS failed";
                break;
        }
        return "TLS: " + cause + (failure.said.empty() ? "" : " [" + failure.said + "]");
    }
    const ConnectFailure failure = ClassifyConnectFailure(rc, m_connackSeen, errno);
    switch (failure.cause) {
        case ConnectFailure::Cause::ClosedBeforeAnswer:
            // A TLS listener drops a plain CONNECT without a word.
            return "the server " + failure.words +
                   (m_config.Tls()
                        ? std::string()
                        : "; if port " + port + " is a TLS listener, set ca_file or ca_path");
        case ConnectFailure::Cause::NotMqtt:
            return "port " + port + " is " + failure.words;
        case ConnectFailure::Cause::Lost:
            // The broker ended it (an end of file, not a timeout): stopped, or it let another
            // client take our id, or an administrator removed us.
            return rc == MOSQ_ERR_CONN_LOST ? "the broker closed the connection" : failure.words;
        case ConnectFailure::Cause::BrokerReason:
            return "the broker disconnected us: " + failure.words;
        default:
            return failure.words;
    }
}

void MqttFace::OnConnect(int rc) {
    m_connackSeen = true;
    if (rc != 0) {
        // One line: the broker's reason, what to check, and when the next try comes.
        BrokerLost(std::string("refused the connection: ") + mosquitto_reason_string(rc) +
                       (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED
                            ? " (check username and password_file)"
                        : rc == MQTT_RC_CLIENTID_NOT_VALID ? " (check client_id)"
                                                           : ""),
                   true);
        return;
    }
    m_mqttState = MqttState::Connected;
    if (m_checking) {
        LOG_DEBUG("connected to the broker %s:%d (%s) to see who holds the bus",
                  m_config.host.c_str(), m_config.BrokerPort(),
                  m_addresses.at(m_addressIndex).c_str());
    } else {
        LOG_INFO("connected to the broker %s:%d as %s", m_config.host.c_str(),
                 m_config.BrokerPort(), m_config.clientId.c_str());
        m_connectedAt = m_now;
    }
    StartInspection();
}

void MqttFace::OnDisconnect(int rc) {
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        m_takenOver = true;
        BrokerLost("another client connected with our client id \"" + m_config.clientId +
                   "\" (session taken over): every service and client needs a client_id of "
                   "its own");
        return;
    }
    // mosquitto closes the connection of a client whose id another client takes without a
    // word; our own will on the status at the next connect tells it (FinishInspection).
    const std::string why = rc == 0 ? std::string("disconnected") : DescribeBrokerError(rc);
    if (m_mqttState == MqttState::Connected &&
        why.rfind("the broker closed the connection", 0) == 0) {
        m_droppedByBroker = true;
    }
    BrokerLost(why);
}

void MqttFace::BrokerLost(const std::string& why, bool refused) {
    if (m_mqttState != MqttState::Connecting && m_mqttState != MqttState::Connected) return;
    if (m_mqttState == MqttState::Connecting && !m_connackSeen && !m_config.Tls() &&
        m_addressIndex + 1 < m_addresses.size()) {
        // Not there: the name's next address, at once (from the loop, not a callback).
        m_addressErrors += m_addresses[m_addressIndex] + ": " + why + "; ";
        m_nextAddress = m_addressIndex + 1;
        return;
    }
    const auto wait = m_backoff;
    const bool wasConnected = m_mqttState == MqttState::Connected;
    const std::string broker =
        "the broker " + m_config.host + ":" + std::to_string(m_config.BrokerPort());
    const std::string again =
        "trying again in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
    const std::string tried = m_addressErrors.empty() || m_addresses.empty()
                                  ? why
                                  : m_addressErrors + m_addresses[m_addressIndex] + ": " + why;
    const std::string text = refused ? broker + " " + why + "; " + again
                                     : std::string(wasConnected ? "lost " : "cannot reach ") +
                                           broker + " (" + tried + "); " + again;
    m_addressErrors.clear();
    m_checking = false;
    m_checkPassed = false;
    // A loss the administrator must act on is an error; a broker that went away a warning.
    const bool fault = refused || m_takenOver || why.rfind("TLS", 0) == 0 ||
                       why.find("TLS listener") != std::string::npos;
    if (fault) {
        LOG_ERROR("%s", text.c_str());
    } else {
        LOG_WARNING("%s", text.c_str());
    }
    // Only losses soon after a connect count towards an id clash.
    if (wasConnected && m_now - m_connectedAt >= kLongConnection) m_ownWillsFound = 0;
    m_mqttState = MqttState::Waiting;
    KeepUnwrittenAnswers();
    m_reconnectAt = m_now + wait;
    m_backoff = std::min<Clock::duration>(m_backoff * 2, kBackoffMax);
    m_unacked.clear();
    m_subscribing.clear();
    m_republishing.clear();
    m_inspection = Inspection{};
    for (auto& [address, published] : m_published) published.reset();
}

void MqttFace::PumpBroker(short revents) {
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        m_receivedAt = ArrivalOfUnread();
        rc = mosquitto_loop_read(m_mosq, 1);
        m_brokerRead = true;
    }
    // TLS can hold decrypted bytes that poll does not show: read until the library has none.
    if (rc == MOSQ_ERR_SUCCESS && m_config.Tls() && m_mqttState != MqttState::Waiting) {
        for (int i = 0; i < 8 && rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0; ++i) {
            m_receivedAt = ArrivalOfUnread();
            rc = mosquitto_loop_read(m_mosq, 1);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0 &&
        ((revents & POLLOUT) || mosquitto_want_write(m_mosq))) {
        rc = mosquitto_loop_write(m_mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0) rc = mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = DescribeBrokerError(rc);
        if (m_mqttState == MqttState::Connected &&
            why.rfind("the broker closed the connection", 0) == 0) {
            m_droppedByBroker = true;
        }
        BrokerLost(why);
    }
}

MqttFace::Clock::time_point MqttFace::ArrivalOfUnread() const {
    const int sock = m_mosq != nullptr ? mosquitto_socket(m_mosq) : -1;
    if (sock < 0 || sock != m_stampedSocket) return m_now;
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(sock, &message, MSG_PEEK | MSG_DONTWAIT) <= 0) return m_now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) break;
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        const auto waited = std::chrono::system_clock::now() - at;
        // The wall clock may have been set meanwhile: never later than now, never a day back.
        if (waited <= std::chrono::system_clock::duration::zero() ||
            waited > std::chrono::hours(24))
            break;
        return m_now - std::chrono::duration_cast<Clock::duration>(waited);
    }
    return m_now;
}

void MqttFace::Subscribe(const std::vector<std::string>& filters, int qos, int options) {
    std::vector<char*> list;
    for (const std::string& filter : filters) list.push_back(const_cast<char*>(filter.c_str()));
    int mid = 0;
    const int rc = mosquitto_subscribe_multiple(m_mosq, &mid, static_cast<int>(list.size()),
                                                list.data(), qos, options, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_subscribing[mid] = filters;
    } else {
        LOG_ERROR("cannot subscribe to %s: %s", filters.front().c_str(), mosquitto_strerror(rc));
    }
}

void MqttFace::OnSubscribed(int mid, int count, const int* granted) {
    const auto found = m_subscribing.find(mid);
    if (found == m_subscribing.end()) return;
    const std::vector<std::string> filters = std::move(found->second);
    m_subscribing.erase(found);
    for (int i = 0; i < count && i < static_cast<int>(filters.size()); ++i) {
        LOG_DEBUG("subscribed to %s: %d", filters[i].c_str(), granted[i]);
        if (granted[i] < 0x80) continue;
        const bool inspecting = m_inspection.active;
        LOG_ERROR("the broker refused the subscription to %s: %s (%d)%s", filters[i].c_str(),
                  mosquitto_reason_string(granted[i]), granted[i],
                  inspecting ? "; what is retained there cannot be checked"
                  : granted[i] == MQTT_RC_NOT_AUTHORIZED
                      ? "; the broker's ACL must let this user read it"
                      : "");
    }
}

int MqttFace::Publish(const std::string& topic, const std::string& payload, bool retain,
                      const mosquitto_property* properties, int qos, int* mid) {
    if (!CanPublish()) return MOSQ_ERR_NO_CONN;
    int id = 0;
    const int rc =
        mosquitto_publish_v5(m_mosq, &id, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (qos > 0) m_unacked[id] = topic;
        if (mid != nullptr) *mid = id;
    } else {
        LOG_DEBUG("publish on %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
    }
    return rc;
}

void MqttFace::OnPublished(int mid, int reason) {
    // An answer (QoS 0) is told here once the library wrote it to the socket.
    if (const auto written = m_unwrittenAnswers.find(mid); written != m_unwrittenAnswers.end()) {
        m_unwrittenBytes -= written->second.route.Bytes() + written->second.payload.size();
        m_unwrittenAnswers.erase(written);
    }
    if (m_collectWritten) m_writtenNow.push_back(mid);
    const auto found = m_unacked.find(mid);
    m_republishing.erase(mid);
    if (found == m_unacked.end()) return;
    if (reason >= 0x80) {
        long held = 0;
        if (m_refusedLog.Allow(m_now, held)) {
            if (held > 0) LOG_ERROR("%ld more refused publishes were not logged", held);
            LOG_ERROR("the broker refused the publish on %s: %s (%d)%s", found->second.c_str(),
                      mosquitto_reason_string(reason), reason,
                      reason == MQTT_RC_NOT_AUTHORIZED
                          ? "; the broker's ACL must let this user write there"
                          : "");
        }
    }
    m_unacked.erase(found);
}

void MqttFace::PublishEverything() {
    Publish(m_names.Status(), "online", true, m_holderProperties);
    StartRepublish();
}

void MqttFace::StartRepublish() {
    m_republishing.clear();
    std::set<int> known;
    for (const auto& entry : m_unacked) known.insert(entry.first);
    if (m_config.discovery) PublishDiscovery();
    for (const std::uint8_t address : m_config.addresses) {
        PublishAvailability(address);
        PublishBoard(address, true);
    }
    for (const auto& entry : m_unacked) {
        if (!known.count(entry.first)) m_republishing.insert(entry.first);
    }
    m_republishedAt = m_now;
    m_republishWanted = false;
}

void MqttFace::NamesChanged() {
    // Not yet on the broker: the discovery that follows the connect reads the file anyway.
    if (m_config.discovery && CanPublish()) PublishDiscovery();
}

void MqttFace::PublishDiscovery() {
    for (const std::uint8_t address : m_config.addresses) {
        std::vector<std::string> captions;
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            captions.push_back(GetChannelNameFrom(m_config.namesFile, address,
                                                  static_cast<std::uint8_t>(channel)));
        }
        Publish(m_names.DiscoveryConfig(address),
                DiscoveryPayload(m_names, address, captions, TERVOLT_VERSION,
                                 {m_config.mqttReadOnly, m_config.WebAddress()})
                    .dump(),
                true);
    }
}

void MqttFace::PublishAvailability(std::uint8_t address) {
    // With the line gone every board is known to be unreachable.
    const BoardView* board = m_core.Board(address);
    if (board == nullptr) return;
    const std::optional<bool> available = m_core.LineUp() ? board->available : false;
    if (!available) return;
    Publish(m_names.Availability(address), *available ? "online" : "offline", true);
}

// --- what is retained under the bus -----------------------------------------------------------

void MqttFace::StartInspection() {
    m_inspection = Inspection{};
    m_inspection.active = true;
    m_inspection.until = m_now + kInspectionWait;
    // QoS 0, so the retained messages come at once; the broker sends them before it handles
    // our next packet, so the answer to the unsubscribe that follows says all of them are in.
    // The holder check reads the status alone. In packets of a few filters each, which a
    // broker with a small maximum packet size takes too.
    const std::vector<std::string> filters =
        m_checking ? std::vector<std::string>{m_names.Status()} : m_inspectionFilters;
    int rc = MOSQ_ERR_SUCCESS;
    for (std::size_t at = 0; at < filters.size(); at += kFiltersPerPacket) {
        const auto end = filters.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(filters.size(), at + kFiltersPerPacket));
        Subscribe({filters.begin() + static_cast<std::ptrdiff_t>(at), end}, 0, 0);
    }
    // The answer to the last unsubscribe says that every retained message is in.
    for (std::size_t at = 0; at < filters.size() && rc == MOSQ_ERR_SUCCESS;
         at += kFiltersPerPacket) {
        std::vector<char*> list;
        for (std::size_t i = at; i < std::min(filters.size(), at + kFiltersPerPacket); ++i)
            list.push_back(const_cast<char*>(filters[i].c_str()));
        rc = mosquitto_unsubscribe_multiple(m_mosq, &m_inspection.barrierMid,
                                            static_cast<int>(list.size()), list.data(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        LOG_WARNING("cannot look at what is retained under %s: %s", m_names.base.c_str(),
                    mosquitto_strerror(rc));
        m_inspection.active = false;
        if (m_checking)
            m_checkPassed = true;
        else
            Serve();
    }
}

void MqttFace::OnInspected(const mosquitto_message& message, const mosquitto_property* properties) {
    const std::string topic = message.topic != nullptr ? message.topic : "";
    if (message.payloadlen <= 0) return;  // a cleared topic holds nothing
    if (topic == m_names.Status()) {
        m_inspection.status.emplace(static_cast<const char*>(message.payload),
                                    static_cast<std::size_t>(message.payloadlen));
        m_inspection.holder.clear();
        char* name = nullptr;
        char* value = nullptr;
        for (const mosquitto_property* p = mosquitto_property_read_string_pair(
                 properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
             p != nullptr; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY,
                                                                   &name, &value, true)) {
            if (m_inspection.holder.size() < 16) m_inspection.holder[name] = value;
            std::free(name);
            std::free(value);
            name = value = nullptr;
        }
        return;
    }
    // <base>/<bus>/<address>/availability or <prefix>/device/tervolt_<bus>_<address>/config,
    // the address in the form the bridge writes it.
    auto address = [&](const std::string& before, const std::string& after) -> int {
        if (topic.size() <= before.size() + after.size() || topic.rfind(before, 0) != 0 ||
            topic.compare(topic.size() - after.size(), after.size(), after) != 0) {
            return -1;
        }
        const std::string number =
            topic.substr(before.size(), topic.size() - before.size() - after.size());
        for (int a = 0; a <= 255; ++a) {
            if (number == std::to_string(a)) return a;
        }
        return -1;
    };
    if (const int a = address(m_names.base + "/", "/availability"); a >= 0) {
        m_inspection.availability.insert(static_cast<std::uint8_t>(a));
    }
    const std::string device = m_names.DeviceId(0);  // tervolt_<bus>_0: the address is last
    const std::string devicePrefix =
        m_names.discoveryPrefix + "/device/" + device.substr(0, device.size() - 1);
    if (const int a = address(devicePrefix, "/config"); a >= 0) {
        m_inspection.discovery.insert(static_cast<std::uint8_t>(a));
    }
}

std::string MqttFace::HolderProperty(const char* name) const {
    const auto found = m_inspection.holder.find(name);
    return found == m_inspection.holder.end() ? std::string() : found->second;
}

bool MqttFace::HolderIsAnother(std::string& holder) const {
    if (m_inspection.status != "online") return false;
    const std::string clientId = HolderProperty(kHolderClientId);
    const std::string host = HolderProperty(kHolderHost);
    const std::string boot = HolderProperty(kHolderBoot);
    const std::string pid = HolderProperty(kHolderPid);
    holder = clientId.empty() ? std::string("a client that does not say who it is")
                              : "client " + clientId + " on host " + host + ", pid " + pid;
    if (clientId != m_config.clientId || host != m_config.hostName) {
        // Another client: had it gone, the broker would have published its will ("offline")
        // in its place, at the latest 1.5 keep-alive intervals after it fell silent.
        return true;
    }
    // Ourselves, or another bridge with our id on this machine: an earlier run of this bridge
    // that did not say goodbye (the machine went down) is gone, the other is a live process.
    if (boot != m_bootId || pid.empty() || pid == std::to_string(getpid())) return false;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "tervoltd";
}

void MqttFace::FinishInspection() {
    if (!m_inspection.active) return;
    std::string holder;
    const bool another = HolderIsAnother(holder);
    if (!another && m_checking) {
        m_inspection.active = false;
        m_checkPassed = true;  // the loop connects under our id
        return;
    }
    if (another) {
        LOG_ERROR(
            "the bus %s is already served on this broker: %s holds %s (\"online\"); stopping "
            "rather than fight over its boards. Give this bus another name (bus =), or stop the "
            "other service; if it is gone without a goodbye, the broker marks it offline within "
            "1.5 times its keep-alive, or clear the topic: mosquitto_pub -r -n -t %s",
            m_config.bus.c_str(), holder.c_str(), m_names.Status().c_str(),
            m_names.Status().c_str());
        m_inspection.active = false;
        m_exitStatus = 2;
        return;
    }
    if (m_inspection.status == "online") {
        LOG_INFO("%s said online from an earlier run of this service; taking it over",
                 m_names.Status().c_str());
    }
    // Our own will on the status: the broker closed our connection and published it. A broker
    // that stops does that too, once; another client with our id does it again and again.
    const bool ownWill = m_droppedByBroker && m_inspection.status == "offline" &&
                         HolderProperty(kHolderClientId) == m_config.clientId &&
                         HolderProperty(kHolderBoot) == m_bootId &&
                         HolderProperty(kHolderPid) == std::to_string(getpid());
    m_ownWillsFound = ownWill ? m_ownWillsFound + 1 : 0;
    if (m_ownWillsFound >= 2) {
        LOG_ERROR(
            "the broker closed our connection %d times in a row soon after we connected, and "
            "published our last will each time: another client connected with our client id "
            "\"%s\", most likely; clients that share an id knock each other off, so every "
            "service and client needs a client_id of its own",
            m_ownWillsFound, m_config.clientId.c_str());
        m_takenOver = true;
    }
    m_droppedByBroker = false;
    // After another client took our id the backoff keeps growing, so two clients sharing an
    // id do not knock each other off every second.
    if (!m_takenOver) m_backoff = std::chrono::seconds(1);
    m_takenOver = false;
    m_inspection.active = false;
    ClearGhosts();
    Serve();
}

void MqttFace::ClearGhosts() {
    std::set<std::uint8_t> ghosts;
    for (const std::set<std::uint8_t>* found :
         {&m_inspection.availability, &m_inspection.discovery}) {
        for (const std::uint8_t address : *found) {
            if (!m_core.Served(address)) ghosts.insert(address);
        }
    }
    for (const std::uint8_t address : ghosts) {
        LOG_INFO(
            "board %u is not configured any more: clearing its retained availability, states "
            "and discovery on the broker",
            address);
        Publish(m_names.Availability(address), "", true);
        Publish(m_names.BoardState(address), "", true);
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            Publish(m_names.RelayState(address, channel), "", true);
        }
        Publish(m_names.DiscoveryConfig(address), "", true);
    }
    if (!m_config.discovery) {
        for (const std::uint8_t address : m_inspection.discovery) {
            if (ghosts.count(address)) continue;
            LOG_INFO("discovery is off: clearing the retained discovery of board %u", address);
            Publish(m_names.DiscoveryConfig(address), "", true);
        }
    }
}

void MqttFace::Serve() {
    if (!m_served && m_onHeld) m_onHeld();
    m_served = true;
    LOG_DEBUG("serving %s: subscribing to its commands", m_names.base.c_str());
    Subscribe(m_names.CommandFilters(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
    if (m_config.discovery) Subscribe({m_names.HomeAssistantStatus()}, 1, 0);
    PublishEverything();
    for (const Responses::Deferred& answer : m_responses.TakeDeferred(m_now))
        SendAnswer(answer.route, answer.payload);
}

// --- timers ---------------------------------------------------------------------------------

void MqttFace::Housekeeping() {
    if (m_now < m_nextHousekeeping) return;
    m_nextHousekeeping = m_now + std::chrono::seconds(1);
    if (m_inspection.active && m_now >= m_inspection.until) {
        LOG_WARNING(
            "the broker did not answer within %lld s while the service looked at what is retained "
            "under %s; going on without that check",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(kInspectionWait).count()),
            m_names.base.c_str());
        m_inspection.active = false;
        if (m_checking)
            m_checkPassed = true;
        else
            Serve();
    }
    if (m_republishWanted && m_republishing.empty() && m_mqttState == MqttState::Connected &&
        !m_inspection.active && m_now >= m_republishedAt + kRepublishSpacing) {
        LOG_INFO(
            "publishing discovery and states again for %ld more announcements of Home "
            "Assistant",
            m_announcementsCoalesced);
        m_announcementsCoalesced = 0;
        StartRepublish();
    }
    ReportHeld(false);
}

void MqttFace::ReportHeld(bool atStop) {
    const auto now = atStop ? Clock::time_point::max() : m_now;
    if (const long held = m_badInputLog.TakeHeld(now); held > 0) {
        LOG_WARNING("%ld more ignored messages were not logged", held);
    }
    if (const long held = m_refusedLog.TakeHeld(now); held > 0) {
        LOG_ERROR("%ld more refused publishes were not logged", held);
    }
}

void MqttFace::PublishBoard(std::uint8_t address, bool all) {
    const BoardView* board = m_core.Board(address);
    if (board == nullptr || !board->state || m_mqttState != MqttState::Connected) return;
    std::optional<std::uint32_t>& published = m_published[address];
    const std::uint32_t bitmap = *board->state;
    if (!all && published == bitmap) return;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const RelayBitmap bit = ChannelBit(channel);
        if (all || !published || ((*published ^ bitmap) & bit)) {
            Publish(m_names.RelayState(address, channel), OnOff(bitmap & bit), true);
        }
    }
    Publish(m_names.BoardState(address), BoardStateJson(bitmap, board->reportedAt), true);
    published = bitmap;
}

void MqttFace::BadInput(const char* format, const std::string& a, const std::string& b) {
    long suppressed = 0;
    if (!m_badInputLog.Allow(m_now, suppressed)) return;
    if (suppressed > 0) {
        LOG_WARNING("%ld more ignored messages were not logged", suppressed);
    }
    LOG_WARNING(format, a.c_str(), b.c_str());
}

void MqttFace::OnMessage(const mosquitto_message& message, const mosquitto_property* properties) {
    m_now = Clock::now();
    if (m_inspection.active) {
        OnInspected(message, properties);
        return;
    }
    const std::string topic = message.topic != nullptr ? message.topic : "";
    const std::string payload(
        static_cast<const char*>(message.payload),
        message.payload != nullptr ? static_cast<std::size_t>(message.payloadlen) : 0);
    if (m_config.discovery && topic == m_names.HomeAssistantStatus()) {
        if (payload != "online") return;
        // Anyone may publish this; a flood must not queue one republish each.
        if (!m_republishing.empty() || m_now < m_republishedAt + kRepublishSpacing) {
            m_republishWanted = true;
            ++m_announcementsCoalesced;
            return;
        }
        LOG_INFO("Home Assistant announced itself; publishing discovery and states again");
        StartRepublish();
        return;
    }
    const std::string shown = Printable(payload, 40);

    const ParsedCommand parsed = ParseCommand(m_names, topic, payload);
    if (!parsed.isCommand) return;
    // The broker counts a request's expiry down: what is left is how long its asker still
    // waits. Nothing goes on the line after that.
    std::optional<Clock::time_point> expiry;
    std::uint32_t left = 0;
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &left,
                                      false) != nullptr) {
        // From when it reached this machine: a loop that was stalled (stopped, swapped out)
        // reads it late, and its asker may have given up meanwhile.
        const Clock::time_point arrived =
            m_receivedAt != Clock::time_point{} ? std::min(m_receivedAt, m_now) : m_now;
        expiry = arrived + std::chrono::seconds(left);
    }
    m_lastRequestAt = m_now;
    // A request that wants an answer (MQTT 5): exactly one, whatever becomes of it.
    std::optional<ResponseRoute> route;
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false) != nullptr) {
        route.emplace();
        route->topic = responseTopic;
        std::free(responseTopic);
        void* data = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false) != nullptr) {
            route->correlation.emplace(static_cast<const char*>(data), length);
            std::free(data);
        }
        route->expiry = expiry;
    }
    auto refuse = [&](const char* code, const std::string& why) {
        if (route) Respond(*route, {false, parsed.address, std::nullopt, {}, code, why});
    };
    if (route) {
        // Refused before anything runs, and not answered: the topic is the fault.
        if (const std::string why =
                ResponseTopicProblem(m_names, m_config.responsePrefix, route->topic);
            !why.empty()) {
            BadInput("ignored %s: %s", topic, why + " (\"" + Printable(route->topic, 60) + "\")");
            return;
        }
    }
    if (message.retain) {
        // An empty retained message is someone clearing a retained command, as we ask them to.
        if (payload.empty()) {
            LOG_DEBUG("a retained command on %s was cleared", topic.c_str());
            return;
        }
        BadInput(
            "ignored a retained command on %s (\"%s\"): commands are never retained; clear "
            "it with an empty retained message",
            topic, shown);
        refuse(ResultCode::kBadRequest,
               "a retained command is never carried out: publish it without the retain flag, "
               "and clear the retained one with an empty retained message");
        return;
    }
    if (!parsed.command) {
        BadInput("ignored %s: %s", topic, parsed.why + " (payload \"" + shown + "\")");
        refuse(ResultCode::kBadRequest, parsed.why);
        return;
    }
    if (!m_core.Served(parsed.command->address)) {
        BadInput("ignored %s: %s", topic, "no board with that address is configured");
        refuse(ResultCode::kNoBoard, "the service of bus " + m_config.bus +
                                         " serves no board at address " +
                                         std::to_string(parsed.address));
        return;
    }
    if (route) {
        if (const std::string why = m_responses.Refusal(*route); !why.empty()) {
            BadInput("refused %s: %s", parsed.command->Describe(), why);
            refuse(ResultCode::kQueueFull, why);
            return;
        }
    }
    BusCommand command = *parsed.command;
    command.deadline = expiry;
    // A request that names where its answer goes is a source of its own: one asker's flood
    // waits behind its own commands, not another's.
    const CommandSource source{"mqtt", route ? route->topic : std::string()};
    OutcomeHandler done;
    if (route) done = [this](const CommandResult& result) { Answer(result); };
    const CoreSubmission submitted = m_core.Submit(command, source, std::move(done));
    if (!submitted.accepted) {
        refuse(RefusalCode(submitted.refusal), submitted.why);
        return;
    }
    if (route) {
        m_responses.Hold(submitted.id, std::move(*route));
        if (m_responses.Bytes() > kTrimAfter) m_trimWanted = true;
    }
    LOG_DEBUG("queued %s", parsed.command->Describe().c_str());
}

// --- the core's events ------------------------------------------------------------------------

void MqttFace::BoardReported(std::uint8_t address, RelayBitmap, bool) {
    PublishBoard(address, false);
}

void MqttFace::AvailabilityChanged(std::uint8_t address, bool) { PublishAvailability(address); }

void MqttFace::Answer(const CommandResult& result) {
    m_now = Clock::now();
    const std::optional<ResponseRoute> route = m_responses.Take(result.id);
    if (!route) return;
    ResponseOutcome outcome;
    outcome.ok = result.ok;
    outcome.address = result.address;
    outcome.state = result.state;
    outcome.stateAt = result.stateAt;
    if (!result.ok) {
        outcome.code = ResultCodeOf(result);
        outcome.error = result.why;
    }
    Respond(*route, outcome);
}

void MqttFace::Respond(const ResponseRoute& route, const ResponseOutcome& outcome) {
    std::string payload = ResponsePayload(outcome);
    if (!CanPublish()) {
        // Sent once the bus is ours on the broker again, unless its asker has given up.
        if (!m_responses.Defer({route, std::move(payload)}))
            BadInput("dropped the answer for %s: %s", route.topic,
                     "too many answers wait for the broker");
        return;
    }
    SendAnswer(route, payload);
}

void MqttFace::SendAnswer(const ResponseRoute& route, const std::string& payload) {
    mosquitto_property* properties = nullptr;
    if (route.correlation)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      route.correlation->data(),
                                      static_cast<std::uint16_t>(route.correlation->size()));
    // Never retained: an answer is for the one request that asked. At most once (QoS 0): an
    // answer whose acknowledgement went down with the connection cannot be told from one never
    // delivered, and sending it again could answer one request twice.
    int mid = 0;
    // The library may write it (and say so) before the publish returns.
    m_writtenNow.clear();
    m_collectWritten = true;
    const int rc = Publish(route.topic, payload, false, properties, 0, &mid);
    m_collectWritten = false;
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        // Kept until written: one still in the library's queue when the connection goes is
        // sent on the next. Bounded: beyond that, at most once.
        const std::size_t bytes = route.Bytes() + payload.size();
        if (std::find(m_writtenNow.begin(), m_writtenNow.end(), mid) == m_writtenNow.end() &&
            m_unwrittenBytes + bytes <= kUnwrittenAnswersBytes) {
            m_unwrittenAnswers[mid] = Responses::Deferred{route, payload};
            m_unwrittenBytes += bytes;
        }
    } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ||
               rc == MOSQ_ERR_NOMEM) {
        if (!m_responses.Defer({route, payload}))
            BadInput("dropped the answer for %s: %s", route.topic,
                     "too many answers wait for the broker");
    } else {
        BadInput("cannot answer on %s: %s", route.topic,
                 std::string(mosquitto_strerror(rc)) +
                     " (the answer with this correlation data is too large for the broker?)");
    }
    // Large requests gone: their memory goes back to the system, not only to the heap.
    if (m_trimWanted && m_responses.Bytes() == 0) {
        malloc_trim(0);
        m_trimWanted = false;
    }
}

void MqttFace::KeepUnwrittenAnswers() {
    for (auto& [mid, answer] : m_unwrittenAnswers) {
        const std::string topic = answer.route.topic;
        if (!m_responses.Defer(std::move(answer)))
            BadInput("dropped the answer for %s: %s", topic,
                     "too many answers wait for the broker");
    }
    m_unwrittenAnswers.clear();
    m_unwrittenBytes = 0;
}

bool MqttFace::CanPublish() const {
    return m_mqttState == MqttState::Connected && !m_checking && !m_inspection.active &&
           m_exitStatus < 0;
}

// --- loop -----------------------------------------------------------------------------------

void MqttFace::Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) {
    m_now = now;
    if (!m_started) {
        m_started = true;
        LOG_INFO("MQTT: broker %s:%d, bus %s as %s", m_config.host.c_str(), m_config.BrokerPort(),
                 m_config.bus.c_str(), m_config.clientId.c_str());
        StartConnect();
    }
    if (m_mqttState == MqttState::Waiting && m_now >= m_reconnectAt) StartConnect();
    FollowConnect();
    if (m_mqttState == MqttState::Connected || m_mqttState == MqttState::Connecting) {
        PumpBroker(0);  // keep-alive, queued output
    }
    Housekeeping();

    m_lookupIndex = -1;
    m_brokerIndex = -1;
    const std::size_t first = fds.size();
    if (m_mqttState == MqttState::Resolving && m_lookup.Fd() >= 0) {
        m_lookupIndex = static_cast<int>(fds.size() - first);
        fds.push_back({m_lookup.Fd(), POLLIN, 0});  // its end is seen by FollowConnect
    }
    const bool brokerLive =
        m_mqttState == MqttState::Connecting || m_mqttState == MqttState::Connected;
    const int sock = brokerLive ? mosquitto_socket(m_mosq) : -1;
    if (sock >= 0) {
        m_brokerIndex = static_cast<int>(fds.size() - first);
        const short events =
            static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0));
        fds.push_back({sock, events, 0});
        // A broker with Nagle on (mosquitto's default) holds the next command back until its
        // last packet to us is acknowledged: acknowledge at once, not after 40 ms. The system
        // forgets this as data comes in, so it is set again after each read from the broker
        // (and on a new connection), not at every wake of the bus.
        if (sock != m_stampedSocket) {
            // The kernel stamps what arrives, so a request read late (the loop stalled) is
            // known to be as old as it is.
            const int one = 1;
            if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0)
                m_stampedSocket = sock;
        }
        if (sock != m_quickAckSocket || m_brokerRead) {
            const int one = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            m_quickAckSocket = sock;
            m_brokerRead = false;
        }
    }
    if (m_mqttState == MqttState::Waiting) wake = std::min(wake, m_reconnectAt);
    if (m_mqttState == MqttState::Resolving ||
        (m_mqttState == MqttState::Connecting && !m_connackSeen))
        wake = std::min(wake, m_connectBy);
    if (m_nextAddress || m_checkPassed) wake = m_now;
    wake = std::min(wake, m_nextHousekeeping);
}

void MqttFace::Ready(Clock::time_point now, const pollfd* fds, std::size_t count) {
    m_now = now;
    if (m_brokerIndex >= 0 && static_cast<std::size_t>(m_brokerIndex) < count &&
        fds[m_brokerIndex].revents != 0 &&
        (m_mqttState == MqttState::Connecting || m_mqttState == MqttState::Connected)) {
        PumpBroker(fds[m_brokerIndex].revents);
    }
}

void MqttFace::DrainRequests() {
    // The broker sends no more commands once it has answered the unsubscribe; those it sent
    // before (and those it had queued for us) are read and answered "stopping" meanwhile.
    const std::vector<std::string> filters = m_names.CommandFilters();
    std::vector<char*> list;
    for (const std::string& filter : filters) list.push_back(const_cast<char*>(filter.c_str()));
    m_stopUnsubscribed = false;
    if (mosquitto_unsubscribe_multiple(m_mosq, &m_stopUnsubscribeMid, static_cast<int>(list.size()),
                                       list.data(), nullptr) != MOSQ_ERR_SUCCESS)
        return;
    const auto deadline = Clock::now() + kGoodbyeWait;
    m_lastRequestAt = Clock::now();
    while (m_mqttState == MqttState::Connected) {
        m_now = Clock::now();
        // Done once unsubscribed and no request came for a while: messages the broker had
        // queued beyond those in flight follow our acknowledgements.
        if (m_stopUnsubscribed && m_now >= m_lastRequestAt + kDrainQuiet) break;
        if (m_now >= deadline) {
            LOG_WARNING(
                "%s within %lld s of the stop; requests the broker sends from now on are not "
                "answered",
                m_stopUnsubscribed ? "requests kept coming"
                                   : "the broker did not confirm the unsubscribe of the commands",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(kGoodbyeWait).count()));
            break;
        }
        const int sock = mosquitto_socket(m_mosq);
        if (sock < 0) break;
        pollfd fd{sock, static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)),
                  0};
        const Clock::time_point until =
            m_stopUnsubscribed ? std::min(deadline, m_lastRequestAt + kDrainQuiet) : deadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - m_now);
        if (poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0)
            PumpBroker(fd.revents);
    }
}

void MqttFace::Goodbye() {
    m_now = Clock::now();
    if (CanPublish()) DrainRequests();
    // Requests still out get their answer before the status says offline.
    for (const auto& [id, route] : m_responses.TakeAll())
        Respond(route, {false,
                        -1,
                        std::nullopt,
                        {},
                        ResultCode::kStopping,
                        "the service of bus " + m_config.bus + " is stopping"});
    ReportHeld(true);
    // Stopping for another holder: its status and its boards are left as they are. Stopped
    // while looking after a reconnect, the status is still ours from before.
    if (m_mqttState == MqttState::Connected && m_exitStatus < 0 &&
        (!m_inspection.active || m_served)) {
        m_inspection.active = false;
        m_unacked.clear();
        for (const std::uint8_t address : m_config.addresses) {
            Publish(m_names.Availability(address), "offline", true);
        }
        Publish(m_names.Status(), "offline", true);
        // Wait, with an end, until the broker has them (and every answer before them has
        // been written): a clean disconnect sends no will.
        const auto deadline = Clock::now() + kGoodbyeWait;
        while ((!m_unacked.empty() || !m_unwrittenAnswers.empty()) &&
               m_mqttState == MqttState::Connected) {
            m_now = Clock::now();
            if (m_now >= deadline) {
                LOG_WARNING("the broker did not acknowledge the goodbye in time");
                break;
            }
            const int sock = mosquitto_socket(m_mosq);
            if (sock < 0) break;
            pollfd fd{sock,
                      static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - m_now);
            if (poll(&fd, 1, static_cast<int>(left.count())) > 0) PumpBroker(fd.revents);
        }
    }
    // A clean disconnect: the broker keeps the will to itself.
    if (m_mqttState == MqttState::Connected) {
        m_mqttState = MqttState::Idle;  // the disconnect callback is no loss
        mosquitto_disconnect(m_mosq);
        // Puts the DISCONNECT on the wire; the socket is closed by the library.
        mosquitto_loop_write(m_mosq, 1);
    }
}
