/*
 * Serves Modbus TCP clients from a caller's poll loop and turns their requests into commands for
 * relay boards on a bus. Start opens the listeners; then each round calls Prepare, which expires
 * timeouts and lists descriptors, and after the poll Ready, which accepts, writes and reads. Bytes
 * become ADUs that Handle checks and either answers from the core's known state or passes to
 * Submit, which keeps them in m_waiting until the core calls Outcome. Connections and waiting
 * requests are found by number, not by pointer, because sending an answer can itself close the
 * connection.
 */
#include "service/modbus/ModbusFace.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#ifndef TERVOLT_VERSION
// Stands in when the build defines no version; clients see it in the device identification answer.
#define TERVOLT_VERSION "0"
#endif

namespace {

// A request on one connection may wait for the bus; more than this and the connection is not
// read until answers went out.
constexpr int kMostInFlight = 8;
// An ADU that has begun must be whole within this.
constexpr auto kFrameWait = std::chrono::seconds(1);
// Answers a client does not read are not kept without end.
constexpr std::size_t kMostPending = 64 * 1024;
constexpr int kCoils = 32;
// Input register 0: the state's age in 100 ms, at most 65534 (about 1 h 49 min); 65535 says the
// board has not reported once since the service started.
constexpr std::uint16_t kAgeMost = 65534;
// Lies just above kAgeMost, so a very old report and no report at all stay distinct for the
// client.
constexpr std::uint16_t kAgeNeverReported = 65535;

// Handle has already bounded first + count to 32, which keeps the shift inside the bitmap. With
// bitmap 0x5, first 1 and count 2 the result is {false, true}: bit 1 is clear, bit 2 is set.
std::vector<bool> Bits(RelayBitmap bitmap, std::uint16_t first, std::uint16_t count) {
    std::vector<bool> bits;
    for (std::uint16_t i = 0; i < count; ++i) bits.push_back(((bitmap >> (first + i)) & 1u) != 0);
    return bits;
}

}  // namespace

// The core is kept by reference and must outlive this object. The callbacks given to it in Submit
// capture this, so the core must not run them after the face is destroyed.
ModbusFace::ModbusFace(ModbusSettings settings, BusCore& core)
    : m_settings(std::move(settings)), m_core(core) {}

// Also cleans up after a Start that failed at a later endpoint, since the listeners opened before
// it stay in m_listeners. After Goodbye both containers are empty and nothing is closed twice.
ModbusFace::~ModbusFace() {
    for (const int fd : m_listeners) close(fd);
    for (auto& [id, connection] : m_connections) close(connection.fd);
}

bool ModbusFace::Start(std::string& error) {
    for (const Endpoint& endpoint : m_settings.listen) {
        const int fd =
            socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Saved at once: building the message makes further calls that may overwrite errno.
            const int e = errno;
            error = "Modbus: cannot open a socket for " + endpoint.Text() + ": " +
                    std::strerror(e) +
                    (e == EAFNOSUPPORT ? " (IPv6 is off on this machine: listen on 0.0.0.0:" +
                                             std::to_string(endpoint.port) + " instead)"
                                       : "");
            return false;
        }
        const int one = 1;
        // Lets a restarted service bind again while connections of its predecessor still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Set either way: the system's default (net.ipv6.bindv6only) must not decide.
        const int v6Only = endpoint.dualStack ? 0 : 1;
        // Must come before bind, as the option cannot be changed on a bound socket.
        if (endpoint.address.ss_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0 ||
            listen(fd, 16) != 0) {
            // Taken before close, which may set errno itself and hide the reason bind or listen
            // failed.
            const int e = errno;
            close(fd);
            error = "Modbus: cannot listen on " + endpoint.Text() + ": " + std::strerror(e) +
                    (e == EACCES && endpoint.port < 1024
                         ? " (a port below 1024 needs CAP_NET_BIND_SERVICE, which the unit "
                           "tervoltd@.service gives)"
                     : e == EADDRINUSE ? " (another program listens there)"
                                       : "");
            return false;
        }
        m_listeners.push_back(fd);
        LOG_INFO("Modbus TCP: listening on %s%s%s", endpoint.Text().c_str(),
                 endpoint.dualStack ? " (IPv6 and IPv4)" : "",
                 m_settings.readOnly ? " (read-only)" : "");
    }
    return true;
}

void ModbusFace::Prepare(Clock::time_point now, std::vector<pollfd>& fds, Clock::time_point& wake) {
    // Every step of this round measures against this one time, including Stale, Submit and the log
    // limiter, which take no time argument.
    m_now = now;
    // Writes the board has not confirmed in time are answered 0B; the command goes on.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        Waiting& w = it->second;
        if (!w.answered && w.deadline <= m_now) {
            Refuse(w.connection, w.adu, ModbusException::kGatewayTargetFailedToRespond,
                   "board " + std::to_string(w.board) + " did not confirm within " +
                       std::to_string(m_settings.writeTimeout.count()) + " ms");
            // The entry stays in m_waiting because the command is still with the core. The flag
            // makes the later Outcome just erase it, so the client gets no second answer and
            // inFlight is not lowered twice.
            w.answered = true;
            if (auto c = m_connections.find(w.connection); c != m_connections.end())
                --c->second.inFlight;
        }
        // Shortens the poll so that the deadline is noticed in time. Reads carry the largest
        // possible time point and so leave wake as it is.
        if (!w.answered) wake = std::min(wake, w.deadline);
        ++it;
    }
    // Connections that idle or stall in the middle of a frame go.
    std::vector<std::pair<std::uint64_t, const char*>> closing;
    // The victims are collected first because Close erases from the map being walked. A connection
    // counts as idle only with no request waiting and no bytes left to send, so a slow bus does
    // not cost a client its connection.
    for (auto& [id, c] : m_connections) {
        if (c.frameStarted && m_now >= *c.frameStarted + kFrameWait) {
            closing.push_back({id, "a request began and did not end within a second"});
        } else if (c.inFlight == 0 && c.out.empty() &&
                   m_now >= c.lastActivity + m_settings.idleTimeout) {
            closing.push_back({id, "idle"});
        } else {
            wake = std::min(wake, c.frameStarted ? *c.frameStarted + kFrameWait
                                                 : c.lastActivity + m_settings.idleTimeout);
        }
    }
    // Done before the descriptors are listed, so that no closed one reaches the poll. These closes
    // are ours, so commands already submitted still run.
    for (const auto& [id, why] : closing) Close(id, why);

    for (const int fd : m_listeners) fds.push_back({fd, POLLIN, 0});
    // Rebuilt each round in the same order as the descriptors, since Ready pairs the two by
    // position.
    m_polled.clear();
    for (auto& [id, c] : m_connections) {
        // A client that closes is seen even while its requests wait and it is not read.
        short events = POLLRDHUP;
        // At the limit the client's further bytes stay in the socket buffer and TCP slows the
        // sender down. Reading resumes once an Outcome or an expired write lowers inFlight.
        if (c.inFlight < kMostInFlight) events |= POLLIN;
        if (!c.out.empty()) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        m_polled.push_back(id);
    }
}

void ModbusFace::Ready(Clock::time_point now, const pollfd* fds, std::size_t count) {
    m_now = now;
    std::size_t at = 0;
    // Accept can close an existing connection to make room, so ids in m_polled may be gone by the
    // time the loop below reaches them.
    for (; at < m_listeners.size() && at < count; ++at)
        if (fds[at].revents != 0) Accept(m_listeners[at]);
    for (std::size_t i = 0; i < m_polled.size() && at + i < count; ++i) {
        const short revents = fds[at + i].revents;
        if (revents == 0) continue;
        // The id and not the descriptor identifies the connection: the system may give a
        // descriptor number closed in this round to a newly accepted client, while ids are not
        // handed out again.
        const std::uint64_t id = m_polled[i];
        if (!m_connections.count(id)) continue;
        // Each step may close the connection, so its presence is checked again before the next
        // one.
        if (revents & POLLOUT) WriteTo(id);
        // Hang-ups and errors go through ReadFrom as well: recv then yields the remaining data, an
        // end of stream or the error, and the close happens there.
        if (m_connections.count(id) && (revents & (POLLIN | POLLHUP | POLLERR))) ReadFrom(id);
        // What it sent with its close has been read (and submitted) above; the close then
        // withdraws it, before anything of it reaches the line.
        if (m_connections.count(id) && (revents & POLLRDHUP))
            Close(id, "the client closed the connection", true);
    }
}

void ModbusFace::Accept(int listener) {
    // Takes connections until the queue is empty. Leaving early on an interrupted call loses
    // nothing, because poll reports a listener again while connections still wait on it.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                LOG_WARNING("Modbus: accept failed: %s", std::strerror(errno));
            return;
        }
        const std::string name = PeerText(peer);
        // Checked before the client limit, so that a peer outside the list cannot push out a
        // connected client.
        if (!m_settings.allowFrom.empty() && !AllowedBy(m_settings.allowFrom, peer)) {
            long held = 0;
            if (m_exceptionLog.Allow(m_now, held))
                LOG_WARNING("Modbus: refused a connection from %s: not in allow_from",
                            name.c_str());
            close(fd);
            continue;
        }
        // The newcomer is turned away only when GivesWay names nobody, that is when each
        // connection has been served before and is busy now.
        if (m_connections.size() >= m_settings.maxClients) {
            const std::optional<std::uint64_t> victim = GivesWay();
            if (!victim) {
                LOG_WARNING("Modbus: refused %s: %zu clients, all in the middle of a request",
                            name.c_str(), m_connections.size());
                close(fd);
                continue;
            }
            Close(*victim,
                  m_connections.at(*victim).answered == 0
                      ? "room for a new client (max_clients); it had no answer yet"
                      : "room for a new client (max_clients); it was idle longest",
                  true);  // its answers could go nowhere: what waits is not sent
        }
        const int one = 1;
        // Answers are small; without this Nagle's algorithm could hold one back until the client
        // acknowledges the one before.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        c.peer = name;
        c.accepted = m_now;
        // Starts the idle time at the accept, so a client that sends nothing is closed after
        // idleTimeout too.
        c.lastActivity = m_now;
        m_connections.emplace(m_nextConnection++, std::move(c));
        LOG_DEBUG("Modbus: %s connected", name.c_str());
    }
}

std::optional<std::uint64_t> ModbusFace::GivesWay() const {
    // A client that was never answered goes first, the oldest such: one that connects and says
    // nothing, or churns through connections. Then the one idle longest among those that have
    // been served. A served client in the middle of a request is never closed, so a steady
    // poller keeps its connection however often others reconnect.
    auto rank = [](const Connection& c) {
        const bool busy = c.inFlight > 0 || c.frameStarted || !c.out.empty();
        // Among clients without an answer, one with no request waiting goes before one with a
        // request, and then the earlier accepted goes first. A client accepted at 10 s with a
        // request waiting ranks (0, true, 10) and loses its place after one accepted at 20 s with
        // none, (0, false, 20).
        if (c.answered == 0) return std::make_tuple(0, c.inFlight > 0, c.accepted);
        // Class 1 is served and quiet, ordered by the last bytes received; class 2 is served and
        // busy, which the loop below skips.
        return std::make_tuple(busy ? 2 : 1, false, c.lastActivity);
    };
    std::optional<std::uint64_t> best;
    for (const auto& [id, c] : m_connections) {
        if (std::get<0>(rank(c)) == 2) continue;
        if (!best || rank(c) < rank(m_connections.at(*best))) best = id;
    }
    return best;
}

void ModbusFace::Close(std::uint64_t id, const char* why, bool clientGone) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    LOG_DEBUG("Modbus: closing %s: %s", found->second.peer.c_str(), why);
    // Copied because the erase destroys the connection, while the last log line still needs the
    // name.
    const std::string peer = found->second.peer;
    close(found->second.fd);
    m_connections.erase(found);
    // Its answers have nowhere to go. When the client has gone, what has not gone on the line
    // yet is not sent (a write answered 0B included).
    std::vector<std::uint64_t> commands;
    // Marks the client's requests as answered so that a later Outcome drops them quietly. The
    // command ids are gathered first and withdrawn after the loop, because Outcome erases from
    // this map.
    for (auto& [key, w] : m_waiting) {
        if (w.connection != id) continue;
        w.answered = true;
        if (clientGone) commands.push_back(w.command);
    }
    std::size_t withdrawn = 0;
    for (const std::uint64_t command : commands) withdrawn += m_core.Withdraw(command) ? 1 : 0;
    if (withdrawn > 0)
        LOG_DEBUG("Modbus: %zu commands of %s withdrawn before they went on the line", withdrawn,
                  peer.c_str());
}

void ModbusFace::ReadFrom(std::uint64_t id) {
    Connection& c = m_connections.at(id);
    std::uint8_t buffer[1024];
    // One read per round gives the other connections their turn; whatever is left keeps the socket
    // readable for the next poll.
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) {
        Close(id, "the client closed the connection", true);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            Close(id, std::strerror(errno), true);
        return;
    }
    c.lastActivity = m_now;
    std::vector<ModbusAdu> adus;
    // One read may complete several requests, or none. If half a request arrives at 0 s and its
    // end plus the start of another at 0.9 s, the limit restarts and runs to 1.9 s; without the
    // restart the second request would be cut off at 1.0 s.
    const bool good = c.reader.Feed({buffer, static_cast<std::size_t>(n)}, adus);
    // The time limit runs for the request begun last, not for one that has ended.
    if (c.reader.Buffered() == 0) {
        c.frameStarted.reset();
    } else if (!c.frameStarted || !adus.empty()) {
        c.frameStarted = m_now;
    }
    for (const ModbusAdu& adu : adus) {
        // Handling one request can close the connection, when its answer cannot be sent or too
        // much is pending. That destroys c, so from here on the connection is looked up by id.
        if (!m_connections.count(id)) return;
        Handle(id, adu);
    }
    // Requests that were complete before the framing error are handled first. The stream is then
    // closed, and commands already submitted go on.
    if (!good && m_connections.count(id)) {
        LOG_WARNING("Modbus: closing %s: %s", m_connections.at(id).peer.c_str(),
                    ModbusFrameErrorText(m_connections.at(id).reader.Error()));
        Close(id, "framing");
    }
}

// Sends as much as the socket takes. What remains stays in out, which makes Prepare ask for
// POLLOUT. An error closes the connection, so callers must not use a reference to it afterwards.
void ModbusFace::WriteTo(std::uint64_t id) {
    Connection& c = m_connections.at(id);
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the whole process.
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            Close(id, std::strerror(errno), true);
            return;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

// The common way out for results and exceptions. It echoes the request's transaction id, by which
// a client pairs answers that may overtake each other, and the unit id as sent, so a request to
// unit 255 is answered as 255 even if default_unit served it. An unknown id is ignored, since the
// client may have left while the bus worked.
void ModbusFace::Answer(std::uint64_t id, const ModbusAdu& adu,
                        const std::vector<std::uint8_t>& pdu) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) return;
    Connection& c = found->second;
    const std::vector<std::uint8_t> bytes = EncodeModbusAdu(adu.transactionId, adu.unitId, pdu);
    if (c.out.size() + bytes.size() > kMostPending) {
        Close(id, "the client does not read its answers");
        return;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    // Counts answers queued, exceptions included; GivesWay uses it to tell served clients from
    // silent ones.
    ++c.answered;
    WriteTo(id);
}

void ModbusFace::Refuse(std::uint64_t id, const ModbusAdu& adu, std::uint8_t exception,
                        const std::string& why) {
    const std::uint8_t function = adu.pdu.empty() ? 0 : adu.pdu[0];
    const auto found = m_connections.find(id);
    long held = 0;
    // The limiter holds back just the log lines; the exception below is sent regardless.
    if (m_exceptionLog.Allow(m_now, held)) {
        if (held > 0) LOG_WARNING("Modbus: %ld more exceptions were not logged", held);
        LOG_WARNING("Modbus: exception %02X to %s, unit %u, function %02X: %s", exception,
                    found != m_connections.end() ? found->second.peer.c_str() : "a closed client",
                    adu.unitId, function, why.c_str());
    }
    Answer(id, adu, EncodeModbusExceptionResponse(function, exception));
}

// A board without a known state counts as stale. With staleAfter 3 and a poll interval of 1 s, a
// report is still fresh at exactly 3 s and stale beyond that.
bool ModbusFace::Stale(std::uint8_t board) const {
    const BoardView* view = m_core.Board(board);
    if (view == nullptr || !view->state) return true;
    return m_now - view->reportedSteady > m_core.PollInterval() * m_settings.staleAfter;
}

void ModbusFace::Handle(std::uint64_t id, const ModbusAdu& adu) {
    const ModbusDecoded decoded = DecodeModbusRequest(adu.pdu);
    if (decoded.exception != 0) {
        Refuse(id, adu, decoded.exception, "the request is malformed or not supported");
        return;
    }
    const ModbusRequest& request = decoded.request;
    // Answered before any look at the unit or the line, because it describes this service and not
    // a board.
    if (request.function == ModbusFunction::kEncapsulatedInterface) {
        Answer(id, adu,
               EncodeModbusDeviceIdResponse(request, {"Tervolt", "tervoltd", TERVOLT_VERSION}));
        return;
    }
    std::uint8_t board = adu.unitId;
    if (board == 0 || board == 255) {
        if (!m_settings.defaultUnit) {
            Refuse(id, adu, ModbusException::kGatewayPathUnavailable,
                   "unit " + std::to_string(board) + " names no board (set default_unit)");
            return;
        }
        board = *m_settings.defaultUnit;
    }
    if (!m_core.Served(board)) {
        Refuse(id, adu, ModbusException::kGatewayPathUnavailable,
               "no board at address " + std::to_string(board) + " on this bus");
        return;
    }
    if (!m_core.LineUp()) {
        Refuse(id, adu, ModbusException::kGatewayPathUnavailable, "the serial line is not open");
        return;
    }
    // The map's bounds.
    const std::uint32_t end = std::uint32_t{request.address} + request.quantity;
    std::uint32_t size = 0;
    switch (request.function) {
        case ModbusFunction::kReadCoils:
        case ModbusFunction::kWriteSingleCoil:
        case ModbusFunction::kWriteMultipleCoils:
            size = kCoils;
            break;
        case ModbusFunction::kReadDiscreteInputs:
            size = 1;
            break;
        case ModbusFunction::kReadHoldingRegisters:
        case ModbusFunction::kWriteSingleRegister:
        case ModbusFunction::kWriteMultipleRegisters:
            size = 2;
            break;
        case ModbusFunction::kReadInputRegisters:
            size = 5;
            break;
        default:
            Refuse(id, adu, ModbusException::kIllegalFunction, "function not supported");
            return;
    }
    if (end > size) {
        Refuse(id, adu, ModbusException::kIllegalDataAddress,
               "addresses " + std::to_string(request.address) + " to " + std::to_string(end - 1) +
                   " lie outside the map (0 to " + std::to_string(size - 1) + ")");
        return;
    }
    const bool isWrite = request.function == ModbusFunction::kWriteSingleCoil ||
                         request.function == ModbusFunction::kWriteMultipleCoils ||
                         request.function == ModbusFunction::kWriteSingleRegister ||
                         request.function == ModbusFunction::kWriteMultipleRegisters;
    const BoardView* view = m_core.Board(board);
    const bool silent = view != nullptr && view->available == false;
    if (!isWrite) {
        // These report on the link itself, availability, age and counters, so they are answered at
        // once even when the board is silent or its state is old.
        if (request.function == ModbusFunction::kReadDiscreteInputs ||
            request.function == ModbusFunction::kReadInputRegisters) {
            Answer(id, adu, ReadAnswer(request, board));
            return;
        }
        // A silent board's last state is not passed off as current; the client gets 0B without
        // waiting for another poll.
        if (silent) {
            Refuse(id, adu, ModbusException::kGatewayTargetFailedToRespond,
                   "board " + std::to_string(board) + " is silent");
            return;
        }
        if (!Stale(board)) {
            Answer(id, adu, ReadAnswer(request, board));
            return;
        }
        // The request waits for a fresh poll of the board, and Outcome then builds its answer from
        // the refreshed view.
        Submit(id, adu, request, board, BusCommand::Raw(PollRequest(board)), false);
        return;
    }
    // Comes after the bounds check, so a write outside the map gets the address exception even on
    // a read-only face.
    if (m_settings.readOnly) {
        Refuse(id, adu, ModbusException::kIllegalFunction, "the Modbus face is read-only");
        return;
    }
    Submit(id, adu, request, board, WriteCommand(request, board), true);
}

BusCommand ModbusFace::WriteCommand(const ModbusRequest& request, std::uint8_t board) {
    switch (request.function) {
        // Coil addresses count from 0 and relays from 1, so coil 0 is relay 1.
        case ModbusFunction::kWriteSingleCoil:
            return BusCommand::Switch(
                board, request.address + 1,
                request.coils.at(0) ? BusCommand::Action::On : BusCommand::Action::Off);
        default:
            break;
    }
    // The others write some of the 32 relays at once.
    RelayBitmap mask = 0;
    // mask holds the relays being written, bits those of them to switch on. Writing 1, 0, 1 from
    // coil 4 gives mask 0x70 and bits 0x50, so the command switches on 0x50 and off 0x20.
    RelayBitmap bits = 0;
    if (request.function == ModbusFunction::kWriteMultipleCoils) {
        for (std::uint16_t i = 0; i < request.quantity; ++i) {
            mask |= RelayBitmap{1} << (request.address + i);
            if (request.coils[i]) bits |= RelayBitmap{1} << (request.address + i);
        }
    } else {
        for (std::uint16_t i = 0; i < request.quantity; ++i) {
            // Register 1 covers the upper half: the value 0x8001 there becomes 0x80010000, which
            // is relays 17 and 32. The bounds check in Handle limits the shift to 16.
            const unsigned shift = 16u * (request.address + i);
            mask |= RelayBitmap{0xFFFF} << shift;
            bits |= RelayBitmap{request.registers.at(i)} << shift;
        }
    }
    // A write of all 32 relays does not depend on the present state, so it needs no merging.
    if (mask == kAllChannels) return BusCommand::SetAll(board, bits);
    // Some relays: the others stay as the board shows them when this goes out, so a write of
    // other relays at the same moment is kept too.
    return BusCommand::Masked(board, bits, mask & ~bits);
}

void ModbusFace::Submit(std::uint64_t id, const ModbusAdu& adu, const ModbusRequest& request,
                        std::uint8_t board, const BusCommand& command, bool isWrite) {
    Connection& c = m_connections.at(id);
    // Drawn before the command is submitted because the callback must carry it; the core's own id
    // is known only once Submit returns.
    const std::uint64_t key = m_nextWaiting++;
    const CoreSubmission submitted =
        m_core.Submit(command, {"modbus", c.peer},
                      [this, key](const CommandResult& result) { Outcome(key, result); });
    if (!submitted.accepted) {
        std::uint8_t exception = ModbusException::kServerDeviceFailure;
        if (submitted.refusal == CommandRefusal::QueueFull)
            exception = ModbusException::kServerDeviceBusy;
        else if (submitted.refusal == CommandRefusal::LineDown ||
                 submitted.refusal == CommandRefusal::NoBoard ||
                 submitted.refusal == CommandRefusal::Stopping)
            exception = ModbusException::kGatewayPathUnavailable;
        else if (submitted.refusal == CommandRefusal::ReadOnly)
            exception = ModbusException::kIllegalFunction;
        // A read is never answered busy: its state is the last confirmed one.
        if (!isWrite && (submitted.refusal == CommandRefusal::QueueFull)) {
            Answer(id, adu, ReadAnswer(request, board));
            return;
        }
        Refuse(id, adu, exception, submitted.why);
        return;
    }
    Waiting w;
    w.connection = id;
    w.adu = adu;
    w.request = request;
    w.board = board;
    // Reads get no deadline of their own and wait for the core's Outcome.
    w.deadline = isWrite ? m_now + m_settings.writeTimeout : Clock::time_point::max();
    w.command = submitted.id;
    m_waiting.emplace(key, std::move(w));
    // Balanced by one decrement, either in Prepare when a write expires or in Outcome.
    ++c.inFlight;
}

void ModbusFace::Outcome(std::uint64_t key, const CommandResult& result) {
    const auto found = m_waiting.find(key);
    if (found == m_waiting.end()) return;
    // Moved out and erased before answering, because Answer may close the connection and Close
    // walks this map.
    Waiting w = std::move(found->second);
    m_waiting.erase(found);
    // Already answered 0B, or its connection was closed; inFlight was settled then.
    if (w.answered) return;
    if (auto c = m_connections.find(w.connection); c != m_connections.end()) --c->second.inFlight;
    // Other reads do not get this far, since Handle answers them directly.
    const bool isRead = w.request.function == ModbusFunction::kReadCoils ||
                        w.request.function == ModbusFunction::kReadHoldingRegisters;
    if (result.ok) {
        Answer(w.connection, w.adu,
               isRead ? ReadAnswer(w.request, w.board) : EncodeModbusWriteResponse(w.request));
        return;
    }
    // Holds for failures not singled out below, so a board that gives no reply ends as 0B, the
    // same code as an expired write.
    std::uint8_t exception = ModbusException::kGatewayTargetFailedToRespond;
    if (result.refusal == CommandRefusal::Interlock || result.outcome == BusOutcome::Mismatch)
        exception = ModbusException::kServerDeviceFailure;
    else if (result.refusal == CommandRefusal::QueueFull)  // gave way to another source's
        exception = ModbusException::kServerDeviceBusy;
    else if (result.refusal == CommandRefusal::LineDown || result.outcome == BusOutcome::Gone ||
             result.refusal == CommandRefusal::Stopping)
        exception = ModbusException::kGatewayPathUnavailable;
    Refuse(w.connection, w.adu, exception, result.why);
}

std::vector<std::uint8_t> ModbusFace::ReadAnswer(const ModbusRequest& request,
                                                 std::uint8_t board) const {
    const BoardView* view = m_core.Board(board);
    const RelayBitmap state = view != nullptr && view->state ? *view->state : 0;
    switch (request.function) {
        case ModbusFunction::kReadCoils:
            return EncodeModbusReadBitsResponse(request.function,
                                                Bits(state, request.address, request.quantity));
        case ModbusFunction::kReadDiscreteInputs:
            return EncodeModbusReadBitsResponse(request.function, {m_core.Available(board)});
        case ModbusFunction::kReadHoldingRegisters: {
            std::vector<std::uint16_t> registers;
            // The cast keeps the low 16 bits after the shift: state 0x80010003 gives 0x0003 for
            // register 0 and 0x8001 for register 1.
            for (std::uint16_t i = 0; i < request.quantity; ++i)
                registers.push_back(
                    static_cast<std::uint16_t>(state >> (16u * (request.address + i))));
            return EncodeModbusReadRegistersResponse(request.function, registers);
        }
        default: {
            const BusCounters counters = m_core.BoardCounters(board);
            // Large counts stop at the top instead of wrapping: 70000 becomes 65535, where a plain
            // cast to 16 bits would show 4464.
            auto clamp = [](double value) {
                return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
            };
            // The age of the last report, whether or not the board still answers; 65535 only
            // while no report came at all.
            const std::uint16_t age =
                view != nullptr && view->everReported
                    ? static_cast<std::uint16_t>(std::clamp(
                          std::chrono::duration<double>(m_now - view->reportedSteady).count() * 10,
                          0.0, double{kAgeMost}))
                    : kAgeNeverReported;
            // The order is the register map's, so the request's address serves as the index. An
            // age of 2.57 s reads as 25, as the cast drops the fraction; 7000 s would be 70000 and
            // reads as 65534.
            const std::uint16_t all[5] = {
                age, clamp(static_cast<double>(counters.timeouts)),
                clamp(static_cast<double>(counters.garbled)),
                clamp(view != nullptr ? static_cast<double>(view->confirmed) : 0),
                clamp(view != nullptr ? view->lastLatencyMs : 0)};
            std::vector<std::uint16_t> registers;
            for (std::uint16_t i = 0; i < request.quantity; ++i)
                registers.push_back(all[request.address + i]);
            return EncodeModbusReadRegistersResponse(request.function, registers);
        }
    }
}

void ModbusFace::Goodbye() {
    for (auto& [id, connection] : m_connections) {
        WriteTo(id);  // what is ready goes, without waiting
        close(connection.fd);
    }
    // Emptied so the destructor does not close these descriptors again. An Outcome that comes
    // later finds no connection, and Answer drops its reply.
    m_connections.clear();
    for (const int fd : m_listeners) close(fd);
    m_listeners.clear();
}
