#pragma once
// The HTTP face of the bus service: the page at "/", a JSON API, Server-Sent Events and
// Prometheus metrics (routes in HttpApi.h). libmicrohttpd runs inside the core's poll loop:
// its epoll descriptor is one of the loop's, so there is no thread per client and nothing is
// handed between threads. A request for a command is suspended until the board confirmed it
// (or it failed); an event stream is suspended while it has nothing to send.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/Log.h"
#include "service/core/BusCore.h"
#include "service/http/HttpApi.h"
#include "service/http/HttpAuth.h"
#include "service/http/HttpConnections.h"
#include "service/net/Endpoints.h"

struct crypt_data;
struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

struct HttpSettings {
    Endpoint listen;
    bool readOnly = false;
    std::vector<HttpUser> users;  // empty: no credentials asked (a loopback listener only)
    HostNames hostNames;          // the names served besides the listener's own address
    std::string certPem;          // with keyPem: TLS
    std::string keyPem;
    std::string bus;
    std::string namesFile;
    std::size_t maxClients = 256;
    std::size_t eventBuffer = 64 * 1024;  // unsent events per stream before it is dropped
    int staleAfter = 3;                   // poll intervals before a read polls the board first
    std::chrono::seconds keepAlive{15};
    // A request must be whole within this of its first byte; a connection that sends nothing,
    // or nothing more after an answer, is closed after half of it.
    std::chrono::seconds requestTimeout{10};
};

class HttpFace final : public CoreFace {
public:
    HttpFace(HttpSettings settings, BusCore& core);
    ~HttpFace() override;
    HttpFace(const HttpFace&) = delete;
    HttpFace& operator=(const HttpFace&) = delete;

    // Binds the listener and starts the server; false with the reason.
    bool Start(std::string& error);
    // "http://127.0.0.1:8080/", as it listens.
    std::string Url() const;
    // The same as a program on this machine reaches it: a listener on every address is
    // reached on loopback.
    std::string LocalUrl() const;
    // The channel name file changed: the next request reads it again.
    void NamesChanged() { m_captions.clear(); }

    // The clients of the other faces, for /metrics.
    void SetClientCounts(std::function<std::map<std::string, std::size_t>()> counts) {
        m_otherClients = std::move(counts);
    }
    std::size_t Clients() const { return m_door.Count(); }
    std::size_t Streams() const { return m_streams.size(); }

    const char* FaceName() const override { return "http"; }
    void Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) override;
    void Ready(Clock::time_point now, const pollfd* fds, std::size_t count) override;
    void Goodbye() override;
    void BoardReported(std::uint8_t address, RelayBitmap bitmap, bool changed) override;
    void AvailabilityChanged(std::uint8_t address, bool available) override;
    void LineChanged(bool up) override;

    // libmicrohttpd's callbacks land here.
    struct Request;
    struct Stream;
    int Access(MHD_Connection* connection, const char* url, const char* method,
               const char* uploadData, std::size_t* uploadSize, void** context);
    void Completed(void** context);
    void ConnectionEvent(MHD_Connection* connection, bool started);
    void RequestEnded(MHD_Connection* connection, bool answered);
    long ReadStream(Stream& stream, char* buffer, std::size_t max);
    void StreamGone(Stream* stream);

private:
    struct Answer {
        int status = 200;
        std::string body;
        const char* type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    void Run();
    int Send(MHD_Connection* connection, const Answer& answer);
    int Handle(Request& request);
    std::optional<Answer> Gate(Request& request);
    Answer Boards();
    std::optional<Answer> ReadValue(Request& request);
    std::optional<Answer> Command(Request& request);
    int OpenStream(Request& request);
    void Submit(Request& request, const BusCommand& command, bool valueAnswer);
    void Resume(Request& request, Answer answer);
    // The client of a waiting request closed: its command is withdrawn, its connection ended.
    void ClientLeft(Request& request);
    Answer Failure(const CommandResult& result) const;
    Answer Refused(const CoreSubmission& submission) const;
    std::string MetricsText() const;
    std::vector<BoardShown> ShownBoards();
    const std::vector<std::string>& Captions(std::uint8_t address);

    bool Stale(std::uint8_t address) const;
    void Broadcast(const char* event, const std::string& data);
    void Push(Stream& stream, const std::string& text);
    std::string CredentialsDigest(const std::string& header);
    void Failed(const std::string& host);

    HttpSettings m_settings;
    BusCore& m_core;
    MHD_Daemon* m_daemon = nullptr;
    HttpConnections m_door;       // the listener, and each connection's clock
    std::size_t m_doorCount = 0;  // the descriptors of the door among those Prepare gave
    int m_epollFd = -1;
    Clock::time_point m_now{};
    Clock::time_point m_serverDue = Clock::time_point::max();  // the server's own timeouts
    bool m_resumed = false;  // a connection was resumed since the server last ran
    std::function<std::map<std::string, std::size_t>()> m_otherClients;

    std::uint64_t m_nextRequest = 1;
    std::map<std::uint64_t, Request*> m_requests;  // owned by their connection's context
    // The requests whose sockets Prepare watches for a close, after the server's descriptor.
    std::vector<std::uint64_t> m_closeWatch;
    std::map<Stream*, std::unique_ptr<Stream>> m_streams;
    std::uint64_t m_eventId = 0;
    Clock::time_point m_keepAliveAt{};

    // Captions by board, read again when the name file changed.
    std::map<std::uint8_t, std::vector<std::string>> m_captions;
    Clock::time_point m_captionsCheckedAt{};
    std::chrono::system_clock::time_point m_namesChangedAt{};

    // Credentials that passed, by a digest of their header, so the slow hash runs once per
    // client.
    std::map<std::string, Clock::time_point> m_goodCredentials;
    std::unique_ptr<crypt_data> m_crypt;
    std::string m_cacheSalt;
    // Wrong credentials by client address: past a bound in a window, the client (or, while the
    // table is full, every client) is refused without a hash for a while.
    GuessLimit m_guesses;
    LogLimiter m_authLog{20, std::chrono::minutes(1)};
    std::map<std::string, Clock::time_point> m_authLogged;  // by client address
    LogLimiter m_refusedLog{20, std::chrono::minutes(1)};
};
