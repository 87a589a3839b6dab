// The HTTP face's connections as slow, silent, crowding and confused clients meet them:
// tervoltd on the simulated boards, asked over raw sockets, timed by the test's own clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "tests/service/http/HttpServiceFixture.h"

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned kCom = 86;
// request_timeout = 4: a connection that sends nothing, or idles after an answer, goes after 2.
constexpr auto kRequestTimeout = seconds(4);
constexpr auto kIdle = seconds(2);
// How late a close may come: the loop wakes at the deadline, the test's own reads add a little.
constexpr auto kLate = milliseconds(1500);
constexpr std::size_t kMaxClients = 8;

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads until the server closes or `until`; what came is appended to `got`.
bool ClosedBy(int fd, Steady::time_point until, std::string& got) {
    bool eof = false;
    while (!eof && ReadSomeUntil(fd, got, until, eof)) {
    }
    return eof;
}

// Whether the server has closed the connection, without waiting (what came is dropped).
bool ClosedNow(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

std::string Code(const std::string& body) {
    const std::size_t at = body.find("\"code\":\"");
    if (at == std::string::npos) return "";
    const std::size_t end = body.find('"', at + 8);
    return body.substr(at + 8, end - at - 8);
}

class HttpSlowClients : public HttpService {
protected:
    HttpSlowClients() : HttpService(kCom) {}
    std::string HttpKeys() const override {
        return "request_timeout = 4\nmax_clients = " + std::to_string(kMaxClients) + "\n";
    }
    // A client that has sent the start of a request and goes no further.
    std::unique_ptr<Fd> Dripper() {
        auto fd = std::make_unique<Fd>(ConnectClient(m_port));
        EXPECT_GE(fd->get(), 0);
        EXPECT_TRUE(SendAllOf(fd->get(), "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        return fd;
    }
};

TEST_F(HttpSlowClients, ARequestDrippedByteByByteIsClosedAtRequestTimeoutFromItsFirstByte) {
    // A byte every 400 ms: each one well within the idle time and the server library's own
    // timeout, which starts again with every byte; the whole head would take 60 s.
    const std::string head =
        "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a') +
        "\r\n\r\n";
    Fd client(ConnectClient(m_port));
    ASSERT_GE(client.get(), 0);
    const Steady::time_point start = Steady::now();
    std::string got;
    bool eof = false;
    for (std::size_t at = 0; !eof && Steady::now() < start + seconds(15); ++at) {
        if (at < head.size() && ::send(client.get(), &head[at], 1, MSG_NOSIGNAL) != 1) break;
        // The pace of the drip, and the wait for the close.
        ReadSomeUntil(client.get(), got, Steady::now() + milliseconds(400), eof);
    }
    const auto took = Steady::now() - start;
    EXPECT_TRUE(eof || ClosedBy(client.get(), Steady::now() + seconds(1), got));
    EXPECT_GE(took, kRequestTimeout - milliseconds(50));
    EXPECT_LT(took, kRequestTimeout + kLate);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
    EXPECT_NE(m_service->Log().find("its request was not whole within 4 s"), std::string::npos)
        << m_service->Log();
    // And the service answers the next client.
    EXPECT_EQ(Http(m_port, "GET", "/api/boards").status, 200);
}

TEST_F(HttpSlowClients, AnIdleConnectionIsClosedSoonerThanAWorkingOne) {
    struct Case {
        const char* name;
        std::string sent;  // before the connection idles; answered first when not empty
    };
    const Case cases[] = {
        {"it never sends a byte", ""},
        {"it keeps the connection after an answer",
         "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd client(ConnectClient(m_port));
        ASSERT_GE(client.get(), 0);
        std::string got;
        if (!c.sent.empty()) {
            ASSERT_TRUE(SendAllOf(client.get(), c.sent));
            // The whole answer, then nothing more is sent.
            const Steady::time_point until = Steady::now() + seconds(5);
            bool eof = false;
            std::size_t length = std::string::npos;
            for (;;) {
                const std::size_t split = got.find("\r\n\r\n");
                const std::size_t field = got.find("Content-Length: ");
                if (split != std::string::npos && field != std::string::npos && field < split)
                    length = std::stoul(got.substr(field + 16));
                if (length != std::string::npos && got.size() >= split + 4 + length) break;
                ASSERT_TRUE(ReadSomeUntil(client.get(), got, until, eof)) << got;
            }
            ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
            got.clear();
        }
        const Steady::time_point start = Steady::now();
        EXPECT_TRUE(ClosedBy(client.get(), start + kRequestTimeout + kLate, got));
        const auto took = Steady::now() - start;
        EXPECT_GE(took, kIdle - milliseconds(50));
        EXPECT_LT(took, kIdle + kLate);
        EXPECT_TRUE(got.empty()) << got;
    }
}

TEST_F(HttpSlowClients, AHouseFullOfDrippersDoesNotStarveARealClient) {
    // Half again as many drippers as there are slots: each newcomer beyond them closed the
    // one dripping longest.
    std::vector<std::unique_ptr<Fd>> drippers;
    for (std::size_t i = 0; i < kMaxClients + kMaxClients / 2; ++i) drippers.push_back(Dripper());
    const Steady::time_point start = Steady::now();
    const HttpReply reply = Http(m_port, "GET", "/api/boards");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(Steady::now() - start, seconds(1));
    // The real client took the slot of one more dripper; the rest still hold theirs, however
    // slow, until their own time is up.
    std::size_t closed = 0;
    for (const auto& dripper : drippers) closed += ClosedNow(dripper->get()) ? 1 : 0;
    EXPECT_EQ(closed, kMaxClients / 2 + 1);
}

TEST_F(HttpSlowClients, AHouseFullOfEventStreamsKeepsThemAndRefusesTheNewcomer) {
    std::vector<std::unique_ptr<EventReader>> readers;
    for (std::size_t i = 0; i < kMaxClients; ++i) {
        readers.push_back(std::make_unique<EventReader>(m_port));
        ASSERT_TRUE(readers.back()->Next()) << "stream " << i;
    }
    // The newcomer is told so, and closed.
    const HttpReply refused = Http(m_port, "GET", "/api/boards");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(Code(refused.body), "too-many-clients") << refused.body;
    EXPECT_EQ(refused.Header("retry-after"), "1");
    EXPECT_TRUE(refused.closed);
    for (const auto& reader : readers) EXPECT_FALSE(reader->Ended(milliseconds(100)));
    EXPECT_NE(m_service->Log().find("all 8 connections (max_clients) are being answered"),
              std::string::npos)
        << m_service->Log();
}

TEST_F(HttpSlowClients, FramingThatCouldBeReadTwoWaysIsRefusedAndClosed) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    // What a proxy that reads Content-Length would pass on as the body, and a server that
    // reads chunked as a second request: relay 9 switched behind the proxy's back.
    const std::string smuggled =
        "PUT /api/boards/1/relays/9/value HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n1";
    const std::string chunkedEnd = "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string raw;
        const char* why;
    };
    const Case cases[] = {
        {"two different lengths",
         "PUT /api/boards/1/relays/9/value HTTP/1.1\r\n" + host +
             "Content-Length: 1\r\nContent-Length: 2\r\n\r\n1\n",
         "2 Content-Length headers"},
        {"one length twice",
         "PUT /api/boards/1/relays/9/value HTTP/1.1\r\n" + host +
             "Content-Length: 1\r\nContent-Length: 1\r\n\r\n1",
         "2 Content-Length headers"},
        {"a length and chunked, smuggling a request",
         "POST /api/boards/1/relays HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(chunkedEnd.size() + smuggled.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedEnd + smuggled,
         "both Content-Length and Transfer-Encoding"},
        {"a coding besides chunked",
         "PUT /api/boards/1/relays/9/value HTTP/1.1\r\n" + host +
             "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\n1\r\n0\r\n\r\n",
         "is not taken here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = SendRaw(m_port, c.raw);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(Code(reply.body), "bad-request") << reply.body;
        EXPECT_NE(reply.body.find(c.why), std::string::npos) << reply.body;
        EXPECT_EQ(reply.Header("connection"), "close");
        EXPECT_TRUE(reply.closed);
    }
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    // Chunked alone is one plain reading, and served.
    const HttpReply chunked = SendRaw(
        m_port, "PUT /api/boards/1/relays/9/value HTTP/1.1\r\n" + host +
                    "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200) << chunked.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(9));
}

TEST_F(HttpSlowClients, AnOversizedChunkedBodyIsAnswered413BeforeItIsAllSent) {
    constexpr std::size_t kOffered = 20u << 20;  // 20 MiB, in chunks of 64 KiB
    Fd client(ConnectClient(m_port));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendAllOf(client.get(), "POST /api/boards/1/relays HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(m_port) +
                                            "\r\nContent-Type: application/json\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    const Steady::time_point until = Steady::now() + seconds(20);
    std::size_t sent = 0;       // body bytes the server took
    std::size_t chunkSent = 0;  // of the chunk under way
    std::string got;
    bool eof = false;
    while (sent < kOffered && !eof && Steady::now() < until) {
        pollfd p{client.get(), POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // answered, or gone
        const ssize_t n = ::send(client.get(), chunk.data() + chunkSent, chunk.size() - chunkSent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed beneath us
        if (n <= 0) continue;
        chunkSent += static_cast<std::size_t>(n);
        if (chunkSent == chunk.size()) {
            chunkSent = 0;
            sent += 0x10000;
        }
    }
    EXPECT_LT(sent, kOffered / 2) << "the server read on past the bound";
    EXPECT_TRUE(ClosedBy(client.get(), Steady::now() + seconds(5), got));
    ASSERT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_EQ(Code(got), "too-large") << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(Http(m_port, "GET", "/api/boards").status, 200);
}

}  // namespace
