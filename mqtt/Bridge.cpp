/*
 * Joins the serial relay bus to an MQTT broker in one poll loop on one thread. Commands arrive in
 * OnMessage and are queued in the engine; Tick sends the frame the engine hands out, ServeLine
 * feeds it the received bytes, and the OnBoard handlers publish what it learned. Init must succeed
 * before Run, since Run uses the client it creates. Broker and line fail independently, each with
 * its own retry time, and the board views outlive both kinds of loss. The handlers share m_now,
 * which the loop refreshes before it dispatches.
 */
#include "mqtt/Bridge.h"

#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "names/ChannelNames.h"

#ifndef TERVOLT_VERSION
#define TERVOLT_VERSION "0"
#endif

namespace {

constexpr auto kTick = std::chrono::milliseconds(kTickMs);
constexpr auto kReopenEvery = std::chrono::seconds(1);
constexpr auto kBackoffMax = std::chrono::seconds(30);
constexpr auto kGoodbyeWait = std::chrono::seconds(2);
// Once a reply has begun, the line is left alone for as long as its missing bytes take at
// 9600 baud (10 bit times, 1.04 ms each), so the rest is read in one wake, not one per byte.
constexpr auto kByteTime = std::chrono::microseconds(1042);

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

}  // namespace

// The names and the engine are built from m_config, not from the moved-from parameter, so the
// class must declare m_config ahead of them.
Bridge::Bridge(BridgeConfig config, std::string password)
    : m_config(std::move(config)),
      m_password(std::move(password)),
      m_names{m_config.baseTopic + "/" + m_config.bus, m_config.discoveryPrefix, m_config.bus},
      m_engine(m_config.addresses, *this) {
    // A view starts without a bitmap, and PublishBoard sends nothing for a board until its first
    // reply fills it in.
    for (const std::uint8_t address : m_config.addresses) m_boards[address] = BoardView{};
}

Bridge::~Bridge() {
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

bool Bridge::Init(std::string& error) {
    // The session is clean, so the broker keeps no subscriptions and OnConnect has to renew them
    // each time. The last argument comes back as self in the thunks.
    m_mosq = mosquitto_new(m_config.clientId.c_str(), true, this);
    if (m_mosq == nullptr) {
        error = "cannot create the MQTT client";
        return false;
    }
    // MQTT 5, so that a subscription can ask for the retain flag as published: only then does
    // a retained command published while we are connected show as retained.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_mosq, OnConnectThunk);
    mosquitto_disconnect_callback_set(m_mosq, OnDisconnectThunk);
    mosquitto_message_callback_set(m_mosq, OnMessageThunk);
    mosquitto_publish_callback_set(m_mosq, OnPublishThunk);
    const std::string status = m_names.Status();
    // The will must be set before connecting, because it travels in the CONNECT packet. The broker
    // publishes it, retained, when the connection ends without a DISCONNECT; 7 is the length of
    // "offline".
    int rc = mosquitto_will_set(m_mosq, status.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!m_config.username.empty()) {
        // A null password means a login by user name alone, which differs from sending an empty
        // password.
        rc =
            mosquitto_username_pw_set(m_mosq, m_config.username.c_str(),
                                      m_config.passwordFile.empty() ? nullptr : m_password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot set the login: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (m_config.Tls()) {
        // The library takes null as "not set", whereas an empty string would be used as a path.
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(m_mosq, orNull(m_config.caFile), orNull(m_config.caPath),
                               orNull(m_config.certFile), orNull(m_config.keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("TLS settings refused (ca_file, ca_path, cert_file, key_file): ") +
                    mosquitto_strerror(rc);
            return false;
        }
    }
    return true;
}

// --- broker ---------------------------------------------------------------------------------

void Bridge::OnConnectThunk(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<Bridge*>(self)->OnConnect(rc);
}
// The library calls this with 0 after a disconnect the client asked for, and with an error code
// otherwise.
void Bridge::OnDisconnectThunk(mosquitto*, void* self, int rc) {
    static_cast<Bridge*>(self)->BrokerLost(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
}
void Bridge::OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message) {
    if (message != nullptr) static_cast<Bridge*>(self)->OnMessage(*message);
}
// At QoS 1 this runs when the broker's acknowledgement arrives, which is what Goodbye waits for.
void Bridge::OnPublishThunk(mosquitto*, void* self, int mid) {
    static_cast<Bridge*>(self)->m_unacked.erase(mid);
}

// Starts one attempt without waiting for its result, which arrives later through OnConnect or
// BrokerLost. The state is set first because BrokerLost ignores a failure reported in any state
// but Connecting or Connected.
void Bridge::StartConnect() {
    m_mqttState = MqttState::Connecting;
    // A set m_reconnectAt shows that an earlier attempt failed; from then on the library reuses
    // the host, port and keep-alive it was given the first time.
    const int rc = m_everConnected || m_reconnectAt != Clock::time_point{}
                       ? mosquitto_reconnect_async(m_mosq)
                       : mosquitto_connect_async(m_mosq, m_config.host.c_str(),
                                                 m_config.BrokerPort(), m_config.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        BrokerLost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
}

void Bridge::OnConnect(int rc) {
    if (rc != 0) {
        LOG_ERROR("broker %s:%d refused the connection: %s%s", m_config.host.c_str(),
                  m_config.BrokerPort(), mosquitto_reason_string(rc),
                  rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED
                      ? " (check username and password_file)"
                      : "");
        // Moves to Waiting at once, so a disconnect callback that follows the refusal finds
        // nothing left to do.
        BrokerLost("connection refused");
        return;
    }
    LOG_INFO("connected to the broker %s:%d", m_config.host.c_str(), m_config.BrokerPort());
    m_mqttState = MqttState::Connected;
    m_everConnected = true;
    // Only an accepted connection resets the delay; a broker that is reachable but refuses the
    // login still sees growing pauses.
    m_backoff = std::chrono::seconds(1);
    for (const std::string& filter : m_names.CommandFilters()) {
        mosquitto_subscribe_v5(m_mosq, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr);
    }
    if (m_config.discovery) {
        mosquitto_subscribe(m_mosq, nullptr, m_names.HomeAssistantStatus().c_str(), 1);
    }
    // Runs after the state became Connected, since Publish drops everything before that. It also
    // makes up for whatever changed while the broker was away.
    PublishEverything();
}

void Bridge::BrokerLost(const char* why) {
    // One loss can be reported twice, by the disconnect callback and by the return code of the
    // loop call around it. Only the first report counts, so the delay doubles once.
    if (m_mqttState != MqttState::Connecting && m_mqttState != MqttState::Connected) return;
    const auto wait = m_backoff;
    LOG_WARNING(
        "%s the broker %s:%d (%s); trying again in %lld s",
        m_mqttState == MqttState::Connected ? "lost" : "cannot reach", m_config.host.c_str(),
        m_config.BrokerPort(), why,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    m_mqttState = MqttState::Waiting;
    m_reconnectAt = m_now + wait;
    // After a good connection the waits run 1, 2, 4, 8, 16 and then 30 seconds.
    m_backoff = std::min<Clock::duration>(m_backoff * 2, kBackoffMax);
    m_unacked.clear();
    // Forgetting what was published makes the next PublishBoard send all 32 channels, even if no
    // relay moved.
    for (auto& [address, view] : m_boards) view.published.reset();
}

// Does the library's network work for one pass: read, write, then upkeep, stopping at the first
// error. With revents of 0 it still flushes queued output and runs the keep-alive. The socket is
// checked again before each step, because a callback or the library may have closed it in the step
// before.
void Bridge::PumpBroker(short revents) {
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(m_mosq, 1);
    // TLS can hold decrypted bytes that poll does not show: read until the library has none.
    if (rc == MOSQ_ERR_SUCCESS && m_config.Tls() && m_mqttState != MqttState::Waiting) {
        // The limit of 8 reads keeps a steady stream of messages from holding the loop away from
        // the serial line.
        for (int i = 0; i < 8 && rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0; ++i) {
            rc = mosquitto_loop_read(m_mosq, 1);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0 &&
        ((revents & POLLOUT) || mosquitto_want_write(m_mosq))) {
        rc = mosquitto_loop_write(m_mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0) rc = mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        BrokerLost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
}

// Sends at QoS 1, or drops the message when there is no connection; nothing is kept for later, as
// OnConnect publishes the current values afresh.
void Bridge::Publish(const std::string& topic, const std::string& payload, bool retain) {
    if (m_mqttState != MqttState::Connected) return;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        // The acknowledgement is read by a later mosquitto_loop_read, so the id is in the set
        // before OnPublishThunk looks for it.
        m_unacked.insert(mid);
    } else {
        LOG_DEBUG("publish on %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
    }
}

void Bridge::PublishEverything() {
    Publish(m_names.Status(), "online", true);
    if (m_config.discovery) PublishDiscovery();
    for (const std::uint8_t address : m_config.addresses) {
        PublishAvailability(address);
        PublishBoard(address, true);
    }
}

void Bridge::PublishDiscovery() {
    for (const std::uint8_t address : m_config.addresses) {
        std::vector<std::string> captions;
        // Captions are stored in channel order, so index 0 belongs to channel 1.
        for (int channel = 1; channel <= 32; ++channel) {
            captions.push_back(GetChannelNameFrom(m_config.namesFile, address,
                                                  static_cast<std::uint8_t>(channel)));
        }
        Publish(m_names.DiscoveryConfig(address),
                DiscoveryPayload(m_names, address, captions, TERVOLT_VERSION).dump(), true);
    }
}

void Bridge::PublishAvailability(std::uint8_t address) {
    // A closed line makes every board offline, whatever the engine last knew of it.
    const bool online = m_line.IsOpen() && m_engine.Online(address);
    Publish(m_names.Availability(address), online ? "online" : "offline", true);
}

// Publishes a board's relays and its combined state. Without all, an unchanged bitmap sends
// nothing, and a changed one sends only the channels that differ: from 0x5 to 0x4 the XOR is 0x1,
// so just channel 1 goes out, as OFF.
void Bridge::PublishBoard(std::uint8_t address, bool all) {
    BoardView& view = m_boards[address];
    if (!view.bitmap || m_mqttState != MqttState::Connected) return;
    const std::uint32_t bitmap = *view.bitmap;
    if (!all && view.published == bitmap) return;
    for (int channel = 1; channel <= 32; ++channel) {
        const std::uint32_t bit = std::uint32_t{1} << (channel - 1);
        if (all || !view.published || ((*view.published ^ bitmap) & bit)) {
            Publish(m_names.RelayState(address, channel), OnOff(bitmap & bit), true);
        }
    }
    Publish(m_names.BoardState(address), BoardStateJson(bitmap, view.lastReply), true);
    view.published = bitmap;
}

// Logs an ignored message through a rate limiter, so a flood of them cannot fill the log. The
// format must hold exactly two %s, one for each string.
void Bridge::BadInput(const char* format, const std::string& a, const std::string& b) {
    long suppressed = 0;
    if (!m_badInputLog.Allow(m_now, suppressed)) return;
    if (suppressed > 0) {
        LOG_WARNING("%ld more ignored messages were not logged", suppressed);
    }
    LOG_WARNING(format, a.c_str(), b.c_str());
}

void Bridge::OnMessage(const mosquitto_message& message) {
    // Callbacks run inside the library's read, after the loop took its time, and the log limiter
    // needs a current one.
    m_now = Clock::now();
    const std::string topic = message.topic != nullptr ? message.topic : "";
    // The payload has a length and no guaranteed terminator, and an empty message may come with a
    // null pointer.
    const std::string payload(
        static_cast<const char*>(message.payload),
        message.payload != nullptr ? static_cast<std::size_t>(message.payloadlen) : 0);
    if (m_config.discovery && topic == m_names.HomeAssistantStatus()) {
        if (payload == "online") {
            LOG_INFO("Home Assistant announced itself; publishing discovery and states again");
            PublishDiscovery();
            for (const std::uint8_t address : m_config.addresses) {
                PublishAvailability(address);
                PublishBoard(address, true);
            }
        }
        // This topic is never a command, so any payload other than "online" ends here too.
        return;
    }
    // Payloads are shown only in part and only printable, so a log line cannot be abused.
    std::string shown;
    for (const char c : payload.substr(0, 40)) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    if (payload.size() > 40) shown += "...";

    const ParsedCommand parsed = ParseCommand(m_names, topic, payload);
    if (!parsed.isCommand) return;
    // A retained command would come again with every new subscription and switch relays long after
    // it was meant. It is turned down before its content is looked at.
    if (message.retain) {
        BadInput(
            "ignored a retained command on %s (\"%s\"): commands are never retained; clear "
            "it with an empty retained message",
            topic, shown);
        return;
    }
    // The topic is a command topic but the payload or a level did not parse; why holds the reason.
    if (!parsed.command) {
        BadInput("ignored %s: %s", topic, parsed.why + " (payload \"" + shown + "\")");
        return;
    }
    std::string why;
    // Checked ahead of Enqueue, so that an unknown address gets its own message.
    if (!m_engine.Configured(parsed.command->address)) {
        BadInput("ignored %s: %s", topic, "no board with that address is configured");
        return;
    }
    if (!m_engine.Enqueue(*parsed.command, why)) {
        BadInput("dropped %s: %s", parsed.command->Describe(), why);
        return;
    }
    LOG_DEBUG("queued %s", parsed.command->Describe().c_str());
}

// --- bus ------------------------------------------------------------------------------------

void Bridge::OnBoardState(std::uint8_t address, std::uint32_t bitmap) {
    BoardView& view = m_boards[address];
    // Stored even while the broker is away; PublishEverything sends it on the next connection.
    view.bitmap = bitmap;
    view.lastReply = std::chrono::system_clock::now();
    PublishBoard(address, false);
}

void Bridge::OnBoardAvailability(std::uint8_t address, bool online) {
    if (online) {
        LOG_INFO("board %u answers", address);
    } else {
        LOG_WARNING("board %u is offline (%d requests in a row unanswered)", address,
                    kSilentPollsOffline);
    }
    PublishAvailability(address);
}

// Has a limiter of its own, so a flood of bad input does not swallow reports of failed commands,
// nor the reverse.
void Bridge::OnCommandFailed(const BusCommand& command, const std::string& why) {
    long suppressed = 0;
    if (!m_failureLog.Allow(m_now, suppressed)) return;
    if (suppressed > 0) LOG_WARNING("%ld more failed commands were not logged", suppressed);
    LOG_WARNING("%s failed: %s", command.Describe().c_str(), why.c_str());
}

void Bridge::TryOpenLine() {
    PortOpenFailure failure;
    if (!m_line.Open(m_config.port, failure)) {
        // The report's lines (reason, then hints) as one log line.
        std::string error = OpenFailureText(failure);
        while (!error.empty() && error.back() == '\n') error.pop_back();
        for (std::size_t at = error.find('\n'); at != std::string::npos;
             at = error.find('\n', at)) {
            error.replace(at, 1, "; ");
        }
        // Said once per reason, not every second.
        if (error != m_lastOpenError) {
            LOG_WARNING("cannot open the serial line: %s; trying again every second",
                        error.c_str());
            m_lastOpenError = error;
        }
        m_reopenAt = m_now + kReopenEvery;
        return;
    }
    LOG_INFO("serial line open: %s (%s)", m_config.port.c_str(), m_line.Device().c_str());
    // With the remembered reason gone, the same failure is logged again if it returns later.
    m_lastOpenError.clear();
    m_engine.LineBack();
}

// Takes the line out of service and plans the next attempt. The port is closed before the
// availabilities are published, because PublishAvailability asks whether it is open.
void Bridge::LineGone(const char* why) {
    LOG_WARNING("serial line %s lost (%s); every board offline, reopening every second",
                m_config.port.c_str(), why);
    m_line.Close();
    m_engine.LineLost();
    for (const std::uint8_t address : m_config.addresses) PublishAvailability(address);
    m_reopenAt = m_now + kReopenEvery;
    m_lastOpenError.clear();
}

void Bridge::ServeLine() {
    std::vector<std::uint8_t> bytes;
    // What is there now; the loop's poll said the line is ready.
    const BusWait result = m_line.Receive(bytes, BusClock::now());
    // Fed before the loss is handled, so a reply that arrived just ahead of the hang-up still
    // counts.
    if (!bytes.empty()) m_engine.Feed(bytes.data(), bytes.size(), m_now);
    if (result == BusWait::Gone || m_line.IsGone()) LineGone("the device went away");
}

void Bridge::Tick() {
    const std::optional<RelayFrame> frame = m_engine.Tick(m_now);
    // A frame handed out while the line is closed is not sent.
    if (frame && m_line.IsOpen() && !m_line.Send(frame->data(), frame->size())) {
        LineGone("write failed");
    }
}

// --- loop -----------------------------------------------------------------------------------

int Bridge::Run(int stopFd) {
    m_now = Clock::now();
    m_nextTick = m_now;
    // Already due, so the first pass tries to open the port without a delay.
    m_reopenAt = m_now;
    LOG_INFO("tervolt-mqtt %s: bus %s on %s, boards %zu, broker %s:%d", TERVOLT_VERSION,
             m_config.bus.c_str(), m_config.port.c_str(), m_config.addresses.size(),
             m_config.host.c_str(), m_config.BrokerPort());
    StartConnect();

    for (;;) {
        m_now = Clock::now();
        if (!m_line.IsOpen() && m_now >= m_reopenAt) TryOpenLine();
        if (m_mqttState == MqttState::Waiting && m_now >= m_reconnectAt) StartConnect();
        if (m_now >= m_nextTick) {
            Tick();
            // Counts from the planned time instead of from now, so small delays do not add up and
            // slow the tick.
            m_nextTick += kTick;
            // After a stall (a suspended machine) ticks resume from now rather than in a burst.
            if (m_nextTick <= m_now) m_nextTick = m_now + kTick;
        }
        if (m_mqttState == MqttState::Connected || m_mqttState == MqttState::Connecting) {
            PumpBroker(0);  // keep-alive, queued output
        }

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {stopFd, POLLIN, 0};
        const bool gathering = m_now < m_lineQuietUntil;
        // An index of -1 marks a descriptor left out of this poll. stopFd is always entry 0, and
        // the broker takes 1 or 2 depending on whether the line is in.
        const int lineIndex = m_line.IsOpen() && !gathering ? static_cast<int>(count) : -1;
        if (lineIndex >= 0) fds[count++] = {m_line.Fd(), POLLIN, 0};
        const int sock = m_mqttState == MqttState::Waiting ? -1 : mosquitto_socket(m_mosq);
        const int brokerIndex = sock >= 0 ? static_cast<int>(count) : -1;
        if (brokerIndex >= 0) {
            const short events =
                static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0));
            fds[count++] = {sock, events, 0};
        }

        // The sleep ends at the earliest deadline that applies in the present state, so no retry
        // has to wait for the next tick.
        Clock::time_point wake = m_nextTick;
        if (!m_line.IsOpen()) wake = std::min(wake, m_reopenAt);
        if (m_line.IsOpen() && gathering) wake = std::min(wake, m_lineQuietUntil);
        if (m_mqttState == MqttState::Waiting) wake = std::min(wake, m_reconnectAt);
        // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. A
        // deadline already past gives a negative wait, which the clamp turns into 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        const int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
        const int ready = poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("poll failed: %s", std::strerror(errno));
            return 1;
        }
        m_now = Clock::now();
        // Covers a timeout and an interrupted poll alike; after an interruption the revents fields
        // are not to be relied on.
        if (ready <= 0) continue;
        // Any event counts, a hang-up of the other end included.
        if (fds[0].revents != 0) break;
        if (lineIndex >= 0 && fds[lineIndex].revents != 0) {
            ServeLine();
            const auto missing = static_cast<long>(m_engine.ReplyBytesMissing());
            // With 5 bytes missing the line is left out of poll for 5210 microseconds. With none
            // missing the time is already reached, and the next pass listens again.
            m_lineQuietUntil = m_now + missing * kByteTime;
        }
        if (brokerIndex >= 0 && fds[brokerIndex].revents != 0 &&
            m_mqttState != MqttState::Waiting) {
            PumpBroker(fds[brokerIndex].revents);
        }
    }
    Goodbye();
    return 0;
}

// Tells the broker that the boards and the service are offline, waits a bounded time for the
// acknowledgements, then disconnects. Without a connection it only closes the line.
void Bridge::Goodbye() {
    LOG_INFO("stopping");
    if (m_mqttState == MqttState::Connected) {
        // Drops the ids of earlier messages, so the wait below is for the goodbyes alone.
        m_unacked.clear();
        for (const std::uint8_t address : m_config.addresses) {
            // Written out instead of calling PublishAvailability, which could still say online
            // while the line is open.
            Publish(m_names.Availability(address), "offline", true);
        }
        Publish(m_names.Status(), "offline", true);
        // Wait, with an end, until the broker has them: a clean disconnect sends no will.
        const auto deadline = Clock::now() + kGoodbyeWait;
        // A loss during the wait ends it too, because BrokerLost leaves the Connected state.
        while (!m_unacked.empty() && m_mqttState == MqttState::Connected) {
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
            // The timeout is the time left until the deadline, so repeated wake-ups cannot stretch
            // the total wait.
            if (poll(&fd, 1, static_cast<int>(left.count())) > 0) PumpBroker(fd.revents);
        }
        if (m_mqttState == MqttState::Connected) {
            m_mqttState = MqttState::Idle;  // the disconnect callback is no loss
            mosquitto_disconnect(m_mosq);
            // Puts the DISCONNECT on the wire; the socket is closed by the library.
            mosquitto_loop_write(m_mosq, 1);
        }
    }
    m_line.Close();
}
