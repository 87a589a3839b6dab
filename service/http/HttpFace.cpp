/*
 * Serves the state and control of a bus's relay boards over HTTP, running libmicrohttpd inside the
 * caller's own poll loop. Prepare adds the descriptors to wait on and Ready reads the same entries
 * back in the same order. A request is gated on its headers and its body gathered; Handle then
 * answers at once or submits a bus command and suspends the connection, and the command's callback
 * stores the answer and resumes it for Access to send. Event streams sleep in the same way while
 * their buffer is empty. Until Start has succeeded the loop methods do nothing, and Goodbye ends
 * whatever still waits before the daemon stops.
 */
#include "service/http/HttpFace.h"

#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "link/BusVocabulary.h"
#include "names/ChannelNames.h"
#include "service/http/HttpFraming.h"
#include "service/http/HttpMetrics.h"
#include "service/http/Microhttpd.h"
#include "service/http/WebPage.h"

// What a connection's context holds: one request, from its first header to its answer.
struct HttpFace::Request {
    // Key in m_requests. A command's callback keeps this number and not a pointer, so an outcome
    // that comes late finds no entry instead of freed memory.
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    std::string method;
    // Matched at the first call of Access, but a bad route is told only in Gate, after the
    // credentials.
    RouteMatch route;
    std::string peer;  // "127.0.0.1:50122"
    std::string body;
    // Set from the announced Content-Length before a byte of the body is read; Gate turns it into
    // the 413.
    bool tooLarge = false;
    // Set at the very end of Gate, so it stands for every check passed.
    bool gated = false;
    // True from MHD_suspend_connection until the one resume that belongs to it. Code that resumes
    // tests and clears it first, so a connection is not resumed twice.
    bool suspended = false;
    bool valueAnswer = false;  // answer "0"/"1" rather than the state as JSON
    // Which relay's bit becomes the "0" or "1" when valueAnswer is set.
    int channel = 0;
    std::optional<Answer> answer;  // ready once the bus gave its outcome
    std::uint64_t command = 0;     // the core's id for its command, once submitted
    bool withdrawn = false;        // the client closed while it waited: nothing to answer
};

// One client of /api/events.
struct HttpFace::Stream {
    MHD_Connection* connection = nullptr;
    std::string out;  // events not yet taken by the connection
    // Set by ReadStream when it finds nothing to send, cleared by Push or Goodbye when they wake
    // the connection.
    bool suspended = false;
    // Never goes back to false: Push adds nothing more, and the next ReadStream ends the response
    // with an error.
    bool dropped = false;
    std::string peer;
};

namespace {

// Bounds both the announced length and the bytes really gathered: 4096 pass, 4097 get a 413.
constexpr std::size_t kLongestBody = 4096;
constexpr std::size_t kGoodCredentialsKept = 64;
// Counted from the full check and not extended by use, so even a busy client is checked in full
// again after five minutes.
constexpr auto kGoodCredentialsFor = std::chrono::minutes(5);
constexpr auto kAuthLogEvery = std::chrono::minutes(10);
constexpr auto kCaptionsCheckEvery = std::chrono::seconds(1);
// The longest that Goodbye keeps running the server so that the last answers can leave.
constexpr auto kGoodbyeFlush = std::chrono::milliseconds(300);

// Access and Send return plain ints; a zero becomes MHD_NO, on which the server closes the
// connection.
MHD_Result Result(int value) { return value != 0 ? MHD_YES : MHD_NO; }

std::string TooLargeBody() {
    return ErrorBody("too-large",
                     "a request body may hold at most " + std::to_string(kLongestBody) + " bytes");
}

enum MHD_Result AccessThunk(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char* /*version*/, const char* uploadData,
                            std::size_t* uploadSize, void** context) {
    return Result(static_cast<HttpFace*>(cls)->Access(connection, url, method, uploadData,
                                                      uploadSize, context));
}

void CompletedThunk(void* cls, MHD_Connection* connection, void** context,
                    enum MHD_RequestTerminationCode why) {
    static_cast<HttpFace*>(cls)->Completed(context);
    // Completed has freed the request by now, so only the connection is passed on. Any code but
    // COMPLETED_OK counts as unanswered, and RequestEnded then tells the door nothing.
    static_cast<HttpFace*>(cls)->RequestEnded(connection,
                                              why == MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

void ConnectionThunk(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                     enum MHD_ConnectionNotificationCode code) {
    const bool started = code == MHD_CONNECTION_NOTIFY_STARTED;
    if (started) {
        // An event or an answer goes out at once, not held back until the client acknowledged
        // the headers before it (Nagle's algorithm against a delayed acknowledgement: 40 ms).
        const MHD_ConnectionInfo* info =
            mhd::MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const int one = 1;
        if (info != nullptr)
            ::setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static_cast<HttpFace*>(cls)->ConnectionEvent(connection, started);
}

// Paths are matched as sent: nothing is decoded, so no encoding can smuggle a segment past
// the router.
std::size_t KeepAsSent(void* /*cls*/, MHD_Connection* /*connection*/, char* text) {
    // The server takes the returned length as that of the decoded text; an unchanged one leaves
    // "%2F" as three characters.
    return std::strlen(text);
}

void LogThunk(void* /*cls*/, const char* format, va_list args) {
    char line[512];
    // Longer messages are cut to 511 characters; vsnprintf ends the text with a zero in either
    // case.
    std::vsnprintf(line, sizeof line, format, args);
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
    LOG_DEBUG("http: %s", line);
}

// Belongs to the stream's response once that is created: OpenStream allocates it, and
// StreamFreeThunk frees it when the server lets go of the response.
struct StreamReaderContext {
    HttpFace* face;
    HttpFace::Stream* stream;
};

// The position can be ignored because ReadStream removes what it hands out, so the front of the
// buffer is always the next byte to send.
ssize_t StreamThunk(void* cls, std::uint64_t /*position*/, char* buffer, std::size_t max) {
    auto* context = static_cast<StreamReaderContext*>(cls);
    return context->face->ReadStream(*context->stream, buffer, max);
}

void StreamFreeThunk(void* cls) {
    auto* context = static_cast<StreamReaderContext*>(cls);
    // Destroys the Stream, so the context, which holds the pointer to it, is deleted only
    // afterwards.
    context->face->StreamGone(context->stream);
    delete context;
}

// A missing header and an empty one look the same to the callers.
std::string Header(MHD_Connection* connection, const char* name) {
    const char* value = mhd::MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The client's address; AF_UNSPEC when the server cannot tell.
sockaddr_storage PeerAddress(MHD_Connection* connection) {
    // Zeroed, so the early return below hands back a family of AF_UNSPEC.
    sockaddr_storage address{};
    const MHD_ConnectionInfo* info =
        mhd::MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return address;
    // Only the bytes of the actual family are copied: the server need not hold a whole
    // sockaddr_storage behind this pointer.
    const std::size_t size =
        info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&address, info->client_addr, size);
    return address;
}

std::string PeerOf(MHD_Connection* connection) {
    const sockaddr_storage address = PeerAddress(connection);
    return address.ss_family == AF_UNSPEC ? "unknown" : PeerText(address);
}

// The address the connection came in on: a listener on every address is reached on one.
sockaddr_storage LocalAddress(MHD_Connection* connection) {
    sockaddr_storage address{};
    const MHD_ConnectionInfo* info =
        mhd::MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    socklen_t length = sizeof address;
    if (info == nullptr ||
        ::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        address.ss_family = AF_UNSPEC;
    return address;
}

// The socket of a connection, or -1.
int SocketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        mhd::MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// Whether the client has closed its end (or the connection broke): a suspended connection is
// not read by the server, so it would not notice.
bool ClientClosed(int fd) {
    // A connection whose socket is unknown counts as open, so its command is not withdrawn on a
    // guess.
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    // A timeout of zero keeps the bus's loop from blocking here. POLLHUP and POLLERR are reported
    // without being asked for, so only POLLRDHUP is named in the request.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The address without its port, for what is kept per client.
std::string HostOf(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The request's headers as sent, for the framing check.
MHD_Result CollectHeader(void* cls, enum MHD_ValueKind /*kind*/, const char* key,
                         const char* value) {
    // Repeated headers are kept one by one, which a lookup by name would not show.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
        key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

HttpConnectionSettings ConnectionSettings(const HttpSettings& settings) {
    HttpConnectionSettings door;
    door.listen = settings.listen;
    door.tls = !settings.certPem.empty();
    door.maxClients = settings.maxClients;
    door.requestTimeout = settings.requestTimeout;
    // Turned into milliseconds before it is halved, so an odd number of seconds loses nothing: 5 s
    // gives 2500 ms, not 2 s.
    door.idleTimeout = std::chrono::milliseconds(settings.requestTimeout) / 2;
    return door;
}

std::string AddressList(const std::vector<std::uint8_t>& addresses) {
    std::string list;
    for (const std::uint8_t address : addresses)
        list += (list.empty() ? "" : ", ") + std::to_string(address);
    return list;
}

}  // namespace

// The door is built from m_settings and not from the parameter, which has been moved from;
// m_settings must therefore stay declared before m_door.
HttpFace::HttpFace(HttpSettings settings, BusCore& core)
    : m_settings(std::move(settings)), m_core(core), m_door(ConnectionSettings(m_settings)) {}

// An empty result means that no digest could be made. Gate never counts it as a match and never
// keeps it, so the credentials are checked in full.
std::string HttpFace::CredentialsDigest(const std::string& header) {
    // Passed credentials are kept as a salted, iterated hash, never as they came: a fast
    // method (SHA-256, 1000 rounds) with a salt of this process's own.
    if (!m_crypt) {
        // crypt_data is large, so one lives on the heap and is used again for each call; its
        // presence also marks that the salt has been set up.
        m_crypt = std::make_unique<crypt_data>();
        static constexpr char kAlphabet[] =
            "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        unsigned char random[16] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
        m_cacheSalt = "$5$rounds=1000$";
        // The alphabet has 64 characters and 256 is a multiple of 64, so each character is equally
        // likely. Sixteen of them are the most that this method uses of a salt.
        for (const unsigned char byte : random) m_cacheSalt += kAlphabet[byte % 64];
        m_cacheSalt += "$";
    }
    // crypt_r needs its state cleared before first use, and this also wipes what the previous
    // header left in it.
    std::memset(m_crypt.get(), 0, sizeof(crypt_data));
    const char* hashed = ::crypt_r(header.c_str(), m_cacheSalt.c_str(), m_crypt.get());
    // A failure shows as null or as a text that starts with '*'; a real hash starts with the '$'
    // of its method.
    return hashed != nullptr && hashed[0] == '$' ? hashed : std::string();
}

// Harmless after an explicit Goodbye, which leaves m_daemon null and so makes this second call
// return at once.
HttpFace::~HttpFace() { Goodbye(); }

std::string HttpFace::Url() const {
    return std::string(m_settings.certPem.empty() ? "http" : "https") + "://" +
           m_settings.listen.Text() + "/";
}

std::string HttpFace::LocalUrl() const {
    const Endpoint& where = m_settings.listen;
    std::string host = where.host;
    // A wildcard is an address to listen on, not one to connect to, so loopback of the same family
    // takes its place. This comes before the brackets: "::" becomes "::1" and then "[::1]".
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(m_settings.certPem.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(where.port) + "/";
}

// Goes in steps: library, listening door, daemon, its epoll descriptor, and last the door's link
// to the daemon. A failure undoes the steps before it and leaves m_daemon null, on which Prepare,
// Ready, Run and Goodbye do nothing.
bool HttpFace::Start(std::string& error) {
    if (!mhd::Load(error)) return false;
    const Endpoint& where = m_settings.listen;
    if (!m_door.Listen(error)) return false;
    // Connections come through the door (HttpConnections), each at its first byte.
    unsigned flags =
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
    if (!m_settings.certPem.empty()) flags |= MHD_USE_TLS;
    // With 100 clients allowed, the server's own limit comes to 164. The 32 KiB of memory per
    // connection also bounds how large a request's headers may grow.
    std::vector<MHD_OptionItem> options = {
        // First, so that the server says nothing past it.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogThunk), nullptr},
        // The door keeps max_clients; the server's own bound leaves room for the connections
        // the door has shut down that the server has not closed yet.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(m_settings.maxClients + 64), nullptr},
        // Its own timeout starts again with every byte: what bounds an answer that the client
        // does not read. A request's and an idle connection's are the door's.
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(m_settings.requestTimeout.count()),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&CompletedThunk), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionThunk), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&KeepAsSent), nullptr},
    };
    if (!m_settings.certPem.empty()) {
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_settings.certPem.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_settings.keyPem.c_str())});
    }
    // Closes the array, so it has to be added after the TLS entries: the server reads nothing
    // behind it.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // Port 0 has no effect, as the server opens no listening socket of its own. The MHD_OPTION_END
    // in this call closes the argument list, not the array.
    m_daemon = mhd::MHD_start_daemon(flags, 0, nullptr, nullptr, &AccessThunk, this,
                                     MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (m_daemon == nullptr) {
        error = "cannot start the HTTP server on " + where.Text() +
                (m_settings.certPem.empty()
                     ? std::string()
                     : ": check that [http] cert_file and key_file are a PEM certificate and "
                       "its unencrypted private key");
        m_door.Stop();
        return false;
    }
    // In epoll mode this single descriptor becomes readable for activity on any of the server's
    // connections, so the caller need not poll them one by one.
    const MHD_DaemonInfo* info = mhd::MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_epollFd = info != nullptr ? info->epoll_fd : -1;
    // Without it the caller's loop would never learn that the server has work, so the start counts
    // as failed.
    if (m_epollFd < 0) {
        error = "the HTTP server gave no descriptor to wait on";
        mhd::MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        m_door.Stop();
        return false;
    }
    // Last, so that the door is given the daemon only once nothing in the start can fail any more.
    m_door.Serve(m_daemon);
    LOG_INFO("web page and HTTP API at %s%s%s", Url().c_str(),
             m_settings.users.empty() ? "" : " (with credentials)",
             m_settings.readOnly ? " (read-only)" : "");
    return true;
}

// Adds the epoll descriptor, then the door's entries, then the waiting clients' sockets. Ready
// splits the array by this order, so neither side may change alone.
void HttpFace::Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) {
    // One time for the whole turn of the loop: Gate, Stale, Captions and the log limits read m_now
    // instead of asking the clock.
    m_now = now;
    if (m_daemon == nullptr) return;
    if (now >= m_keepAliveAt) {
        // The first call finds the default time and only sets the schedule.
        if (m_keepAliveAt != Clock::time_point{}) {
            // A line that starts with a colon is a comment in an event stream: bytes flow, but the
            // page sees no event. Push may resume connections here, so this has to come before the
            // runs below.
            for (auto& entry : m_streams) Push(*entry.second, ": keep-alive\n\n");
        }
        m_keepAliveAt = now + m_settings.keepAlive;
    }
    // The server is told of a resumed connection by a run of its own: its descriptor does not
    // wake for it.
    for (int round = 0; m_resumed && round < 4; ++round) {
        // Cleared before the run because the run itself may resume a connection and set it again.
        // After four rounds the rest waits for the next Prepare, so the bus's loop is not held up.
        m_resumed = false;
        Run();
    }
    fds.push_back({m_epollFd, POLLIN, 0});
    const std::size_t doorFrom = fds.size();
    m_door.Prepare(now, fds, wake);
    // Remembered because the door adds a varying number of entries, and Ready must know where the
    // clients' sockets begin.
    m_doorCount = fds.size() - doorFrom;
    // The clients whose commands wait: one that closes withdraws its command.
    m_closeWatch.clear();
    for (const auto& [id, request] : m_requests) {
        // A command id of 0 means that the outcome is in or nothing was submitted, so there is
        // nothing to withdraw.
        if (!request->suspended || request->command == 0) continue;
        const int fd = SocketOf(request->connection);
        if (fd < 0) continue;
        fds.push_back({fd, POLLRDHUP, 0});
        // Runs in step with the entries just added to fds: a request skipped above is in neither.
        // Ids are kept because a request may be gone by the time Ready looks.
        m_closeWatch.push_back(id);
    }
    wake = std::min(wake, m_keepAliveAt);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // Stays at the far end when the server has no timeout pending, so Ready then runs it only for
    // events.
    m_serverDue = Clock::time_point::max();
    if (mhd::MHD_get_timeout(m_daemon, &timeout) == MHD_YES) {
        m_serverDue = now + std::chrono::milliseconds(timeout);
        wake = std::min(wake, m_serverDue);
    }
}

// Expects fds to begin at the first entry that Prepare added and count to cover just its entries.
void HttpFace::Ready(Clock::time_point now, const pollfd* fds, std::size_t count) {
    m_now = now;
    if (m_daemon == nullptr || count == 0) return;
    // The door first: a byte it sees starts a request's clock before the server reads it.
    const std::size_t door = std::min(m_doorCount, count - 1);
    // With one epoll entry, two of the door and one waiting client, count is 4: the door gets
    // indexes 1 and 2, and the client's socket is at 3.
    const bool handed = m_door.Ready(now, fds + 1, door);
    const pollfd* watched = fds + 1 + door;
    const std::size_t watchedCount = count - 1 - door;
    for (std::size_t i = 0; i < m_closeWatch.size() && i < watchedCount; ++i) {
        if ((watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        const auto found = m_requests.find(m_closeWatch[i]);
        if (found != m_requests.end()) ClientLeft(*found->second);
    }
    m_closeWatch.clear();
    // A connection resumed by ClientLeft does not count here; m_resumed makes the next Prepare run
    // the server for it before the loop waits again.
    if (fds[0].revents != 0 || now >= m_serverDue || handed) Run();
}

void HttpFace::ClientLeft(Request& request) {
    if (request.withdrawn) return;
    // Set before the core is told: should an outcome come from within that call, the callback sees
    // the flag and leaves the request alone. Completed reads it too, so that it does not withdraw
    // a second time.
    request.withdrawn = true;
    // Not on the line yet: never sent. Already out: it ends as usual, unanswered.
    m_core.Withdraw(request.command);
    // Woken so that the server ends the connection (the access handler refuses to go on).
    if (request.suspended) {
        request.suspended = false;
        mhd::MHD_resume_connection(request.connection);
        m_resumed = true;
    }
}

void HttpFace::Run() {
    if (m_daemon != nullptr) mhd::MHD_run(m_daemon);
}

void HttpFace::Goodbye() {
    if (m_daemon == nullptr) return;
    // Every suspended request and stream ends, so the server may stop.
    for (auto& [id, request] : m_requests) {
        // A request that already has its answer has been resumed and only needs the runs below.
        if (request->suspended && !request->answer) {
            Answer answer;
            answer.status = 503;
            answer.body = ErrorBody(ResultCode::kStopping, "the service stops");
            // Its command id stays set, so Completed withdraws the command once this 503 has been
            // sent.
            Resume(*request, answer);
        }
    }
    for (auto& entry : m_streams) {
        Stream& stream = *entry.second;
        // Marked before it is woken, so that ReadStream ends the response instead of putting the
        // connection back to sleep.
        stream.dropped = true;
        if (stream.suspended) {
            stream.suspended = false;
            mhd::MHD_resume_connection(stream.connection);
        }
    }
    const Clock::time_point until = Clock::now() + kGoodbyeFlush;
    while (Clock::now() < until) {
        mhd::MHD_run(m_daemon);
        // Streams leave m_streams through StreamGone as the server ends their responses, so an
        // empty map with no request suspended means that the wait can stop early.
        const bool waiting = std::any_of(m_requests.begin(), m_requests.end(),
                                         [](const auto& e) { return e.second->suspended; });
        if (!waiting && m_streams.empty()) break;
        // Waits 10 ms at most, so the deadline is looked at often even when the clients stay
        // silent.
        pollfd fd{m_epollFd, POLLIN, 0};
        ::poll(&fd, 1, 10);
    }
    // Closing the remaining connections calls Completed and ConnectionEvent, which use m_requests
    // and the door. The door therefore stops only after this.
    mhd::MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_epollFd = -1;
    m_door.Stop();
}

int HttpFace::Send(MHD_Connection* connection, const Answer& answer) {
    // Copied because the answer is often a local of the caller, gone before the server has sent
    // the body.
    MHD_Response* response = mhd::MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return 0;
    mhd::MHD_add_response_header(response, "Content-Type", answer.type);
    // A stored answer would show relay states that no longer hold.
    mhd::MHD_add_response_header(response, "Cache-Control", "no-store");
    mhd::MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers)
        mhd::MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued =
        mhd::MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up this function's reference only; a queued response is held by the server until it
    // has been sent.
    mhd::MHD_destroy_response(response);
    return queued == MHD_YES ? 1 : 0;
}

// The server calls this several times per request: with the headers alone, with each piece of the
// body, with an upload size of zero at the end, and again after a resume. The context tells the
// first call from the others.
int HttpFace::Access(MHD_Connection* connection, const char* url, const char* method,
                     const char* uploadData, std::size_t* uploadSize, void** context) {
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) {
        auto owned = std::make_unique<Request>();
        owned->id = m_nextRequest++;
        owned->connection = connection;
        owned->method = method;
        std::string path = url;
        // The query is cut off before matching; without a '?' the find gives npos and the path
        // stays whole.
        path = path.substr(0, path.find('?'));
        owned->route = MatchRoute(owned->method, path);
        owned->peer = PeerOf(connection);
        const std::string length = Header(connection, "Content-Length");
        // Ten characters or more are too large by their length alone, so strtoul sees at most
        // 999999999 and cannot overflow.
        if (!length.empty() &&
            (length.size() > 9 || std::strtoul(length.c_str(), nullptr, 10) > kLongestBody))
            owned->tooLarge = true;
        // From here the server's context owns the request and Completed deletes it; m_requests
        // holds a plain pointer that has to go before the request does.
        request = owned.release();
        *context = request;
        m_requests[request->id] = request;
        m_door.Began(connection);
        // A body that a proxy in front could end elsewhere is not read at all.
        std::vector<std::pair<std::string, std::string>> headers;
        mhd::MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
        if (const std::optional<std::string> fault = FramingFault(headers)) {
            m_door.Whole(connection);
            Answer answer;
            answer.status = 400;
            answer.body = ErrorBody(ResultCode::kBadRequest, *fault);
            // After doubtful framing nobody can tell where a next request would begin, so the
            // connection is not used again.
            answer.headers.push_back({"Connection", "close"});
            return Send(connection, answer);
        }
        // The headers are all there: what can be refused now is refused before the body.
        if (std::optional<Answer> refused = Gate(*request)) {
            m_door.Whole(connection);  // the server discards the body and closes
            return Send(connection, *refused);
        }
        // No answer queued and a result of 1: the server goes on to read the body and calls again.
        return 1;
    }
    if (*uploadSize != 0) {
        // Content-Length was checked at the first call, but a chunked body announces none, so the
        // running sum counts: 4000 bytes gathered and 97 more make 4097 and are refused.
        if (request->body.size() + *uploadSize > kLongestBody) {
            // A chunked body past the bound: answered and closed now, the rest never read. The
            // server takes no answer while a body arrives, so it goes straight on the
            // connection.
            const bool told = m_door.AnswerDirectly(
                connection, HttpConnections::RawAnswer(413, "application/json", TooLargeBody()));
            LOG_DEBUG("HTTP: closing %s: its chunked body passed %zu bytes%s",
                      request->peer.c_str(), kLongestBody, told ? " (answered 413)" : "");
            return 0;
        }
        // The whole piece is taken. The zero written next tells the server so; otherwise it would
        // offer the same bytes again.
        request->body.append(uploadData, *uploadSize);
        *uploadSize = 0;
        return 1;
    }
    // Reached again when a suspended request is resumed, so the door may hear this more than once
    // for the same request.
    m_door.Whole(connection);
    // Left by the command's callback or by Goodbye before the connection was resumed.
    if (request->answer) {
        const Answer answer = std::move(*request->answer);
        request->answer.reset();
        return Send(connection, answer);
    }
    if (request->suspended) return 1;  // not ours to wake yet
    if (request->withdrawn) return 0;  // its client has gone: the connection ends
    return Handle(*request);
}

void HttpFace::Completed(void** context) {
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return;
    // Out of the map before anything else, so an outcome that comes from now on, even from within
    // Withdraw, finds no request and is ignored.
    m_requests.erase(request->id);
    // Ended before its answer (the client closed, the server let it go): a command of it that
    // has not gone on the line is not sent.
    if (request->command != 0 && !request->answer && !request->withdrawn)
        m_core.Withdraw(request->command);
    delete request;
    *context = nullptr;
}

void HttpFace::ConnectionEvent(MHD_Connection* connection, bool started) {
    if (started) {
        m_door.Started(connection);
    } else {
        m_door.Closed(connection);
    }
}

void HttpFace::RequestEnded(MHD_Connection* connection, bool answered) {
    // A connection kept open after its answer idles until its next request.
    if (answered) m_door.Completed(connection);
}

void HttpFace::Failed(const std::string& host) {
    const GuessLimit::Limits& limit = m_guesses.Limit();
    const auto seconds = [](std::chrono::seconds s) { return static_cast<long long>(s.count()); };
    // A failure that only counts is silent here; Gate logs it at its own slower pace.
    switch (m_guesses.Failed(host, m_now)) {
        case GuessLimit::Counted::Counted:
            break;
        case GuessLimit::Counted::AddressLocked:
            LOG_WARNING(
                "HTTP client %s gave wrong credentials %d times within %lld s: refused for %lld s",
                host.c_str(), limit.failures, seconds(limit.window), seconds(limit.lockFor));
            break;
        case GuessLimit::Counted::AllLocked:
            LOG_WARNING(
                "HTTP clients of more than %zu addresses gave wrong credentials, the last %d "
                "within %lld s: every client without credentials that passed before is refused "
                "for %lld s",
                limit.addresses, limit.failures, seconds(limit.window), seconds(limit.lockFor));
            break;
    }
}

// Returns the refusal, or nothing when the request may go on. It runs before the body arrives, so
// it may look only at headers and route. Credentials come before route, size and board, so a
// client that has not signed in learns nothing about those.
std::optional<HttpFace::Answer> HttpFace::Gate(Request& request) {
    Answer answer;
    // Before anything else: a request sent to a name that is not this server's is no request
    // of a page of this server (DNS rebinding), whatever it carries.
    const HostVerdict sentTo = CheckHost(
        Header(request.connection, "Host"), Header(request.connection, "X-Forwarded-Host"),
        LocalAddress(request.connection), PeerAddress(request.connection), m_settings.hostNames);
    if (!sentTo.allowed) {
        long held = 0;
        if (m_refusedLog.Allow(m_now, held))
            LOG_WARNING("HTTP request of %s refused: %s", request.peer.c_str(), sentTo.why.c_str());
        answer.status = 421;
        answer.body = ErrorBody("unknown-host", sentTo.why);
        return answer;
    }
    if (!m_settings.users.empty()) {
        const std::string header = Header(request.connection, "Authorization");
        const std::string digest = CredentialsDigest(header);
        auto known = m_goodCredentials.find(digest);
        // An expired entry is no match: the full check below runs again and renews it.
        bool good = !digest.empty() && known != m_goodCredentials.end() && known->second > m_now;
        const std::string host = HostOf(request.peer);
        // Comes after the look among the good credentials, so a client that signed in lately still
        // gets through while its address, or everyone, is locked out.
        if (!good && m_guesses.Locked(host, m_now)) {
            // The slow hash runs in the bus's loop: a client that keeps guessing gets no more
            // of it for a while.
            answer.status = 429;
            answer.body = ErrorBody(
                "too-many-failures",
                m_guesses.AllLocked(m_now)
                    ? "too many wrong credentials from many addresses; every client that has not "
                      "signed in is refused for a while; try again later"
                    : "too many wrong credentials from " + host + "; try again later");
            // Names the full length of a lock, not the time that is left of it.
            answer.headers.push_back(
                {"Retry-After", std::to_string(m_guesses.Limit().lockFor.count())});
            return answer;
        }
        if (!good) {
            const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(header);
            good = credentials && CheckCredentials(m_settings.users, *credentials);
            // A request without the header is no guess: browsers send one first and ask the user
            // only after the 401.
            if (!good && !header.empty()) Failed(host);
            if (good && !digest.empty()) {
                // Each entry gets the same lifetime, so the one that ends first is also the
                // oldest.
                if (m_goodCredentials.size() >= kGoodCredentialsKept) {
                    auto oldest = std::min_element(
                        m_goodCredentials.begin(), m_goodCredentials.end(),
                        [](const auto& a, const auto& b) { return a.second < b.second; });
                    m_goodCredentials.erase(oldest);
                }
                m_goodCredentials[digest] = m_now + kGoodCredentialsFor;
            } else if (!header.empty()) {
                auto logged = m_authLogged.find(host);
                long held = 0;
                // The host's own entry is tested first, so a host that was logged lately uses up
                // none of the allowance that m_authLog shares among all hosts.
                if ((logged == m_authLogged.end() || logged->second <= m_now) &&
                    m_authLog.Allow(m_now, held)) {
                    // Keeps the map bounded when many addresses fail; the price is that some hosts
                    // may be logged again before their ten minutes are over.
                    if (m_authLogged.size() >= 1024) m_authLogged.clear();
                    m_authLogged[host] = m_now + kAuthLogEvery;
                    LOG_WARNING("HTTP client %s gave wrong credentials%s (said once per %d min)",
                                request.peer.c_str(),
                                credentials ? (" for user \"" + credentials->user + "\"").c_str()
                                            : " (no Basic user:password)",
                                static_cast<int>(kAuthLogEvery / std::chrono::minutes(1)));
                }
            }
        }
        if (!good) {
            answer.status = 401;
            answer.body =
                ErrorBody("unauthorized", header.empty() ? "credentials are needed"
                                                         : "the user name or password is wrong");
            // This header is what makes a browser ask for a name and a password; the realm tells
            // the user which bus it is for.
            answer.headers.push_back(
                {"WWW-Authenticate",
                 "Basic realm=\"tervoltd " + m_settings.bus + "\", charset=\"UTF-8\""});
            return answer;
        }
    }
    if (request.route.status != 200) {
        answer.status = request.route.status;
        const char* code = request.route.status == 405   ? "method-not-allowed"
                           : request.route.status == 404 ? "not-found"
                                                         : ResultCode::kBadRequest;
        answer.body = ErrorBody(code, request.route.why);
        if (!request.route.allow.empty()) answer.headers.push_back({"Allow", request.route.allow});
        return answer;
    }
    if (request.tooLarge) {
        answer.status = 413;
        answer.body = TooLargeBody();
        return answer;
    }
    // Requests that only read skip these three checks, so a read-only face still shows everything.
    if (ChangesState(request.method)) {
        std::string why;
        if (ForeignOrigin(Header(request.connection, "Origin"),
                          Header(request.connection, "Sec-Fetch-Site"), sentTo.hosts, why)) {
            answer.status = 403;
            answer.body = ErrorBody("foreign-origin", why);
            return answer;
        }
        if (m_settings.readOnly) {
            answer.status = 403;
            answer.body = ErrorBody(ResultCode::kReadOnly, "the HTTP face is read-only");
            return answer;
        }
        // A plain form on a foreign page cannot send this type, and a script there would need the
        // browser to ask this server first.
        if (request.method == "POST" && !IsJsonType(Header(request.connection, "Content-Type"))) {
            answer.status = 415;
            answer.body = ErrorBody("unsupported-media-type",
                                    "a POST carries JSON: Content-Type: application/json");
            return answer;
        }
    }
    // A negative address means that the route names no board. The test has to come before the
    // cast, which would turn -1 into 255.
    if (request.route.address >= 0 &&
        !m_core.Served(static_cast<std::uint8_t>(request.route.address))) {
        answer.status = 404;
        answer.body = ErrorBody(ResultCode::kNoBoard,
                                "bus " + m_settings.bus + " serves no board at address " +
                                    std::to_string(request.route.address) +
                                    " (boards: " + AddressList(m_core.Addresses()) + ")");
        return answer;
    }
    request.gated = true;
    return std::nullopt;
}

// Returning 1 without a queued response is right only for a request that Submit has suspended; the
// other paths queue one or fail.
int HttpFace::Handle(Request& request) {
    if (!request.gated) {
        if (std::optional<Answer> refused = Gate(request))
            return Send(request.connection, *refused);
    }
    Answer answer;
    switch (request.route.route) {
        case HttpRoute::Page: {
            const std::string_view page = WebPage();
            answer.body.assign(page.data(), page.size());
            answer.type = "text/html; charset=utf-8";
            // The page's own inline scripts run, by their hashes; no script injected into it
            // would.
            const std::string_view scripts = WebPageScriptHashes();
            // Whatever is not listed falls under default-src 'none'. The page reaches the API and
            // the event stream through connect-src 'self', and with no script hashes not even its
            // own scripts run.
            answer.headers = {
                {"Content-Security-Policy",
                 "default-src 'none'; script-src " +
                     (scripts.empty() ? std::string("'none'") : std::string(scripts)) +
                     "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
                {"X-Frame-Options", "DENY"},
                {"Referrer-Policy", "no-referrer"}};
            return Send(request.connection, answer);
        }
        case HttpRoute::Boards:
            return Send(request.connection, Boards());
        case HttpRoute::Metrics:
            answer.body = MetricsText();
            answer.type = "text/plain; version=0.0.4; charset=utf-8";
            return Send(request.connection, answer);
        case HttpRoute::Events:
            // An event stream has no end, so HEAD gets the headers with an empty body and no
            // Stream is made.
            if (request.method == "HEAD") {
                answer.type = "text/event-stream; charset=utf-8";
                return Send(request.connection, answer);
            }
            return OpenStream(request);
        case HttpRoute::RelayValue:
        case HttpRoute::Relays:
        case HttpRoute::Pulse: {
            const bool read = request.route.route == HttpRoute::RelayValue &&
                              (request.method == "GET" || request.method == "HEAD");
            // An answer from either call goes out now. Nothing means that a command was submitted,
            // which the core may still have refused.
            if (std::optional<Answer> now = read ? ReadValue(request) : Command(request))
                return Send(request.connection, *now);
            if (request.answer) {  // refused at once
                answer = std::move(*request.answer);
                request.answer.reset();
                return Send(request.connection, answer);
            }
            // Suspended: the callback resumes the connection, and Access then finds the answer.
            return 1;
        }
    }
    answer.status = 500;
    answer.body = ErrorBody("internal", "no handler for this route");
    return Send(request.connection, answer);
}

bool HttpFace::Stale(std::uint8_t address) const {
    const BoardView* view = m_core.Board(address);
    if (view == nullptr || !view->state) return true;
    // With a poll interval of 2 s and a staleAfter of 3, a state 6 s old still counts as fresh and
    // anything older does not.
    return m_now - view->reportedSteady > m_core.PollInterval() * m_settings.staleAfter;
}

std::optional<HttpFace::Answer> HttpFace::ReadValue(Request& request) {
    const auto address = static_cast<std::uint8_t>(request.route.address);
    request.channel = request.route.channel;
    request.valueAnswer = true;
    if (!Stale(address)) {
        Answer answer;
        answer.type = "text/plain; charset=utf-8";
        // Stale has just returned false, which it does only when the board has a view and that
        // view a state, so both can be read unchecked.
        const RelayBitmap state = *m_core.Board(address)->state;
        answer.body = ValueBody(state, request.channel);
        return answer;
    }
    // An old or unknown state is read from the board first.
    Submit(request, BusCommand::Raw(PollRequest(address)), true);
    return std::nullopt;
}

// What this returns is always a 400 for a body that cannot be used. A refusal by the core is left
// in request.answer instead, where Handle looks next.
std::optional<HttpFace::Answer> HttpFace::Command(Request& request) {
    const auto address = static_cast<std::uint8_t>(request.route.address);
    const int channel = request.route.channel;
    std::string why;
    Answer bad;
    bad.status = 400;
    switch (request.route.route) {
        case HttpRoute::RelayValue: {
            bool on = false;
            if (!ParseValueBody(request.body, on, why)) break;
            // Has to be set before Submit, since the callback picks this relay's bit out of the
            // resulting state.
            request.channel = channel;
            Submit(request,
                   BusCommand::Switch(address, channel,
                                      on ? BusCommand::Action::On : BusCommand::Action::Off),
                   true);
            return std::nullopt;
        }
        case HttpRoute::Relays: {
            RelaysChange change;
            if (!ParseRelaysBody(request.body, change, why)) break;
            // The mask names the relays that the body speaks of. With mask 0b0110 and bitmap
            // 0b0010 the two arguments to Masked become 0b0010, to switch on, and 0b0100, to
            // switch off. A full mask leaves no relay to preserve, so the whole state is set.
            if (change.mask == kAllChannels) {
                Submit(request, BusCommand::SetAll(address, change.bitmap), false);
                return std::nullopt;
            }
            // Some relays: the others stay as the board shows them when this goes out, so a
            // write of other relays at the same moment is kept too.
            Submit(request,
                   BusCommand::Masked(address, change.bitmap & change.mask,
                                      ~change.bitmap & change.mask),
                   false);
            return std::nullopt;
        }
        case HttpRoute::Pulse: {
            std::uint32_t ms = 0;
            if (!ParsePulseBody(request.body, ms, why)) break;
            Submit(request, BusCommand::PulseOf(address, channel, std::chrono::milliseconds(ms)),
                   false);
            return std::nullopt;
        }
        default:
            why = "no command on this route";
            break;
    }
    bad.body = ErrorBody(ResultCode::kBadRequest, why);
    return bad;
}

void HttpFace::Submit(Request& request, const BusCommand& command, bool valueAnswer) {
    request.valueAnswer = valueAnswer;
    // Captured in place of the request itself, which Completed may delete long before the bus is
    // done.
    const std::uint64_t id = request.id;
    const CoreSubmission submission = m_core.Submit(
        command, CommandSource{"http", HostOf(request.peer)},
        [this, id](const CommandResult& result) {
            auto found = m_requests.find(id);
            if (found == m_requests.end()) return;  // the client left
            Request& waiting = *found->second;
            if (waiting.withdrawn) return;
            // Otherwise Completed would withdraw a command that has already run its course.
            waiting.command = 0;  // ended: nothing left to withdraw
            if (!result.ok) {
                Resume(waiting, Failure(result));
                return;
            }
            Answer answer;
            const RelayBitmap state = result.state.value_or(0);
            if (waiting.valueAnswer) {
                answer.type = "text/plain; charset=utf-8";
                answer.body = ValueBody(state, waiting.channel);
            } else {
                // A default stateAt means that the result carries no time of its own, so the
                // present time stands in.
                answer.body = StateJson(result.address, state,
                                        result.stateAt != std::chrono::system_clock::time_point{}
                                            ? result.stateAt
                                            : std::chrono::system_clock::now());
            }
            Resume(waiting, answer);
        });
    if (!submission.accepted) {
        // The connection was never suspended, so there is nothing to resume.
        request.answer = Refused(submission);  // Handle sends it
        return;
    }
    // Relies on the outcome coming after m_core.Submit has returned. One delivered within that
    // call would be stored before the suspension, and nothing would wake the connection again.
    request.command = submission.id;
    request.suspended = true;
    mhd::MHD_suspend_connection(request.connection);
    // A client that gave up while the service could not read it (stopped, or busy) has closed
    // already: its command goes no further.
    if (ClientClosed(SocketOf(request.connection))) ClientLeft(request);
}

void HttpFace::Resume(Request& request, Answer answer) {
    // Stored before the resume, because the next Access sends what it finds here. A request that
    // is not suspended just keeps the answer.
    request.answer = std::move(answer);
    if (request.suspended) {
        request.suspended = false;
        mhd::MHD_resume_connection(request.connection);
        m_resumed = true;
    }
}

HttpFace::Answer HttpFace::Failure(const CommandResult& result) const {
    Answer answer;
    answer.status = HttpStatusOf(result);
    answer.body = ErrorBody(ResultCodeOf(result), result.why);
    // A 503 is taken as passing, so the client is told to try again after a second.
    if (answer.status == 503) answer.headers.push_back({"Retry-After", "1"});
    return answer;
}

// Dressed up as a failed result, so that a command refused at the start and one that failed later
// get their status and code from the same place.
HttpFace::Answer HttpFace::Refused(const CoreSubmission& submission) const {
    CommandResult result;
    result.ok = false;
    result.refusal = submission.refusal;
    result.why = submission.why;
    return Failure(result);
}

int HttpFace::OpenStream(Request& request) {
    auto owned = std::make_unique<Stream>();
    Stream* stream = owned.get();
    stream->connection = request.connection;
    stream->peer = request.peer;
    // Ours to delete only until the response exists; after that StreamFreeThunk does it.
    auto* context = new StreamReaderContext{this, stream};
    MHD_Response* response = mhd::MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 1024, &StreamThunk, context, &StreamFreeThunk);
    if (response == nullptr) {
        delete context;
        return 0;
    }
    // In the map before the response can be queued or dropped, since either path ends in
    // StreamGone, which looks for it there.
    m_streams[stream] = std::move(owned);
    mhd::MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
    mhd::MHD_add_response_header(response, "Cache-Control", "no-store");
    mhd::MHD_add_response_header(response, "X-Accel-Buffering",
                                 "no");  // proxies pass each event on
    // A stream is quiet between events: no idle timeout; a reader that stops reading is
    // dropped by its buffer instead.
    mhd::MHD_set_connection_option(request.connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    const MHD_ConnectionInfo* info =
        mhd::MHD_get_connection_info(request.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
        // The kernel keeps little for a stream, so a reader that stops is seen soon.
        const int size = 16 * 1024;
        ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const std::vector<BoardShown> boards = ShownBoards();
    // Buffered before the response is queued, so a client starts from the full state and later
    // events only amend it. The retry line has a browser wait 2 s before it connects again. Push
    // holds the snapshot to eventBuffer too, so that setting must exceed its size.
    Push(*stream, "retry: 2000\n" + SseEvent(++m_eventId, "snapshot",
                                             BoardsJson(m_settings.bus, m_core.LineUp(),
                                                        m_settings.readOnly, boards)));
    const MHD_Result queued = mhd::MHD_queue_response(request.connection, 200, response);
    // If queueing failed this was the last reference: StreamFreeThunk runs here and destroys the
    // stream, so the pointer must not be used below.
    mhd::MHD_destroy_response(response);
    return queued == MHD_YES ? 1 : 0;
}

long HttpFace::ReadStream(Stream& stream, char* buffer, std::size_t max) {
    // An error end cuts the connection, which a browser's event source takes as a reason to
    // connect again.
    if (stream.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.out.empty()) {
        // Nothing to send: the connection sleeps until the next event wakes it.
        stream.suspended = true;
        // A zero without the suspension would make the server ask again at once, over and over.
        mhd::MHD_suspend_connection(stream.connection);
        return 0;
    }
    // Events may be cut anywhere, as the client joins the bytes again: with 3000 waiting and room
    // for 1000, the other 2000 go in later calls.
    const std::size_t size = std::min(max, stream.out.size());
    std::memcpy(buffer, stream.out.data(), size);
    stream.out.erase(0, size);
    // Gives back the memory of a large snapshot while the stream lies idle.
    if (stream.out.empty()) stream.out.shrink_to_fit();
    return static_cast<long>(size);
}

void HttpFace::StreamGone(Stream* stream) { m_streams.erase(stream); }

// Never removes a stream from m_streams, even one it drops; that is left to StreamGone. Callers
// may therefore push while they loop over the map.
void HttpFace::Push(Stream& stream, const std::string& text) {
    if (stream.dropped) return;
    // With a bound of 1000 bytes and 900 waiting, 100 more just fit and 101 drop the stream.
    if (stream.out.size() + text.size() > m_settings.eventBuffer) {
        // A reader that does not keep up is let go; it may connect again and get a snapshot.
        stream.dropped = true;
        stream.out.clear();
        stream.out.shrink_to_fit();
        long held = 0;
        if (m_refusedLog.Allow(m_now, held))
            LOG_WARNING("HTTP event stream of %s dropped: %zu bytes of events unread",
                        stream.peer.c_str(), m_settings.eventBuffer);
    } else {
        stream.out += text;
    }
    // Woken in both cases: to send the new text, or to let ReadStream end a dropped stream.
    if (stream.suspended) {
        stream.suspended = false;
        mhd::MHD_resume_connection(stream.connection);
        m_resumed = true;
    }
}

void HttpFace::Broadcast(const char* event, const std::string& data) {
    if (m_streams.empty()) return;
    // One number for all streams, from the counter that snapshots use too, so a single client may
    // see gaps in its ids.
    const std::string text = SseEvent(++m_eventId, event, data);
    for (auto& entry : m_streams) Push(*entry.second, text);
}

void HttpFace::BoardReported(std::uint8_t address, RelayBitmap bitmap, bool changed) {
    // Reports that repeat the known state come with every poll and would only fill the streams'
    // buffers.
    if (!changed) return;
    const BoardView* view = m_core.Board(address);
    Broadcast("state",
              StateJson(address, bitmap,
                        view != nullptr ? view->reportedAt : std::chrono::system_clock::now()));
}

// Only a number and a boolean go in, so the JSON can be put together by hand without escaping.
void HttpFace::AvailabilityChanged(std::uint8_t address, bool available) {
    Broadcast("availability", "{\"address\":" + std::to_string(address) +
                                  ",\"online\":" + (available ? "true" : "false") + "}");
}

void HttpFace::LineChanged(bool up) {
    Broadcast("line", std::string("{\"up\":") + (up ? "true" : "false") + "}");
}

// The reference points into m_captions, which a later call may clear, so callers copy what they
// want to keep.
const std::vector<std::string>& HttpFace::Captions(std::uint8_t address) {
    // The name file is read again only when it changed, and looked at once a second at most.
    if (m_now - m_captionsCheckedAt >= kCaptionsCheckEvery || m_captions.empty()) {
        m_captionsCheckedAt = m_now;
        struct stat info {};
        // Stays at the epoch when the file cannot be read, so a file that vanishes counts as
        // changed once and its old captions go.
        std::chrono::system_clock::time_point changed{};
        if (::stat(m_settings.namesFile.c_str(), &info) == 0)
            changed = std::chrono::system_clock::time_point(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        // Any difference counts, not just a newer time, so putting back an older file is noticed
        // as well.
        if (changed != m_namesChangedAt) {
            m_captions.clear();
            m_namesChangedAt = changed;
        }
    }
    auto found = m_captions.find(address);
    if (found == m_captions.end()) {
        std::vector<std::string> captions;
        // Channels count from 1 and the list from 0: the caption of channel 1 is at index 0.
        for (int channel = 1; channel <= kChannelCount; ++channel)
            captions.push_back(GetChannelNameFrom(m_settings.namesFile, address,
                                                  static_cast<std::uint8_t>(channel)));
        found = m_captions.emplace(address, std::move(captions)).first;
    }
    return found->second;
}

std::vector<BoardShown> HttpFace::ShownBoards() {
    std::vector<BoardShown> boards;
    const bool lineUp = m_core.LineUp();
    for (const std::uint8_t address : m_core.Addresses()) {
        BoardShown shown;
        shown.address = address;
        shown.captions = Captions(address);
        const BoardView* view = m_core.Board(address);
        if (view != nullptr) {
            // With the line down a board is shown offline whatever was last known of it, while its
            // last state and the age of that state are still given.
            shown.online = lineUp ? view->available : std::optional<bool>(false);
            shown.bitmap = view->state;
            // An age makes sense only for a known state. It is measured on the steady clock, so
            // setting the system time does not disturb it.
            if (view->state)
                shown.ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  m_now - view->reportedSteady)
                                  .count();
        }
        boards.push_back(std::move(shown));
    }
    return boards;
}

// Gives the same JSON as the snapshot that opens an event stream, so a page can read both with the
// same code.
HttpFace::Answer HttpFace::Boards() {
    Answer answer;
    answer.body = BoardsJson(m_settings.bus, m_core.LineUp(), m_settings.readOnly, ShownBoards());
    return answer;
}

std::string HttpFace::MetricsText() const {
    MetricsInput input;
    input.bus = m_settings.bus;
    input.counters = m_core.Counters();
    for (const std::uint8_t address : m_core.Addresses())
        input.online.emplace_back(address, m_core.Available(address));
    input.lineUp = m_core.LineUp();
    input.queueDepth = m_core.WaitingCount();
    // Optional: without this callback only the HTTP clients are counted.
    if (m_otherClients) input.clients = m_otherClients();
    // Written after the others, so this face's own count stands even if the callback gave an entry
    // of the same name.
    input.clients["http"] = Clients();
    return FormatMetrics(input);
}
