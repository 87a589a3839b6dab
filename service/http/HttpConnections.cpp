/*
 * Accepts TCP connections, holds each one until its first byte can be read, then either hands the
 * socket to libmicrohttpd or answers and drains it here. One id follows a connection from m_held
 * to m_served, and m_clocks keeps its deadline and its slot under the same id. Each loop turn
 * calls Prepare, polls, then calls Ready, with m_watched linking the two. Listen and Serve come
 * first: without a daemon, a connection is closed at its first byte. The server's callbacks
 * (Started, Completed, Closed and the others) find the id again through m_ids.
 */
#include "service/http/HttpConnections.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "service/http/HttpApi.h"
#include "service/http/Microhttpd.h"

namespace {

// A TLS connection opens with a handshake record.
constexpr unsigned char kTlsHandshake = 0x16;
// Accepted in one turn of the loop at most, so a flood of connections cannot hold the loop.
constexpr int kAcceptsPerTurn = 32;
// Plain HTTP on a TLS listener: answered connections drained at once at most, how long, and
// how much of what they send is read before they are closed anyway.
constexpr std::size_t kRefusedAtOnce = 16;
constexpr auto kRefusedFor = std::chrono::seconds(2);
// The total must exceed this before the close: sixteen full 4096-byte reads make 65536 and pass,
// and the next byte read closes the connection.
constexpr std::size_t kRefusedDrain = 64 * 1024;

const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 413:
            return "Content Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// Whole seconds print without a fraction, others with one digit, cut and not rounded: 10000 gives
// "10 s", 1500 gives "1.5 s", 1990 gives "1.9 s".
std::string Seconds(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// "https://127.0.0.1:8443/": the address this client reached.
std::string HttpsAddressOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // The accepted socket knows the concrete address the client reached, even when the listener is
    // bound to a wildcard address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "https://";
    return "https://" + PeerText(local) + "/";
}

}  // namespace

// m_clocks reads the timeouts from m_settings, not from the moved-from parameter, so m_settings
// must stay declared before m_clocks in the class.
HttpConnections::HttpConnections(HttpConnectionSettings settings)
    : m_settings(std::move(settings)),
      m_clocks(m_settings.requestTimeout, m_settings.idleTimeout) {}

HttpConnections::~HttpConnections() { Stop(); }

bool HttpConnections::Listen(std::string& error) {
    const Endpoint& where = m_settings.listen;
    const int family = where.address.ss_family;
    // Non-blocking, so that the accept loop ends with EAGAIN once the queue is empty instead of
    // stalling the poll loop.
    m_listener = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        error = "cannot listen for HTTP on " + where.Text() + ": " + std::strerror(errno);
        return false;
    }
    // SO_REUSEADDR lets a restarted service bind while connections of its previous run are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard listener from claiming the IPv4 port as well.
    if (family == AF_INET6) ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0 ||
        ::listen(m_listener, 64) != 0) {
        // Saved first, because building the message may change errno before the two tests below.
        const int cause = errno;
        error = "cannot listen for HTTP on " + where.Text() + ": " + std::strerror(cause);
        if (cause == EADDRINUSE) error += " (another program listens there; [http] listen)";
        if (cause == EACCES) error += " (ports below 1024 need CAP_NET_BIND_SERVICE)";
        ::close(m_listener);
        // Minus one marks "no listener" for Prepare and Stop, so the closed descriptor number is
        // not used again.
        m_listener = -1;
        return false;
    }
    return true;
}

// Can run twice, as an explicit call and then from the destructor, because each closed descriptor
// is dropped from its member. m_served is left alone: those sockets belong to the server.
void HttpConnections::Stop() {
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
    for (auto& [id, held] : m_held) {
        ::close(held.fd);
        m_clocks.Forget(id);
    }
    m_held.clear();
    for (Refused& refused : m_refused) ::close(refused.fd);
    m_refused.clear();
    m_daemon = nullptr;
}

void HttpConnections::Prepare(Clock::time_point /*now*/, std::vector<pollfd>& fds,
                              Clock::time_point& wake) {
    // m_watched grows in step with the descriptors appended here, so Ready must be given the array
    // starting at the first of them.
    m_watched.clear();
    if (m_listener >= 0) {
        fds.push_back({m_listener, POLLIN, 0});
        m_watched.emplace_back(Watch::Listener, 0);
    }
    for (const auto& [id, held] : m_held) {
        fds.push_back({held.fd, POLLIN, 0});
        m_watched.emplace_back(Watch::Held, id);
    }
    // A kept-alive connection is watched until its next request's first byte, which starts
    // that request's clock; the server reads the byte in the same turn.
    for (const auto& [id, served] : m_served) {
        // A connection already shut down reads as closed and would wake the poll at once on every
        // turn. One in the middle of a request has its clock running already.
        if (served.closing || m_clocks.PhaseOf(id) != ConnectionClocks::Phase::Idle) continue;
        fds.push_back({served.fd, POLLIN, 0});
        m_watched.emplace_back(Watch::Idle, id);
    }
    // Refused connections have no id; the second value is their position in m_refused, which
    // therefore must not shift before Ready has used it.
    for (std::size_t i = 0; i < m_refused.size(); ++i) {
        fds.push_back({m_refused[i].fd, POLLIN, 0});
        m_watched.emplace_back(Watch::Refused, i);
        // These deadlines are not in m_clocks, so they have to shorten the wait separately.
        wake = std::min(wake, m_refused[i].until);
    }
    wake = std::min(wake, m_clocks.NextDeadline());
}

bool HttpConnections::Ready(Clock::time_point now, const pollfd* fds, std::size_t count) {
    bool run = false;
    // Accepting is put off to the end of the turn, so that first bytes are seen and overdue
    // connections closed before a newcomer needs room.
    bool accept = false;
    for (std::size_t i = 0; i < count && i < m_watched.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto [watch, id] = m_watched[i];
        switch (watch) {
            case Watch::Listener:
                accept = true;
                break;
            case Watch::Held:
                // The call stands before "|| run" so that it is made even when run is already
                // true.
                if (m_held.count(id)) run = FirstByte(id, now) || run;
                break;
            case Watch::Idle:
                m_clocks.Began(id, now);
                break;
            case Watch::Refused:
                if (id < m_refused.size()) Drain(m_refused[id]);
                break;
        }
    }
    // Erased only after the loop, since the watched positions point into this vector. FirstByte
    // may append to it meanwhile, which leaves earlier positions valid.
    m_refused.erase(std::remove_if(m_refused.begin(), m_refused.end(),
                                   [&](const Refused& refused) {
                                       // A descriptor of -1 was closed by Drain already; one still
                                       // open past its deadline is closed here.
                                       if (refused.fd >= 0 && now < refused.until) return false;
                                       if (refused.fd >= 0) ::close(refused.fd);
                                       return true;
                                   }),
                    m_refused.end());
    for (const Id id : m_clocks.Overdue(now)) {
        const std::optional<ConnectionClocks::Phase> phase = m_clocks.PhaseOf(id);
        std::string why;
        if (phase == ConnectionClocks::Phase::Receiving)
            why = "its request was not whole within " + Seconds(m_settings.requestTimeout) +
                  " of its first byte (request_timeout)";
        else if (phase == ConnectionClocks::Phase::Idle)
            why = "idle for " + Seconds(m_settings.idleTimeout) + " after its last answer";
        else
            why = "it sent nothing within " + Seconds(m_settings.idleTimeout);
        run = Close(id, why.c_str()) || run;
    }
    if (accept) {
        Accept(now);
        // Accept may have handed over a connection or shut down a served one to make room, and
        // neither result reaches this point, so the server is run in any case.
        run = true;
    }
    return run;
}

void HttpConnections::Accept(Clock::time_point now) {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        Held held;
        held.length = sizeof held.peer;
        held.fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&held.peer), &held.length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (held.fd < 0) {
            long suppressed = 0;
            // An empty queue, an interrupted call or a client that gave up before being accepted
            // is ordinary and is not logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED && m_log.Allow(now, suppressed))
                LOG_WARNING("HTTP: accepting a connection failed: %s", std::strerror(errno));
            return;
        }
        held.name = PeerText(held.peer);
        // Room is made before the newcomer has an id or a clock, so it can neither be counted nor
        // be picked to give way.
        if (!MakeRoom(held.name)) {
            long suppressed = 0;
            if (m_log.Allow(now, suppressed))
                LOG_WARNING(
                    "HTTP: refused %s: all %zu connections (max_clients) are being "
                    "answered or stream events",
                    held.name.c_str(), m_settings.maxClients);
            // Over TLS nothing can be said before the handshake: only closed.
            if (m_settings.tls) {
                ::close(held.fd);
            } else {
                // A refused connection sits in m_refused and takes no slot of maxClients;
                // kRefusedAtOnce bounds that list instead.
                Refuse(held.fd,
                       RawAnswer(503, "application/json",
                                 ErrorBody("too-many-clients",
                                           "all " + std::to_string(m_settings.maxClients) +
                                               " connections of this server (max_clients) are "
                                               "being answered or stream events; try again"),
                                 "Retry-After: 1\r\n"),
                       now);
            }
            continue;
        }
        // Ids start at 1, which leaves 0 free to mean "no connection" in m_handing and IdOf.
        const Id id = m_nextId++;
        m_clocks.Opened(id, now);
        m_held.emplace(id, std::move(held));
        // A client usually sends its request with the connection: no need to wait a turn.
        FirstByte(id, now);
    }
}

// Ends because Close forgets the clock at once, even for a served connection whose socket the
// server has yet to close. With maxClients 256 and 256 counted, one Close brings the count to 255
// and the loop stops. False when no connection can give way.
bool HttpConnections::MakeRoom(const std::string& newcomer) {
    while (m_clocks.Count() >= m_settings.maxClients) {
        const std::optional<Id> slowest = m_clocks.GiveWay();
        if (!slowest) return false;
        const std::string why =
            "the slowest connection gives way to " + newcomer + " (max_clients)";
        Close(*slowest, why.c_str());
    }
    return true;
}

bool HttpConnections::FirstByte(Id id, Clock::time_point now) {
    const auto found = m_held.find(id);
    if (found == m_held.end()) return false;
    unsigned char first = 0;
    // Only peeked: the byte stays in the socket for the TLS handshake or the HTTP parser that
    // reads it next.
    const ssize_t n = ::recv(found->second.fd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        Close(id, n == 0 ? "it closed without sending" : std::strerror(errno));
        return false;
    }
    // Taken out of m_held before the socket changes hands, so that Stop and Close cannot close a
    // descriptor that is no longer held here.
    Held held = std::move(found->second);
    m_held.erase(found);
    if (m_settings.tls && first != kTlsHandshake) {
        m_clocks.Forget(id);
        RefusePlain(std::move(held), now);
        return false;
    }
    m_clocks.Began(id, now);
    if (m_daemon == nullptr) {
        ::close(held.fd);
        m_clocks.Forget(id);
        return false;
    }
    // Started runs inside MHD_add_connection and learns from m_handing which id its connection
    // has, so the m_served entry must exist before that call.
    m_handing = id;
    Served served;
    served.fd = held.fd;
    served.name = held.name;
    m_served.emplace(id, std::move(served));
    // The server owns the socket from here, and closes it even when it refuses it.
    const MHD_Result added = mhd::MHD_add_connection(
        m_daemon, held.fd, reinterpret_cast<const sockaddr*>(&held.peer), held.length);
    m_handing = 0;
    // Looked up again, because the callbacks may have erased the entry during the call. A null
    // connection means Started did not run for it.
    const auto taken = m_served.find(id);
    if (added != MHD_YES || taken == m_served.end() || taken->second.connection == nullptr) {
        // Refused by the server (it closed the socket), or taken without a word: either way
        // the descriptor is no longer ours to touch.
        long suppressed = 0;
        if (added != MHD_YES && m_log.Allow(now, suppressed))
            LOG_WARNING("HTTP: the server could not take the connection of %s: %s",
                        held.name.c_str(), std::strerror(errno));
        if (taken != m_served.end()) m_served.erase(taken);
        m_clocks.Forget(id);
        // True when the server did accept it, so that it still gets its turn to run.
        return added == MHD_YES;
    }
    return true;
}

void HttpConnections::RefusePlain(Held held, Clock::time_point now) {
    // Read before Refuse, which may close the descriptor.
    const std::string address = HttpsAddressOf(held.fd);
    long suppressed = 0;
    if (m_log.Allow(now, suppressed))
        LOG_INFO("HTTP: %s spoke plain HTTP to the TLS listener: told to use %s", held.name.c_str(),
                 address.c_str());
    Refuse(held.fd,
           RawAnswer(400, "text/plain; charset=utf-8",
                     "This port speaks HTTPS only: use " + address + "\n"),
           now);
}

void HttpConnections::Refuse(int fd, const std::string& raw, Clock::time_point now) {
    // What the client sent is read first, and then until it closes, so that closing does not
    // reset the connection under the answer before the client read it.
    Refused refused{fd, now + kRefusedFor, 0};
    Drain(refused);
    // Drain closed it: the client is gone or has sent too much, so there is nobody to answer.
    if (refused.fd < 0) return;
    const ssize_t sent = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The limit is tested after sending: with 16 already draining, a further client is still sent
    // its answer but is closed at once. A partly sent answer is not continued either.
    if (sent != static_cast<ssize_t>(raw.size()) || m_refused.size() >= kRefusedAtOnce) {
        ::close(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    m_refused.push_back(refused);
}

// Returns with the descriptor open when nothing more is waiting; otherwise it closes it and sets
// -1, which Refuse and Ready test.
void HttpConnections::Drain(Refused& refused) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(refused.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) refused.drained += static_cast<std::size_t>(n);
        if (n <= 0 || refused.drained > kRefusedDrain) {
            ::close(refused.fd);
            refused.fd = -1;
            return;
        }
    }
}

// The result says whether the server must run: false for a held connection, closed right here, and
// true for a served one, which the server must still notice and close.
bool HttpConnections::Close(Id id, const char* why) {
    m_clocks.Forget(id);
    if (const auto held = m_held.find(id); held != m_held.end()) {
        LOG_DEBUG("HTTP: closing %s: %s", held->second.name.c_str(), why);
        ::close(held->second.fd);
        m_held.erase(held);
        return false;
    }
    const auto served = m_served.find(id);
    // A second call for the same connection does nothing while the server has yet to react.
    if (served == m_served.end() || served->second.closing) return false;
    LOG_DEBUG("HTTP: closing %s: %s", served->second.name.c_str(), why);
    // The socket stays the server's: shut down, it reads as closed, and the server closes it.
    ::shutdown(served->second.fd, SHUT_RDWR);
    // The entry stays until Closed removes it; the mark keeps Prepare from watching it and
    // Completed from starting its idle time.
    served->second.closing = true;
    return true;
}

HttpConnections::Id HttpConnections::IdOf(MHD_Connection* connection) const {
    const auto found = m_ids.find(connection);
    return found == m_ids.end() ? 0 : found->second;
}

void HttpConnections::Started(MHD_Connection* connection) {
    const auto served = m_served.find(m_handing);
    // Outside a handover m_handing is 0, which is no id, so nothing is recorded.
    if (served == m_served.end()) return;
    served->second.connection = connection;
    m_ids[connection] = m_handing;
}

void HttpConnections::Closed(MHD_Connection* connection) {
    const Id id = IdOf(connection);
    if (id == 0) return;
    m_ids.erase(connection);
    m_served.erase(id);
    m_clocks.Forget(id);
}

void HttpConnections::Began(MHD_Connection* connection) {
    if (const Id id = IdOf(connection)) m_clocks.Began(id, Clock::now());
}

void HttpConnections::Whole(MHD_Connection* connection) {
    if (const Id id = IdOf(connection)) m_clocks.Whole(id);
}

void HttpConnections::Completed(MHD_Connection* connection) {
    const Id id = IdOf(connection);
    if (id == 0) return;
    const auto served = m_served.find(id);
    // Close has already given up this connection's clock, so an answer that finishes now must not
    // start one.
    if (served == m_served.end() || served->second.closing) return;
    m_clocks.Completed(id, Clock::now());
}

bool HttpConnections::AnswerDirectly(MHD_Connection* connection, const std::string& raw) {
    // An unknown connection gives id 0, which m_served never holds.
    const auto served = m_served.find(IdOf(connection));
    if (served == m_served.end()) return false;
    if (m_settings.tls) {
        // Between two records the server read: one more of ours goes out beside them.
        const MHD_ConnectionInfo* info =
            mhd::MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        return info != nullptr && mhd::TlsSend(info->tls_session, raw);
    }
    const ssize_t sent =
        ::send(served->second.fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial send counts as failure, though some bytes are then already on their way.
    return sent == static_cast<ssize_t>(raw.size());
}

std::string HttpConnections::RawAnswer(int status, const std::string& type, const std::string& body,
                                       const std::string& headers) {
    char date[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc) != nullptr)
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    // Content-Length counts bytes, not characters. The extra headers go in as they are, so one
    // without its final "\r\n" would run into Content-Type.
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nDate: " + date +
           "\r\nConnection: close\r\n" + headers + "Content-Type: " + type +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
