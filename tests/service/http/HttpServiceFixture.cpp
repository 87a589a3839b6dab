/*
 * Talks HTTP to a server on the loopback address over plain sockets, so tests see the bytes as
 * sent. Http and PostJson build a request with RawRequest and give it to SendRaw, which reads
 * until the server closes or time runs out, then splits the reply into status, headers and body.
 * EventReader instead keeps its connection open: raw bytes gather in m_buffer, Decode moves whole
 * chunks into m_text, and Next cuts events from there. Both read through ReadSomeUntil against a
 * fixed point in time, so data that trickles in cannot stretch a timeout.
 */
#include "tests/service/http/HttpServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

using Steady = std::chrono::steady_clock;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Splits "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" into the status and headers.
bool ParseHead(const std::string& head, int& status, std::map<std::string, std::string>& headers) {
    // "HTTP/1.1 200" has 12 characters, and the status code begins at offset 9.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return false;
    status = std::atoi(head.c_str() + 9);
    std::size_t at = head.find("\r\n");
    // `at` stands on the line end before the next header. The head must itself end in one, as
    // SendRaw passes it; then at + 2 reaches the size after the last header and the loop stops.
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are stored in lower case, so lookups must use lower case. A repeated header
            // keeps its last value.
            headers[Lower(line.substr(0, colon))] = value;
        }
        at = end;
    }
    return true;
}

// A chunked body put back together; what is not whole is left out.
std::string Dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find("\r\n", at);
        if (end == std::string::npos) break;
        // The size is hexadecimal, and strtoul stops at the first character that is no digit,
        // which skips a chunk extension. For "5\r\nhello\r\n0\r\n\r\n" the line ends at 1, the
        // data starts at 3 and the next size is at 1 + 2 + 5 + 2 = 10, where 0 ends the body.
        const std::size_t size = std::strtoul(body.substr(at, end - at).c_str(), nullptr, 16);
        if (size == 0 || end + 2 + size > body.size()) break;
        out += body.substr(end + 2, size);
        at = end + 2 + size + 2;
    }
    return out;
}

}  // namespace

std::string Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    const int status = ::pclose(pipe);
    // Success gives the bare output; otherwise the text begins with "exit", so a comparison with
    // expected output fails and shows why.
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// Returns a connected descriptor that the caller must close, or -1.
int ConnectClient(int port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because TCP agrees on its window scaling during the handshake. A small
    // buffer makes a client that does not read hold up the sender sooner.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAllOf(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what is there within the deadline; false at the end of the stream or the deadline.
bool ReadSomeUntil(int fd, std::string& into, Steady::time_point until, bool& eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    // Must come before poll, which would wait without limit on a negative timeout.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An error such as a reset counts as the end of the stream too. A timeout above leaves `eof`
    // untouched, which is how callers tell the two apart.
    if (n <= 0) {
        eof = true;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string RawRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body, const std::vector<std::string>& headers) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const std::string& header : headers) raw += header + "\r\n";
    // PUT and POST state a length of 0 even without a body; a GET without one sends no such
    // header.
    if (!body.empty() || method == "PUT" || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

HttpReply SendRaw(int port, const std::string& raw, std::chrono::milliseconds timeout) {
    HttpReply reply;
    const int fd = ConnectClient(port);
    if (fd < 0) return reply;
    // The time starts once the connection stands and limits the reading. The Connection: close
    // header from RawRequest lets the loop end at the server's close and not at the deadline.
    const Steady::time_point until = Steady::now() + timeout;
    std::string all;
    bool eof = false;
    if (SendAllOf(fd, raw)) {
        while (!eof && ReadSomeUntil(fd, all, until, eof)) {
        }
    }
    ::close(fd);
    // False means that the deadline passed with the connection still open.
    reply.closed = eof;
    const std::size_t split = all.find("\r\n\r\n");
    // split + 2 keeps the line end of the last header, which ParseHead needs. Status 0 tells the
    // caller that no usable reply came.
    if (split == std::string::npos ||
        !ParseHead(all.substr(0, split + 2), reply.status, reply.headers)) {
        reply.status = 0;
        return reply;
    }
    reply.body = all.substr(split + 4);
    if (Lower(reply.Header("transfer-encoding")) == "chunked") reply.body = Dechunk(reply.body);
    return reply;
}

HttpReply Http(int port, const std::string& method, const std::string& path,
               const std::string& body, const std::vector<std::string>& headers) {
    return SendRaw(port, RawRequest(port, method, path, body, headers));
}

HttpReply PostJson(int port, const std::string& path, const std::string& json,
                   const std::vector<std::string>& headers) {
    std::vector<std::string> all = headers;
    all.push_back("Content-Type: application/json");
    return Http(port, "POST", path, json, all);
}

EventReader::EventReader(int port, int receiveBuffer, const std::vector<std::string>& headers) {
    m_fd = ConnectClient(port, receiveBuffer);
    // With no connection m_fd stays -1; Fill then returns false and Next gives no event.
    if (m_fd < 0) return;
    std::string raw = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAccept: text/event-stream\r\n";
    for (const std::string& header : headers) raw += header + "\r\n";
    SendAllOf(m_fd, raw + "\r\n");
    const Steady::time_point until = Steady::now() + std::chrono::seconds(5);
    while (m_buffer.find("\r\n\r\n") == std::string::npos && Fill(until)) {
    }
    const std::size_t split = m_buffer.find("\r\n\r\n");
    if (split == std::string::npos) return;
    m_head = m_buffer.substr(0, split + 2);
    // Bytes read beyond the blank line are the first chunks of the stream and stay in the buffer
    // for Decode.
    m_buffer.erase(0, split + 4);
}

EventReader::~EventReader() {
    if (m_fd >= 0) ::close(m_fd);
}

bool EventReader::Fill(Steady::time_point until) {
    if (m_fd < 0 || m_eof) return false;
    return ReadSomeUntil(m_fd, m_buffer, until, m_eof);
}

void EventReader::Decode() {
    // The stream is chunked: whole chunks move from the raw bytes into the text.
    for (;;) {
        const std::size_t end = m_buffer.find("\r\n");
        if (end == std::string::npos) return;
        const std::size_t size = std::strtoul(m_buffer.substr(0, end).c_str(), nullptr, 16);
        // A chunk moves only when its size line, data and closing line end have all arrived;
        // otherwise it stays for the next Fill. Size 0 marks the end of the stream.
        if (size == 0 || end + 2 + size + 2 > m_buffer.size()) return;
        m_text += m_buffer.substr(end + 2, size);
        m_buffer.erase(0, end + 2 + size + 2);
    }
}

std::optional<EventReader::Event> EventReader::Next(std::chrono::milliseconds timeout) {
    const Steady::time_point until = Steady::now() + timeout;
    for (;;) {
        // Events already received are handed out before the socket is read, one a call, with the
        // rest left in m_text.
        Decode();
        for (std::size_t end = m_text.find("\n\n"); end != std::string::npos;
             end = m_text.find("\n\n")) {
            const std::string block = m_text.substr(0, end);
            m_text.erase(0, end + 2);
            Event event;
            bool any = false;
            std::size_t line = 0;
            while (line <= block.size()) {
                const std::size_t stop = std::min(block.find('\n', line), block.size());
                const std::string field = block.substr(line, stop - line);
                line = stop + 1;
                // A line that begins with a colon is a comment. A block made only of such lines
                // sets no data and is passed over.
                if (field.empty() || field[0] == ':') continue;
                const std::size_t colon = field.find(':');
                const std::string name = field.substr(0, colon);
                std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (name == "id") event.id = value;
                if (name == "event") event.name = value;
                // Several data lines form one value: "data: a" and "data: b" give "a\nb".
                if (name == "data") event.data += (event.data.empty() ? "" : "\n") + value;
                any = any || name == "data";
            }
            if (any) return event;
        }
        if (!Fill(until)) return std::nullopt;
    }
}

std::optional<EventReader::Event> EventReader::NextNamed(const std::string& name,
                                                         std::chrono::milliseconds timeout) {
    const Steady::time_point until = Steady::now() + timeout;
    while (Steady::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        // Passes on only the time that is left, so skipped events do not extend the wait. Events
        // with other names are dropped for good.
        std::optional<Event> event = Next(left);
        if (!event) return std::nullopt;
        if (event->name == name) return event;
    }
    return std::nullopt;
}

bool EventReader::Ended(std::chrono::milliseconds timeout) {
    const Steady::time_point until = Steady::now() + timeout;
    while (!m_eof && Steady::now() < until) {
        // What arrives here is thrown away and never reaches Next, so call this once no more
        // events are wanted.
        std::string drained;
        bool eof = false;
        if (!ReadSomeUntil(m_fd, drained, until, eof) && !eof) continue;
        if (eof) m_eof = true;
    }
    return m_eof;
}
