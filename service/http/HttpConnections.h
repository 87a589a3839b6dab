#pragma once
// The HTTP face's door: its listening socket and its connections' clocks. Connections are
// accepted here, not by the server library: a connection stays here until its first byte, so
// a client that sends nothing costs the server nothing and its clock is ours; plain HTTP to a
// TLS listener is told to use https:// before the TLS layer sees it; a full house closes the
// slowest connection rather than the newcomer. From its first byte a connection belongs to
// libmicrohttpd, and its clock stays here (ConnectionClocks): a connection whose time is up is
// shut down beneath the server, which then sees it closed and closes it.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/Log.h"
#include "service/http/ConnectionClocks.h"
#include "service/net/Endpoints.h"

struct MHD_Daemon;
struct MHD_Connection;

struct HttpConnectionSettings {
    Endpoint listen;
    bool tls = false;
    std::size_t maxClients = 256;
    std::chrono::milliseconds requestTimeout{10000};  // from a request's first byte to whole
    std::chrono::milliseconds idleTimeout{5000};      // silent, or between requests
};

class HttpConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit HttpConnections(HttpConnectionSettings settings);
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Binds the listener; false with the reason.
    bool Listen(std::string& error);
    // The server that takes each connection at its first byte.
    void Serve(MHD_Daemon* daemon) { m_daemon = daemon; }
    // Closes the listener and what is still held here (the server closes its own).
    void Stop();

    // The poll loop: descriptors to watch and the next deadline; then, after the wait, the
    // same descriptors with their revents. Ready is true when the server must run (it was
    // given a connection, or one of its connections was shut down).
    void Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake);
    bool Ready(Clock::time_point now, const pollfd* fds, std::size_t count);

    // From the server's callbacks.
    void Started(MHD_Connection* connection);
    void Closed(MHD_Connection* connection);
    // A request's head is in (its first call), it is whole (its last call, or answered before
    // its body), its answer went out.
    void Began(MHD_Connection* connection);
    void Whole(MHD_Connection* connection);
    void Completed(MHD_Connection* connection);
    // Sends a short answer straight on a connection, ahead of closing it, where the server can
    // no longer queue one (a body found too large while it arrives); over TLS as a record of
    // the connection's session. False when the socket does not take it at once.
    bool AnswerDirectly(MHD_Connection* connection, const std::string& raw);

    // Connections that take a slot of max_clients: held here or served.
    std::size_t Count() const { return m_clocks.Count(); }

    // "HTTP/1.1 400 Bad Request\r\n...": an answer on the wire, closing the connection;
    // `headers`: more of them, each ending in "\r\n".
    static std::string RawAnswer(int status, const std::string& type, const std::string& body,
                                 const std::string& headers = "");

private:
    using Id = ConnectionClocks::Id;
    // A connection that has not sent a byte yet.
    struct Held {
        int fd = -1;
        sockaddr_storage peer{};
        socklen_t length = 0;
        std::string name;
    };
    struct Served {
        MHD_Connection* connection = nullptr;
        int fd = -1;
        std::string name;
        bool closing = false;  // shut down: the server has yet to see it
    };
    // Plain HTTP on a TLS listener: answered, then drained until the client closes.
    struct Refused {
        int fd = -1;
        Clock::time_point until{};
        std::size_t drained = 0;
    };
    enum class Watch { Listener, Held, Idle, Refused };

    void Accept(Clock::time_point now);
    bool MakeRoom(const std::string& newcomer);
    // The held connection's first byte is in (or it closed): on to the server, or refused.
    bool FirstByte(Id id, Clock::time_point now);
    void RefusePlain(Held held, Clock::time_point now);
    // Answers a connection that is not let in, and drains it until the client closes.
    void Refuse(int fd, const std::string& raw, Clock::time_point now);
    void Drain(Refused& refused);
    bool Close(Id id, const char* why);
    Id IdOf(MHD_Connection* connection) const;

    HttpConnectionSettings m_settings;
    MHD_Daemon* m_daemon = nullptr;
    int m_listener = -1;
    ConnectionClocks m_clocks;
    Id m_nextId = 1;
    Id m_handing = 0;  // the connection being given to the server, for its Started
    std::map<Id, Held> m_held;
    std::map<Id, Served> m_served;
    std::unordered_map<MHD_Connection*, Id> m_ids;
    std::vector<Refused> m_refused;
    std::vector<std::pair<Watch, Id>> m_watched;  // what Prepare's descriptors stand for
    LogLimiter m_log{20, std::chrono::minutes(1)};
};
