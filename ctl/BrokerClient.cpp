/*
 * Carries relay commands to a bridge over an MQTT 5 broker and hands back its answers and state
 * events. It starts no thread of its own: PumpUntil polls the socket and drives the library, whose
 * callbacks then run inside it and leave their results in m_lost, m_status, m_waiting and m_events
 * for the waiting method to test. Open must have returned Ok before requests or NextEvent make
 * sense, since it connects, subscribes and learns whether the bridge is online. Run, Toggle and
 * Pulse turn their arguments into topics and payloads and go through Exchange, which pairs each
 * answer with its request by correlation data. The first loss recorded by Lose ends the present
 * wait and makes later requests fail with the same reason.
 */
#include "ctl/BrokerClient.h"

#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mqtt/Answers.h"
#include "mqtt/ConnectFailure.h"
#include "mqtt/NameLookup.h"
#include "mqtt/TlsFailure.h"

namespace {

// MQTT lets a broker drop a client that stays silent for one and a half times this, here 45 s.
// PumpUntil wakes at least once a second, which leaves the library ample time to send its ping.
constexpr int kKeepAliveSeconds = 30;
constexpr auto kForever = std::chrono::hours(1);

// Gives two hex digits per byte, so 4 bytes make 8 characters and 8 bytes make 16. getrandom may
// return fewer bytes than asked, hence the loop that carries on from `got`.
std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Without the kernel's randomness the time still keeps two runs apart.
    if (got < bytes) {
        auto seed = static_cast<unsigned long long>(BusClock::now().time_since_epoch().count());
        for (char& c : raw) c = static_cast<char>(seed >>= 3);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        // The cast matters where char is signed: byte 0xA7 would be negative and index before the
        // table. As unsigned it is 167, giving 10 and 7, that is "a7".
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// For MOSQ_ERR_ERRNO the text comes from errno, so call this straight after the failing call,
// before another one can change errno.
std::string MosquittoError(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

// The library's setup must come before its other calls and is process-wide, so it is done once
// however many clients are built. Cleanup waits for process exit, because another client may still
// be using the library when one is destroyed.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

}  // namespace

BrokerClient::BrokerClient(BrokerUrl url, BrokerLogin login)
    : m_url(std::move(url)), m_login(std::move(login)) {
    InitLibrary();
    // A broker throws out a connected client when another arrives with the same id, so the process
    // id is joined by random digits, as in "tervoltctl-4321-9f03c2aa". The answer topic is built
    // from the id and so is separate for each client too.
    m_clientId = "tervoltctl-" + std::to_string(::getpid()) + "-" + RandomHex(4);
    m_responseTopic = m_topics.base + "/response/" + m_clientId;
    m_statusTopic = m_topics.Status();
}

// Close takes leave of the broker while the handle still exists; after a failed Open it does
// nothing. The handle is freed even if no connection was made.
BrokerClient::~BrokerClient() {
    Close();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

std::string BrokerClient::StatusText() const {
    return "the broker " + m_url.host + ":" + std::to_string(m_url.Port());
}

// The first reason wins. One failure is often reported several times, say by OnConnect, then
// OnDisconnect, then a return code in PumpUntil, and the later reports know less about the cause.
void BrokerClient::Lose(const std::string& why) {
    if (m_lost) return;
    m_lost = true;
    m_lostWhy = why;
    m_connected = false;
}

void BrokerClient::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* client = static_cast<BrokerClient*>(self);
    // Kept for Ended and Open: 0 means the broker accepted us, above 0 that it answered with a
    // refusal. Open puts it back to -1, no answer yet, before trying a further address.
    client->m_connectRc = rc;
    if (rc == 0) {
        client->m_connected = true;
        return;
    }
    const bool login = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED;
    client->Lose(client->StatusText() + " refused the login: " + mosquitto_reason_string(rc) +
                 (login ? " (check the user in --broker and the --password-file)" : ""));
}

void BrokerClient::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    // `rc` is the library's error or the broker's reason: the shared reading tells them apart.
    const int systemError = errno;
    static_cast<BrokerClient*>(self)->Ended(rc, systemError);
}

// Turns the end of a connection into a readable reason, for OnDisconnect and for error codes
// returned by library calls. When a loss is already recorded it leaves that alone, so a refused
// login is not overwritten by the disconnect that follows it.
void BrokerClient::Ended(int rc, int systemError) {
    if (m_lost) return;
    const bool accepted = m_connectRc == 0;
    const ConnectFailure failure = ClassifyConnectFailure(rc, accepted, systemError);
    std::string why = failure.words;
    // The code alone says little for TLS; LibraryError works the cause out of the log lines
    // gathered by OnLog.
    if (failure.cause == ConnectFailure::Cause::Tls) why = LibraryError(MOSQ_ERR_TLS);
    // A TLS listener closes on a plain CONNECT without a word.
    if ((failure.cause == ConnectFailure::Cause::NotMqtt ||
         failure.cause == ConnectFailure::Cause::ClosedBeforeAnswer) &&
        !m_url.tls)
        why += " (mqtts:// if port " + std::to_string(m_url.Port()) + " is a TLS listener)";
    Lose(accepted ? "lost " + StatusText() + ": " + why
                  : "cannot reach " + StatusText() + ": " + why);
}

void BrokerClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                               const mosquitto_property*) {
    auto* client = static_cast<BrokerClient*>(self);
    // Subscribe files the topic under its message id after the send call returns. That is early
    // enough, because this callback runs later, when PumpUntil reads the broker's acknowledgement.
    const std::string topic = client->m_subscribing[mid];
    for (int i = 0; i < count; ++i) {
        // Values below 0x80 are the granted QoS, those from 0x80 up are refusals: 135 (0x87), for
        // example, is "not authorized". A refusal counts as a loss of the whole connection, so the
        // waiting PumpUntil ends at once instead of running into its deadline.
        if (granted[i] >= 0x80) {
            client->Lose(client->StatusText() + " refused the subscription to " + topic + ": " +
                         mosquitto_reason_string(granted[i]) + " (" + std::to_string(granted[i]) +
                         "); the broker's ACL must let " + client->Who() + " read it");
            return;
        }
    }
    client->m_subscribed.push_back(mid);
}

std::string BrokerClient::Who() const {
    return m_url.user.empty() ? std::string("anonymous clients") : "the user " + m_url.user;
}

// Keeps the first eight errors and warnings, from which LibraryError reads the cause of a TLS
// failure. The limit stops a long-lived connection from piling up text.
void BrokerClient::OnLog(mosquitto*, void* self, int level, const char* text) {
    auto* client = static_cast<BrokerClient*>(self);
    if (text != nullptr && (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 &&
        client->m_libraryErrors.size() < 8)
        client->m_libraryErrors.emplace_back(text);
}

// Codes other than MOSQ_ERR_TLS go to MosquittoError, and with it comes its need for an untouched
// errno.
std::string BrokerClient::LibraryError(int rc) const {
    if (rc != MOSQ_ERR_TLS) return MosquittoError(rc);
    const TlsFailure failure = ReadTlsFailure(m_libraryErrors);
    std::string cause;
    switch (failure.cause) {
        case TlsFailure::Cause::HostName:
            cause = "the broker's certificate is not made out to \"" + m_url.host + "\"";
            break;
        case TlsFailure::Cause::Certificate:
            cause = std::string(
                        "certificate verify failed: the broker's certificate is not signed by ") +
                    (m_login.caFile.empty() ? "a CA the system trusts (--ca-file names another)"
                                            : "a CA in " + m_login.caFile) +
                    ", or is expired";
            break;
        case TlsFailure::Cause::NotTls:
            cause = "no TLS answer: is port " + std::to_string(m_url.Port()) +
                    " a TLS listener? (mqtt:// for plain MQTT)";
            break;
        case TlsFailure::Cause::Other:
            cause = "TLS failed";
            break;
    }
    return "TLS: " + cause + (failure.said.empty() ? "" : " [" + failure.said + "]");
}

void BrokerClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                             const mosquitto_property* properties) {
    if (message != nullptr) static_cast<BrokerClient*>(self)->Message(*message, properties);
}

// Sorts a message by its topic: the bridge's status, an answer to us, or the state and
// availability of the watched board. The last two topics stay empty until NextEvent sets them. A
// message on another topic falls through without effect.
void BrokerClient::Message(const mosquitto_message& message, const mosquitto_property* properties) {
    const std::string topic = message.topic != nullptr ? message.topic : "";
    // A message with an empty body can have a null payload pointer; the length is then forced to 0
    // and the string is empty.
    const std::string payload(
        static_cast<const char*>(message.payload),
        message.payload != nullptr ? static_cast<std::size_t>(message.payloadlen) : 0);
    const BusClock::time_point now = BusClock::now();
    if (topic == m_statusTopic) {
        m_statusSeen = true;
        m_status = payload;
        // An event is queued only once NextEvent is watching. Exchange needs none, as it tests
        // m_status itself. An empty status, as when the retained message is cleared, also counts
        // as offline.
        if (payload != "online" && !m_stateTopic.empty())
            m_events.push_back({RemoteEvent::Kind::Gone, 0, now,
                                "the bridge for bus " + m_url.bus + " went offline"});
        return;
    }
    if (topic == m_responseTopic) {
        void* data = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false) == nullptr)
            return;
        const std::string correlation(static_cast<const char*>(data), length);
        // The library hands out its own allocated copy, which the caller must free; the string
        // above has already taken the bytes.
        std::free(data);
        // The message Open sent to itself has come back, and clearing m_fence is the sign Open
        // waits for. Afterwards m_fence is empty and cannot match a request, whose correlation is
        // 16 characters long.
        if (correlation == m_fence) {
            m_fence.clear();
            return;
        }
        // The first answer counts; anything else answers a request given up on: dropped.
        const auto waiting = m_waiting.find(correlation);
        if (waiting != m_waiting.end() && !waiting->second) waiting->second = payload;
        return;
    }
    if (topic == m_stateTopic) {
        // With exceptions turned off, text that is not JSON yields a discarded value, which is not
        // an object, so the message is dropped.
        const auto json = nlohmann::json::parse(payload, nullptr, false);
        if (json.is_object() && json.contains("bitmap") && json["bitmap"].is_number_unsigned()) {
            // Read at 64 bits and compared with kAllChannels before the cast, so an oversized
            // number is dropped instead of being cut down to a plausible but wrong relay state.
            // Negative numbers and fractions already fail the unsigned test.
            const auto bitmap = json["bitmap"].get<std::uint64_t>();
            if (bitmap <= kAllChannels)
                m_events.push_back(
                    {RemoteEvent::Kind::State, static_cast<RelayBitmap>(bitmap), now, ""});
        }
        return;
    }
    if (topic == m_availabilityTopic) {
        if (payload == "offline") m_events.push_back({RemoteEvent::Kind::Silent, 0, now, ""});
        // Back online: the state lines say so; the bridge republishes a state only on change.
        if (payload == "online") m_events.push_back({RemoteEvent::Kind::Answering, 0, now, ""});
    }
}

// Serves the connection until `done` holds, the connection is lost, the interrupt descriptor
// becomes ready or the deadline passes. `done` is tested first in each round, so a result that
// arrived just before a loss or the deadline still counts. A null `done` leaves the other three
// ways to end.
BrokerClient::Pump BrokerClient::PumpUntil(const std::function<bool()>& done,
                                           BusClock::time_point deadline) {
    for (;;) {
        if (done && done()) return Pump::Done;
        if (m_lost) return Pump::Lost;
        const BusClock::time_point now = BusClock::now();
        if (now >= deadline) return Pump::Deadline;
        const int sock = mosquitto_socket(m_mosq);
        if (sock < 0) {
            Lose("lost " + StatusText() + ": the connection closed");
            return Pump::Lost;
        }
        // The broker may hold a small packet back until its previous one is acknowledged
        // (Nagle; mosquitto's default): acknowledge at once, not after the usual 40 ms. The
        // system forgets this setting as it goes, so it is set before every wait.
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        pollfd fds[2];
        nfds_t count = 0;
        // POLLOUT is asked for only while the library has something to send. An idle socket is
        // nearly always writable and would otherwise make poll return at once, turning the wait
        // into a busy loop.
        fds[count++] = {
            sock, static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        if (m_interruptFd >= 0) fds[count++] = {m_interruptFd, POLLIN, 0};
        // At least once a second, for the keep-alive.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Rounding up keeps the last fraction from becoming a zero timeout: 0.4 ms left waits 1 ms
        // instead of spinning. An hour left is cut to 1000 ms. A poll that times out still goes on
        // to mosquitto_loop_misc below, which sends the keep-alive ping.
        const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            Lose(std::string("poll failed: ") + std::strerror(errno));
            return Pump::Lost;
        }
        // The descriptor is not read here, so while it stays readable later waits end as
        // interrupted too, unless their condition already holds. Data waiting on the socket is
        // left for the next call.
        if (count > 1 && fds[1].revents != 0) return Pump::Interrupted;
        // The socket's own error, before the library's calls can clear it.
        int socketError = 0;
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            socklen_t length = sizeof socketError;
            ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &socketError, &length);
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(m_mosq, 1);
        // Asked again after the read, since reading can queue an acknowledgement, which then
        // leaves in the same round. The socket is checked as well because the read may have closed
        // it.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0 &&
            ((fds[0].revents & POLLOUT) || mosquitto_want_write(m_mosq)))
            rc = mosquitto_loop_write(m_mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0)
            rc = mosquitto_loop_misc(m_mosq);
        // While a TLS connect is pending the library reads nothing: a refused or closed
        // connection would wake the poll at once, again and again.
        if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & (POLLHUP | POLLERR)) &&
            mosquitto_socket(m_mosq) == sock) {
            if (socketError != 0) {
                // Ended takes the system error from errno, so the value saved above is put back: a
                // refused connection then reads as such. A hang-up without a socket error becomes
                // MOSQ_ERR_CONN_LOST instead.
                errno = socketError;
                rc = MOSQ_ERR_ERRNO;
            } else {
                rc = MOSQ_ERR_CONN_LOST;
            }
        }
        // Has no effect if a callback has already recorded the loss. The loop goes round once
        // more, where `done` is tested before Lost is returned.
        if (rc != MOSQ_ERR_SUCCESS) Ended(rc, errno);
    }
}

// True means the request was handed to the library, not that the broker agreed; that answer comes
// to OnSubscribe under `mid`. A failure is recorded through Lose, so callers that ignore the
// result see it at their next PumpUntil.
bool BrokerClient::Subscribe(const std::string& topic, int qos, int& mid) {
    const int rc = mosquitto_subscribe_v5(m_mosq, &mid, topic.c_str(), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) Lose("cannot subscribe to " + topic + ": " + MosquittoError(rc));
    if (rc == MOSQ_ERR_SUCCESS) m_subscribing[mid] = topic;
    return rc == MOSQ_ERR_SUCCESS;
}

// Goes through settings, name lookup, connection, subscriptions, the fence message and the
// bridge's status, in that order. `error` is filled for Failed and left alone for Interrupted.
// Call it once per object, as it creates the handle the destructor frees; the callbacks get
// `this`, so the object must stay where it is.
BrokerClient::Opened BrokerClient::Open(std::string& error) {
    m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
    if (m_mosq == nullptr) {
        error = std::string("cannot create an MQTT client: ") + std::strerror(errno);
        return Opened::Failed;
    }
    // The response topic, correlation data and message expiry used below exist only from MQTT 5
    // on. The version has to be chosen before connecting.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small packets back to back (a subscription, then a request): without this the second
    // waits for the broker's delayed acknowledgement of the first, some 40 ms.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
    mosquitto_subscribe_v5_callback_set(m_mosq, OnSubscribe);
    mosquitto_message_v5_callback_set(m_mosq, OnMessage);
    mosquitto_log_callback_set(m_mosq, OnLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_url.user.empty()) {
        // A null password sends none at all, which differs from sending an empty one; hasPassword
        // keeps the two apart.
        rc = mosquitto_username_pw_set(m_mosq, m_url.user.c_str(),
                                       m_login.hasPassword ? m_login.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot set the login: " + MosquittoError(rc);
            return Opened::Failed;
        }
    }
    if (m_url.tls) {
        if (m_login.caFile.empty()) {
            // Without a CA file the system's store is used. The directory is passed as well,
            // because mosquitto_tls_set wants a file or a directory to be named.
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc =
                    mosquitto_tls_set(m_mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
        } else {
            rc = mosquitto_tls_set(m_mosq, m_login.caFile.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            error =
                "TLS settings refused" +
                (m_login.caFile.empty() ? std::string() : " (--ca-file " + m_login.caFile + ")") +
                ": " + MosquittoError(rc);
            return Opened::Failed;
        }
    }
    // One deadline covers all the steps that follow, so a slow name lookup leaves less time for
    // the connection and the subscriptions.
    const BusClock::time_point deadline = BusClock::now() + kConnectWait;
    // Turns a wait that did not end in Done into Open's result. `waitingFor` completes the
    // sentence "did not ... within" and is used for a passed deadline alone; a loss brings its own
    // text in m_lostWhy.
    auto finish = [&](Pump pump, const char* waitingFor) {
        if (pump == Pump::Interrupted) return Opened::Interrupted;
        error = pump == Pump::Lost ? m_lostWhy
                                   : StatusText() + " did not " + waitingFor + " within " +
                                         std::to_string(kConnectWait.count()) + " ms";
        return Opened::Failed;
    };
    // The name is looked up without blocking, so the deadline holds and a signal is answered
    // while a name server keeps us waiting.
    NameLookup lookup;
    lookup.Start(m_url.host);
    while (!lookup.Done()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - BusClock::now()).count();
        if (left <= 0) {
            error = "cannot reach " + StatusText() + ": the name \"" + m_url.host +
                    "\" was not looked up within " + std::to_string(kConnectWait.count()) +
                    " ms (is the name server reachable?)";
            return Opened::Failed;
        }
        pollfd fds[2] = {{lookup.Fd(), POLLIN, 0}, {m_interruptFd, POLLIN, 0}};
        const nfds_t count = m_interruptFd >= 0 ? 2 : 1;
        if (::poll(fds, count, static_cast<int>(std::min<long long>(left, 1000))) < 0 &&
            errno != EINTR) {
            error = std::string("poll failed: ") + std::strerror(errno);
            return Opened::Failed;
        }
        // revents starts at 0 and a poll broken off by a signal leaves it so, hence EINTR leads to
        // another round and not to a false interruption.
        if (count > 1 && fds[1].revents != 0) return Opened::Interrupted;
    }
    if (!lookup.Error().empty()) {
        error = "cannot reach " + StatusText() + ": cannot look up \"" + m_url.host +
                "\": " + lookup.Error();
        return Opened::Failed;
    }
    // Each address in the resolver's order, as mosquitto_sub tries them. TLS checks the
    // certificate against the name, so the library is given the name.
    const std::vector<std::string> targets =
        m_url.tls ? std::vector<std::string>{m_url.host} : lookup.Addresses();
    Pump pump = Pump::Lost;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // All four fields must be reset: with m_lost still set, PumpUntil would return Lost at
        // once and Lose would ignore the new reason. Old log lines would likewise be read as the
        // cause of the new address's TLS failure.
        if (i > 0) {
            // The last address refused: forget that loss and try the next.
            m_lost = false;
            m_lostWhy.clear();
            m_connectRc = -1;
            m_libraryErrors.clear();
        }
        // Set afresh because a failing mosquitto_connect_async skips PumpUntil; the result of the
        // previous address must not stand in for this one.
        pump = Pump::Lost;
        rc = mosquitto_connect_async(m_mosq, targets[i].c_str(), m_url.Port(), kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS)
            Ended(rc, errno);
        else
            pump = PumpUntil([&] { return m_connected; }, deadline);
        // Done, out of time, interrupted, or the broker itself said no: no other address.
        if (rc == MOSQ_ERR_SUCCESS && pump != Pump::Lost) break;
        if (m_connectRc > 0) break;
    }
    if (pump != Pump::Done) {
        const Opened opened = finish(pump, "accept the connection");
        if (opened == Opened::Failed && targets.size() > 1) {
            std::string tried;
            for (const std::string& target : targets) tried += (tried.empty() ? "" : ", ") + target;
            error += " (tried " + tried + ")";
        }
        return opened;
    }

    // The status first, then our answer topic: its acknowledgement, and the fence message
    // that comes back through it, follow the status's retained message.
    int statusMid = 0, responseMid = 0;
    if (!Subscribe(m_statusTopic, 0, statusMid) || !Subscribe(m_responseTopic, 1, responseMid))
        return finish(Pump::Lost, "");
    pump = PumpUntil(
        [&] {
            // Only the second subscription is waited for. A refusal of either one goes through
            // Lose and ends the wait as Lost.
            return std::find(m_subscribed.begin(), m_subscribed.end(), responseMid) !=
                   m_subscribed.end();
        },
        deadline);
    if (pump != Pump::Done) return finish(pump, "acknowledge the subscriptions");
    // A message to ourselves on the answer topic: once it is back, the status's retained
    // message is in, and the broker is known to let us read and write that topic.
    m_fence = "fence-" + RandomHex(8);
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, m_fence.data(),
                                  static_cast<std::uint16_t>(m_fence.size()));
    // The property counts whole seconds, so the wait is rounded up: 2500 ms would become 3.
    // Rounding down could let the message expire while it is still being waited for.
    mosquitto_property_add_int32(
        &properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
        static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(kConnectWait).count()));
    rc = mosquitto_publish_v5(m_mosq, nullptr, m_responseTopic.c_str(), 0, nullptr, 0, false,
                              properties);
    // Publishing does not take over the property list; it stays ours to free, whether the call
    // succeeded or not.
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot publish on " + m_responseTopic + ": " + MosquittoError(rc);
        return Opened::Failed;
    }
    pump = PumpUntil([&] { return m_fence.empty(); }, deadline);
    // At QoS 0 the broker sends no acknowledgement, so a publish its ACL discards shows only as
    // silence. That is why this deadline has a message of its own that names the access rights.
    if (pump == Pump::Deadline) {
        error = StatusText() + " did not pass back the message published on " + m_responseTopic +
                " within " + std::to_string(kConnectWait.count()) +
                " ms: the broker's ACL must let " + Who() + " read and write " + m_responseTopic +
                " (the bridge's answers come there)";
        return Opened::Failed;
    }
    // The deadline was dealt with above, so only Lost and Interrupted get here and the phrase can
    // be empty.
    if (pump != Pump::Done) return finish(pump, "");
    // The fence has returned, so a retained status would have arrived by now. If none was seen, no
    // bridge has announced itself for this bus; if one was, its text is quoted.
    if (m_status != "online") {
        error = (m_statusSeen ? "the bridge for bus " + m_url.bus + " is offline (" +
                                    m_statusTopic + " says \"" + m_status + "\")"
                              : "no bridge serves bus " + m_url.bus + " on " + StatusText() +
                                    " (nothing on " + m_statusTopic + ")");
        return Opened::Failed;
    }
    return Opened::Ok;
}

// m_connected is cleared first, so a second call, such as the destructor's after an explicit
// Close, does nothing.
void BrokerClient::Close() {
    if (m_mosq == nullptr || !m_connected) return;
    m_connected = false;
    mosquitto_disconnect(m_mosq);
    // Puts the DISCONNECT on the wire; the library closes the socket.
    mosquitto_loop_write(m_mosq, 1);
}

// Translates a frame meant for the serial line into the matching topic and payload: CMD_CHANNEL_ON
// with 5 in D4 becomes "ON" on that board's topic for relay 5. Exchange returns one answer per
// request, so front() is valid.
RemoteAnswer BrokerClient::Run(const BusRequest& request) {
    const RelayFrame& frame = request.frame;
    const std::uint8_t address = frame[kFrameAddress];
    Request out{"", "", request.expect};
    switch (frame[kFrameCommand]) {
        case CMD_QUERY_STATUS:
            out.topic = m_topics.Get(address);
            break;
        case CMD_CHANNEL_ON:
        case CMD_CHANNEL_OFF:
            out.topic = m_topics.RelaySet(address, frame[kFrameD4]);
            out.payload = frame[kFrameCommand] == CMD_CHANNEL_ON ? "ON" : "OFF";
            break;
        case CMD_SET_ALL: {
            const RelayBitmap bitmap = ReadRelayBitmap(frame);
            out.topic = m_topics.AllSet(address);
            // The two extremes go out as words, other patterns as a decimal number: bitmap 0 gives
            // "OFF", kAllChannels "ON" and bitmap 5 "5".
            out.payload = bitmap == 0              ? "OFF"
                          : bitmap == kAllChannels ? "ON"
                                                   : std::to_string(bitmap);
            break;
        }
        // Other commands have no topic here and are answered at once, with nothing published.
        default: {
            RemoteAnswer answer;
            answer.outcome = BusOutcome::Gone;
            answer.why = "this request needs the line itself, not the bridge's broker";
            return answer;
        }
    }
    return Exchange({out}, kAnswerWait).front();
}

RemoteAnswer BrokerClient::Toggle(std::uint8_t address, int channel) {
    // Which way it goes is the bridge's to know when it goes out: nothing to check here.
    const std::string topic =
        channel == 0 ? m_topics.AllSet(address) : m_topics.RelaySet(address, channel);
    return Exchange({{topic, "TOGGLE", BusExpect::Any()}}, kAnswerWait).front();
}

// Asks for all units together, so the pulses overlap instead of following one another, and answers
// come back in the order of `units`. Unit 0 stands for the whole board. The wait is lengthened by
// `width` because the state expected in the answer is the one after the pulse.
std::vector<RemoteAnswer> BrokerClient::Pulse(std::uint8_t address, const std::vector<int>& units,
                                              std::chrono::milliseconds width, bool invert) {
    std::vector<Request> requests;
    for (const int unit : units) {
        const RelayBitmap relays = unit == 0 ? kAllChannels : ChannelBit(unit);
        std::string topic;
        if (unit == 0)
            topic = invert ? m_topics.AllCycle(address) : m_topics.AllPulse(address);
        else
            topic =
                invert ? m_topics.RelayCycle(address, unit) : m_topics.RelayPulse(address, unit);
        // Once the pulse has ended, the relays are back: released, or for a cycle pulled in.
        requests.push_back({topic, std::to_string(width.count()),
                            BusExpect::Channels(relays, invert ? relays : 0)});
    }
    return Exchange(requests, width + kAnswerWait);
}

// Publishes all requests, then waits once for all answers; answers[i] belongs to requests[i]
// throughout. The time runs from before the first publish, so sending uses up part of `wait`.
std::vector<RemoteAnswer> BrokerClient::Exchange(const std::vector<Request>& requests,
                                                 std::chrono::milliseconds wait) {
    std::vector<RemoteAnswer> answers(requests.size());
    // Fills in only the entries still Pending, so answers already read and publish errors keep
    // their own outcome.
    auto failAll = [&](BusOutcome outcome, const std::string& why) {
        for (RemoteAnswer& answer : answers) {
            if (answer.outcome != BusOutcome::Pending) continue;
            answer.outcome = outcome;
            answer.why = why;
        }
        return answers;
    };
    if (m_lost) return failAll(BusOutcome::Gone, m_lostWhy);
    if (m_status != "online")
        return failAll(BusOutcome::Gone, "the bridge for bus " + m_url.bus + " went offline");

    // Every request is asked at once; each has its own correlation data for its one answer.
    std::vector<std::string> correlations;
    const BusClock::time_point sentAt = BusClock::now();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& request = requests[i];
        const std::string correlation = RandomHex(8);
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC,
                                      m_responseTopic.c_str());
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size()));
        // Its deadline: the broker counts it down, the bridge starts nothing once it has passed.
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(kRequestExpiry.count()));
        // QoS 0, at most once: a command the broker delivered twice would switch twice (a
        // toggle). A request lost on the way shows as no answer in time. It also keeps the
        // broker's acknowledgement from standing in the way of the answer (Nagle on its side).
        const int rc = mosquitto_publish_v5(m_mosq, nullptr, request.topic.c_str(),
                                            static_cast<int>(request.payload.size()),
                                            request.payload.data(), 0, false, properties);
        mosquitto_property_free_all(&properties);
        // An empty string marks a request that was never sent. It keeps the indexes in step and is
        // skipped both when waiting and when collecting.
        correlations.push_back(rc == MOSQ_ERR_SUCCESS ? correlation : std::string());
        if (rc != MOSQ_ERR_SUCCESS) {
            answers[i].outcome = BusOutcome::Gone;
            answers[i].why = "cannot publish on " + request.topic + ": " + MosquittoError(rc);
            continue;
        }
        // Creates the entry with no answer in it. It has to exist before PumpUntil runs, because
        // Message drops answers whose correlation it does not find.
        m_waiting[correlation].reset();
    }
    auto allAnswered = [&] {
        for (const std::string& correlation : correlations)
            if (!correlation.empty() && !m_waiting[correlation]) return false;
        return true;
    };
    const Pump pump =
        PumpUntil([&] { return allAnswered() || m_status != "online"; }, sentAt + wait);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (correlations[i].empty()) continue;
        const auto waiting = m_waiting.find(correlations[i]);
        const std::optional<std::string> payload = waiting->second;
        // Erased even without an answer, so one that arrives late finds no entry and is dropped.
        // Answers that came in before an interruption or a loss are still read here.
        m_waiting.erase(waiting);
        if (payload) answers[i] = ReadAnswer(*payload, requests[i].expect);
    }
    switch (pump) {
        // Done means that every answer is in or that the bridge went offline. In the first case
        // nothing is Pending and failAll changes nothing; in the second it marks the requests left
        // open.
        case Pump::Done:
            return failAll(BusOutcome::Gone,
                           "the bridge for bus " + m_url.bus + " went offline before answering");
        // The requests are already published, so the interruption ends only our waiting; the
        // relays may still switch.
        case Pump::Interrupted:
            return failAll(BusOutcome::Interrupted, "");
        case Pump::Lost:
            return failAll(BusOutcome::Gone, m_lostWhy);
        case Pump::Deadline:
            for (std::size_t i = 0; i < requests.size(); ++i) {
                if (answers[i].outcome != BusOutcome::Pending) continue;
                answers[i].outcome = BusOutcome::Gone;
                answers[i].why = "the bridge for bus " + m_url.bus + " did not answer on " +
                                 requests[i].topic + " within " + std::to_string(wait.count()) +
                                 " ms";
            }
            return answers;
    }
    return answers;
}

// Turns the bridge's answer into an outcome; each path sets one, so the result is never left
// Pending. The payload is cut to 80 bytes for use in messages.
RemoteAnswer BrokerClient::ReadAnswer(const std::string& payload, const BusExpect& expect) const {
    RemoteAnswer answer;
    const std::string shown = payload.substr(0, 80);
    Answer parsed;
    if (!ParseAnswer(payload, parsed)) {
        answer.outcome = BusOutcome::Gone;
        answer.why = "the bridge's answer on " + m_responseTopic + " is not understood: " + shown;
        return answer;
    }
    // A state outside the known channels is treated as absent, so a success that carries one is
    // reported below as lacking its state.
    if (parsed.state && *parsed.state <= kAllChannels) answer.state = *parsed.state;
    const std::string& code = parsed.code;
    if (parsed.ok) {
        if (!answer.state) {
            answer.outcome = BusOutcome::Gone;
            answer.why = "the bridge's answer on " + m_responseTopic + " lacks the state: " + shown;
            return answer;
        }
        // Confirmed by the bridge; checked here all the same against what was asked.
        const RelayBitmap state = *answer.state;
        // Only the bits in the mask count. With mask 6 and bits 4, state 13 passes (13 & 6 is 4),
        // while state 15 gives 6 and is a mismatch.
        if ((state & expect.mask) == expect.bits) {
            answer.outcome = BusOutcome::Ok;
        } else {
            answer.outcome = BusOutcome::Mismatch;
            answer.why = "not confirmed; the board reports on " + FormatChannelList(state) + " (" +
                         FormatBitmap(state) + ")";
        }
        return answer;
    }
    answer.why =
        parsed.error.empty() ? "the bridge reports a failure without a reason" : parsed.error;
    if (code == ResultCode::kNotConfirmed) {
        answer.outcome = BusOutcome::Mismatch;
    } else if (code == ResultCode::kSilent || code == ResultCode::kNoBoard) {
        answer.outcome = BusOutcome::Silent;
    } else if (code == ResultCode::kGarbled) {
        answer.outcome = BusOutcome::Garbled;
    } else {
        // Codes not handled above end as Gone, including ones unknown here. The text is prefixed
        // with the bridge's bus to show that the bridge reported the failure.
        answer.outcome = code == ResultCode::kExpired ? BusOutcome::Expired : BusOutcome::Gone;
        answer.why = "the bridge for bus " + m_url.bus + ": " + answer.why;
    }
    return answer;
}

// The first call subscribes to the board's topics, and a filled m_stateTopic marks that as done.
// `address` therefore counts on the first call alone; later calls go on watching the same board.
RemoteEvent BrokerClient::NextEvent(std::uint8_t address) {
    if (m_stateTopic.empty()) {
        m_stateTopic = m_topics.BoardState(address);
        m_availabilityTopic = m_topics.Availability(address);
        int mid = 0;
        // The bridge may have gone offline after Open, when Message queued no event because nobody
        // was watching. It is made up for here, or the caller would wait without knowing.
        if (m_status != "online")
            m_events.push_back({RemoteEvent::Kind::Gone, 0, BusClock::now(),
                                "the bridge for bus " + m_url.bus + " went offline"});
        Subscribe(m_availabilityTopic, 1, mid);
        Subscribe(m_stateTopic, 1, mid);
    }
    for (;;) {
        // As PumpUntil tests its condition first, events already queued are delivered before a
        // loss is reported. Once they are used up, each further call returns Gone with the same
        // reason.
        const Pump pump = PumpUntil([&] { return !m_events.empty(); }, BusClock::now() + kForever);
        if (pump == Pump::Done) {
            RemoteEvent event = m_events.front();
            m_events.pop_front();
            return event;
        }
        if (pump == Pump::Interrupted)
            return {RemoteEvent::Kind::Interrupted, 0, BusClock::now(), ""};
        if (pump == Pump::Lost) return {RemoteEvent::Kind::Gone, 0, BusClock::now(), m_lostWhy};
    }
}

// No raw bytes come in over the broker, so the buffer is left untouched and the call is just a
// wait that serves the connection.
BusWait BrokerClient::Receive(std::vector<std::uint8_t>&, BusClock::time_point deadline) {
    return SleepUntil(deadline);
}

BusWait BrokerClient::SleepUntil(BusClock::time_point when) {
    // The connection is served meanwhile, so the keep-alive holds through a long pulse.
    switch (PumpUntil(nullptr, when)) {
        case Pump::Interrupted:
            return BusWait::Interrupted;
        case Pump::Lost:
            return BusWait::Gone;
        // Without a condition PumpUntil cannot return Done, so only the passed deadline is left
        // for this branch.
        default:
            return BusWait::Deadline;
    }
}
