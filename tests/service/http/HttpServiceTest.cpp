// The HTTP face as a client sees it: tervoltd on a simulated bus, asked over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "link/BusVocabulary.h"
#include "tests/ctl/Program.h"
#include "tests/service/http/HttpServiceFixture.h"

namespace {

using nlohmann::json;

constexpr unsigned kCom = 81;

class HttpApi : public HttpService {
protected:
    HttpApi() : HttpService(kCom) {}
    std::string HttpKeys() const override { return "request_timeout = 2\nevent_buffer = 4\n"; }
    // Board 2's relays 1 and 2 never both pulled in.
    std::string Sections() const override { return "[interlock]\ngroup = 2: 1, 2\n"; }
    std::string Value(int board, int relay) {
        return Http(m_port, "GET",
                    "/api/boards/" + std::to_string(board) + "/relays/" + std::to_string(relay) +
                        "/value")
            .body;
    }
    HttpReply Put(int board, int relay, const std::string& value,
                  const std::vector<std::string>& headers = {}) {
        return Http(
            m_port, "PUT",
            "/api/boards/" + std::to_string(board) + "/relays/" + std::to_string(relay) + "/value",
            value, headers);
    }
};

std::string Code(const HttpReply& reply) {
    const json body = json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("code") ? body["code"].get<std::string>() : "";
}

TEST_F(HttpApi, BoardsShowEveryBoardWithItsRelaysAndAge) {
    const HttpReply reply = Http(m_port, "GET", "/api/boards");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["bus"], "bench");
    EXPECT_EQ(body["line"], true);
    EXPECT_EQ(body["read_only"], false);
    ASSERT_EQ(body["boards"].size(), 2u);
    for (const json& board : body["boards"]) {
        EXPECT_EQ(board["online"], true);
        EXPECT_EQ(board["relays"].size(), 32u);
        EXPECT_EQ(board["captions"].size(), 32u);
        EXPECT_EQ(board["bitmap"], "0x00000000");
        EXPECT_GE(board["age_ms"].get<long>(), 0);
        EXPECT_LT(board["age_ms"].get<long>(), 1000);
    }
}

// The captions follow the name file by its modification time; SIGHUP reads it again also when
// the new file kept the old time (cp -p, rsync -t, a configuration tool).
TEST_F(HttpApi, SighupReadsTheNameFileAgainWhateverItsTime) {
    const std::string names = m_dir.Path() + "/name.txt";
    const timespec kept[2] = {{1700000000, 0}, {1700000000, 0}};
    const auto write = [&](const std::string& caption) {
        m_dir.Write("name.txt", "[地址码1]\n第1路名称=" + caption + "\n");
        ASSERT_EQ(::utimensat(AT_FDCWD, names.c_str(), kept, 0), 0);
    };
    const auto caption = [&] {
        const HttpReply reply = Http(m_port, "GET", "/api/boards");
        const json body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body["boards"][0]["captions"][0].get<std::string>() : "";
    };
    write("Pump");
    EXPECT_EQ(caption(), "Pump");
    write("Main pump");
    EXPECT_EQ(caption(), "Pump");  // the same time: the file is taken as unchanged
    ASSERT_EQ(::kill(m_service->Pid(), SIGHUP), 0);
    ASSERT_TRUE(m_service->WaitForLog("SIGHUP: reading the channel name file")) << m_service->Log();
    EXPECT_EQ(caption(), "Main pump");
}

TEST_F(HttpApi, TheValuePathSwitchesAndReadsOneRelay) {
    HttpReply reply = Put(1, 3, "1\n", {"Content-Type: text/plain"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Exactly the digit, no line end: lab frameworks compare the body whole.
    EXPECT_EQ(reply.body, "1");
    EXPECT_EQ(reply.Header("content-length"), "1");
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(3));  // answered once the board has it
    EXPECT_EQ(Value(1, 3), "1");
    EXPECT_EQ(Value(1, 4), "0");
    reply = Put(1, 3, "0");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "0");
    EXPECT_EQ(m_board->Bitmap(0), 0u);
}

TEST_F(HttpApi, SeveralRelaysGoInOneConfirmedCommand) {
    ASSERT_EQ(Put(1, 3, "1").status, 200);
    const std::size_t framesBefore = m_board->FrameCount();
    HttpReply reply = PostJson(m_port, "/api/boards/1/relays", R"({"on":[1,5],"off":[3]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    json state = json::parse(reply.body);
    EXPECT_EQ(state["address"], 1);
    EXPECT_EQ(state["bitmap"], "0x00000011");
    EXPECT_EQ(state["relays"][0], 1);
    EXPECT_EQ(state["relays"][2], 0);
    EXPECT_EQ(state["relays"][4], 1);
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(1) | ChannelBit(5));
    // One switching frame to board 1 (polls aside).
    int switching = 0;
    const auto frames = m_board->Frames();
    for (std::size_t i = framesBefore; i < frames.size(); ++i)
        if (frames[i].bytes[1] == 1 && frames[i].bytes[2] != 0x10) ++switching;
    EXPECT_EQ(switching, 1);

    reply = PostJson(m_port, "/api/boards/1/relays", R"({"set":"0x0000ffff"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["bitmap"], "0x0000ffff");
    EXPECT_EQ(m_board->Bitmap(0), 0x0000ffffu);
}

TEST_F(HttpApi, APulseIsAnsweredWhenItEnds) {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = PostJson(m_port, "/api/boards/1/relays/7/pulse", R"({"ms":300})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(m_board->Bitmap(0) & ChannelBit(7), 0u);
}

TEST_F(HttpApi, PartialWritesFromTwoClientsAtTheSameMomentAreBothKept) {
    struct Pair {
        const char* what;
        std::function<HttpReply()> first, second;
        RelayBitmap after;
    };
    const auto post = [this](const std::string& json) {
        return [this, json] { return PostJson(m_port, "/api/boards/1/relays", json); };
    };
    const Pair pairs[] = {
        {"POST beside POST", post(R"({"on":[9,10,11,12,13,14,15,16]})"),
         post(R"({"on":[17,18,19,20,21,22,23,24]})"), 0x00FFFF00u},
        {"PUT beside POST", [this] { return Put(1, 20, "1"); },
         post(R"({"on":[1,2,3,4,5,6,7,8],"off":[9,10]})"), ChannelBit(20) | 0x000000FFu},
    };
    for (const Pair& pair : pairs) {
        // Several rounds: the two requests meet in every order the loop may see them.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(pair.what) + ", round " + std::to_string(round));
            ASSERT_EQ(PostJson(m_port, "/api/boards/1/relays", R"({"set":"0x00000300"})").status,
                      200);
            std::promise<void> go;
            std::shared_future<void> start = go.get_future().share();
            auto first = std::async(std::launch::async, [&] {
                start.wait();
                return pair.first();
            });
            auto second = std::async(std::launch::async, [&] {
                start.wait();
                return pair.second();
            });
            go.set_value();
            const HttpReply a = first.get();
            const HttpReply b = second.get();
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(b.status, 200) << b.body;
            EXPECT_EQ(m_board->Bitmap(0), pair.after) << "one write undid the other";
        }
    }
}

struct StatusCase {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> headers;
    int status;
    const char* code;  // "" where the answer carries none
};

TEST_F(HttpApi, BadRequestsGetTheirStatusAndCode) {
    const std::string json = "Content-Type: application/json";
    const std::vector<StatusCase> cases = {
        {"value not 0 or 1", "PUT", "/api/boards/1/relays/3/value", "2", {}, 400, "bad-request"},
        {"broken JSON", "POST", "/api/boards/1/relays", "{\"on\":[1", {json}, 400, "bad-request"},
        {"relay out of range in body",
         "POST",
         "/api/boards/1/relays",
         R"({"on":[33]})",
         {json},
         400,
         "bad-request"},
        {"pulse without ms",
         "POST",
         "/api/boards/1/relays/2/pulse",
         "{}",
         {json},
         400,
         "bad-request"},
        {"POST without JSON type",
         "POST",
         "/api/boards/1/relays",
         R"({"on":[1]})",
         {"Content-Type: text/plain"},
         415,
         "unsupported-media-type"},
        {"no such board", "PUT", "/api/boards/9/relays/1/value", "1", {}, 404, "no-board"},
        {"no such board to read", "GET", "/api/boards/9/relays/1/value", "", {}, 404, "no-board"},
        {"no relay 33", "GET", "/api/boards/1/relays/33/value", "", {}, 404, "not-found"},
        {"no such route", "GET", "/api/nothing", "", {}, 404, "not-found"},
        {"wrong method", "DELETE", "/api/boards", "", {}, 405, "method-not-allowed"},
        {"encoded dots", "GET", "/api/boards/%2e%2e/relays/1/value", "", {}, 400, "bad-request"},
        {"dot segments", "GET", "/api/boards/1/../2/relays/1/value", "", {}, 400, "bad-request"},
        {"encoded digit", "GET", "/api/boards/%31/relays/1/value", "", {}, 400, "bad-request"},
        {"body too large",
         "POST",
         "/api/boards/1/relays",
         std::string(5000, ' '),
         {json},
         413,
         "too-large"},
        {"foreign origin",
         "PUT",
         "/api/boards/1/relays/1/value",
         "1",
         {"Origin: http://evil.example"},
         403,
         "foreign-origin"},
        {"cross-site fetch",
         "PUT",
         "/api/boards/1/relays/1/value",
         "1",
         {"Sec-Fetch-Site: cross-site"},
         403,
         "foreign-origin"},
        {"interlock", "PUT", "/api/boards/2/relays/2/value", "1", {}, 409, "interlock"},
    };
    ASSERT_EQ(Put(2, 1, "1").status, 200);  // the interlock case needs relay 1 of board 2 on
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = Http(m_port, c.method, c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(Code(reply), c.code) << reply.body;
    }
    // Nothing of it reached the board but the one relay the test switched.
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_EQ(m_board->Bitmap(1), ChannelBit(1));
    EXPECT_EQ(Http(m_port, "DELETE", "/api/boards").Header("allow"), "GET, HEAD");
}

TEST_F(HttpApi, ARequestFromThisServersOwnPageMaySwitch) {
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(m_port);
    const HttpReply reply = Put(1, 2, "1", {origin});
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(HttpApi, ASilentBoardIs504AndAGoneLineIs503WithRetryAfter) {
    m_board->SetSilent(true);
    HttpReply reply = Put(1, 1, "1");
    EXPECT_EQ(reply.status, 504) << reply.body;
    EXPECT_EQ(Code(reply), "silent");
    m_board->SetSilent(false);
    ASSERT_TRUE(WaitUntil([&] {
        return json::parse(Http(m_port, "GET", "/api/boards").body)["boards"][0]["online"] == true;
    }));

    m_board->Pull();
    ASSERT_TRUE(WaitUntil([&] { return Put(1, 1, "1").status == 503; })) << m_service->Log();
    reply = Put(1, 1, "1");
    EXPECT_EQ(Code(reply), "line-gone") << reply.body;
    EXPECT_EQ(reply.Header("retry-after"), "1");
    const json boards = json::parse(Http(m_port, "GET", "/api/boards").body);
    EXPECT_EQ(boards["line"], false);
    EXPECT_EQ(boards["boards"][0]["online"], false);
}

TEST_F(HttpApi, HalfRequestsAndLongLinesEndWithoutHarm) {
    // A request that never ends is closed once the request timeout passed.
    const auto start = std::chrono::steady_clock::now();
    HttpReply reply =
        SendRaw(m_port, "GET /api/boards HTTP/1.1\r\nHost: x\r\n", std::chrono::seconds(8));
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A header line longer than the server keeps for a request.
    reply = SendRaw(m_port, "GET /api/boards HTTP/1.1\r\nHost: x\r\nX-Long: " +
                                std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(reply.status == 431 || reply.status == 413 || reply.status == 400 ||
                (reply.status == 0 && reply.closed))
        << reply.status;
    // Line noise.
    reply = SendRaw(m_port, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                std::string(64, '\xff') + "\r\n\r\n");
    EXPECT_TRUE(reply.status == 400 || reply.closed) << reply.status;
    // And the service still answers.
    EXPECT_EQ(Http(m_port, "GET", "/api/boards").status, 200);
}

TEST_F(HttpApi, ThePageIsServedWithItsGuards) {
    const HttpReply reply = Http(m_port, "GET", "/");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.Header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_LE(reply.body.size(), 30u * 1024);
    EXPECT_NE(reply.body.find("<html"), std::string::npos);
}

TEST_F(HttpApi, EventsStartWithASnapshotAndFollowEveryChange) {
    EventReader reader(m_port);
    EXPECT_NE(reader.Head().find("text/event-stream"), std::string::npos) << reader.Head();
    const auto snapshot = reader.Next();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "snapshot");
    EXPECT_EQ(json::parse(snapshot->data)["boards"].size(), 2u);

    ASSERT_EQ(Put(2, 5, "1").status, 200);
    const auto state = reader.NextNamed("state");
    ASSERT_TRUE(state);
    const json data = json::parse(state->data);
    EXPECT_EQ(data["address"], 2);
    EXPECT_EQ(data["bitmap"], "0x00000010");
    EXPECT_GT(std::stoull(state->id), std::stoull(snapshot->id));

    m_board->SetSilent(true);
    const auto gone = reader.NextNamed("availability");
    ASSERT_TRUE(gone);
    EXPECT_EQ(json::parse(gone->data)["online"], false);
    m_board->SetSilent(false);
}

TEST_F(HttpApi, AReaderThatStopsReadingIsDroppedAndMemoryStaysFlat) {
    // Small buffers on both sides, so the stream's own bound is what ends it.
    EventReader slow(m_port, 2048);
    ASSERT_TRUE(slow.Next());  // the snapshot; then no more reading
    EventReader keen(m_port);
    ASSERT_TRUE(keen.Next());
    const long before = StatusKib(m_service->Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    // State changes until the slow reader is let go: each toggle is one event. On a loaded
    // machine a reply may come late and a command fail; the events are what counts here.
    bool dropped = false;
    int confirmed = 0;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        if (Put(1, 1 + i % 32, i / 32 % 2 == 0 ? "1" : "0").status == 200) {
            ++confirmed;
            ASSERT_TRUE(keen.NextNamed("state")) << "the keen reader lost events at " << i;
        }
        if (i % 20 == 19) dropped = m_service->Log().find("dropped") != std::string::npos;
    }
    EXPECT_TRUE(dropped) << m_service->Log();
    EXPECT_GT(confirmed, 0);
    EXPECT_TRUE(slow.Ended(std::chrono::seconds(20)));
    // The reader that kept up is still served.
    ASSERT_TRUE(WaitUntil([&] { return Put(2, 9, "1").status == 200; }));
    bool board2Seen = false;
    for (auto event = keen.NextNamed("state"); event && !board2Seen;
         event = board2Seen ? event : keen.NextNamed("state"))
        board2Seen = json::parse(event->data)["address"] == 2;
    EXPECT_TRUE(board2Seen);
    [[maybe_unused]] const long after = StatusKib(m_service->Pid(), "VmRSS");
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer holds freed memory back in its quarantine: no measure there.)
    EXPECT_LT(after - before, 2048) << before << " KiB before, " << after << " KiB after";
#endif
}

TEST_F(HttpApi, MetricsAreReadByPrometheusOwnParser) {
    ASSERT_EQ(Put(1, 1, "1").status, 200);
    ASSERT_EQ(Put(2, 2, "1").status, 200);
    const HttpReply reply = Http(m_port, "GET", "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = m_dir.Write("metrics.txt", reply.body);
    const std::string script = m_dir.Write("parse.py", R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(sample.labels.items()))
        print(sample.name, labels, sample.value)
)");
    FILE* pipe = ::popen(("/usr/bin/python3 " + script + " " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string parsed;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) parsed += line;
    ASSERT_EQ(::pclose(pipe), 0) << parsed;
    for (const char* expected :
         {"tervoltd_line_up bus=bench 1.0", "tervoltd_boards_online bus=bench 2.0",
          "tervoltd_commands_total bus=bench,outcome=ok,source=http 127.0.0.1 2.0",
          "tervoltd_command_latency_seconds_count bus=bench 2.0", "tervoltd_exchanges_total",
          "tervoltd_clients bus=bench,face=http"}) {
        EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;
    }
}

TEST_F(HttpApi, AStopAnswersTheRequestsThatWaitAndEndsTheStreams) {
    EventReader reader(m_port);
    ASSERT_TRUE(reader.Next());
    auto pulse = std::async(std::launch::async, [&] {
        return PostJson(m_port, "/api/boards/1/relays/8/pulse", R"({"ms":60000})");
    });
    ASSERT_TRUE(WaitUntil([&] { return (m_board->Bitmap(0) & ChannelBit(8)) != 0; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_service->Terminate(), 0) << m_service->Log();
    m_service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(pulse.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const HttpReply reply = pulse.get();
    // A pulse ends at once when the service stops: not the pulse that was asked for.
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(Code(reply), "stopping") << reply.body;
    EXPECT_NE(reply.body.find("ended early"), std::string::npos) << reply.body;
    EXPECT_EQ(m_board->Bitmap(0) & ChannelBit(8), 0u) << "the relay was left pulled in";
    EXPECT_TRUE(reader.Ended(std::chrono::seconds(2)));
}

TEST_F(HttpApi, TervoltctlFindingThePortBusyNamesTheWebAddress) {
    Program ctl(TERVOLTCTL, {"-p", "COM" + std::to_string(kCom), "on", "4"});
    ASSERT_EQ(ctl.Wait(std::chrono::seconds(30)), 5) << ctl.err;
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/";
    EXPECT_NE(ctl.err.find("tervoltd (PID " + std::to_string(m_service->Pid()) +
                           ") serves this port as bus bench"),
              std::string::npos)
        << ctl.err;
    EXPECT_NE(ctl.err.find("web page and HTTP API at " + url), std::string::npos) << ctl.err;
    EXPECT_EQ(ctl.err.find("--broker"), std::string::npos) << ctl.err;  // no MQTT face here
    EXPECT_EQ(m_board->Bitmap(0), 0u);
}

class HttpReadOnly : public HttpService {
protected:
    HttpReadOnly() : HttpService(kCom + 1) {}
    std::string HttpKeys() const override { return "read_only = true\n"; }
};

TEST_F(HttpReadOnly, ShowsTheBusAndSwitchesNothing) {
    const HttpReply reply = Http(m_port, "PUT", "/api/boards/1/relays/1/value", "1");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(Code(reply), "read-only");
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_EQ(Http(m_port, "GET", "/api/boards/1/relays/1/value").body, "0");
    // The page learns it before a tap, from the boards and from the events' snapshot.
    EXPECT_EQ(json::parse(Http(m_port, "GET", "/api/boards").body)["read_only"], true);
    EventReader reader(m_port);
    const auto snapshot = reader.Next();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(json::parse(snapshot->data)["read_only"], true);
}

class HttpWithPasswords : public HttpService {
protected:
    HttpWithPasswords() : HttpService(kCom + 2) {}
    std::string HttpKeys() const override {
        // "openssl passwd -6 -salt tervolt 'open sesame'"
        FILE* pipe = ::popen("openssl passwd -6 -salt tervolt 'open sesame'", "r");
        char hash[256] = {};
        if (pipe != nullptr) {
            if (std::fgets(hash, sizeof hash, pipe) == nullptr) hash[0] = 0;
            ::pclose(pipe);
        }
        std::string line = std::string("anna:") + hash;
        const std::string path = m_dir.Write("web.passwd", line);
        ::chmod(path.c_str(), 0600);
        return "password_file = " + path + "\n";
    }
};

TEST_F(HttpWithPasswords, EveryRequestNeedsTheRightCredentials) {
    // "anna:open sesame", "anna:wrong", "bob:open sesame"
    const std::string good = "Authorization: Basic YW5uYTpvcGVuIHNlc2FtZQ==";
    const std::string wrong = "Authorization: Basic YW5uYTp3cm9uZw==";
    const std::string stranger = "Authorization: Basic Ym9iOm9wZW4gc2VzYW1l";
    for (const char* path : {"/", "/api/boards", "/metrics", "/api/events"}) {
        SCOPED_TRACE(path);
        const HttpReply none = Http(m_port, "GET", path);
        EXPECT_EQ(none.status, 401);
        EXPECT_NE(none.Header("www-authenticate").find("Basic realm="), std::string::npos);
        EXPECT_EQ(Http(m_port, "GET", path, "", {wrong}).status, 401);
        EXPECT_EQ(Http(m_port, "GET", path, "", {stranger}).status, 401);
    }
    EXPECT_EQ(Http(m_port, "PUT", "/api/boards/1/relays/4/value", "1", {wrong}).status, 401);
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    const HttpReply reply = Http(m_port, "PUT", "/api/boards/1/relays/4/value", "1", {good});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(4));
    EXPECT_EQ(Http(m_port, "GET", "/api/boards", "", {good}).status, 200);
    // Wrong credentials are logged once for the client, not once per request.
    const std::string log = m_service->Log();
    std::size_t said = 0;
    for (std::size_t at = log.find("wrong credentials"); at != std::string::npos;
         at = log.find("wrong credentials", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
}

TEST_F(HttpWithPasswords, AClientThatKeepsGuessingIsRefusedWithoutAHash) {
    const std::string good = "Authorization: Basic YW5uYTpvcGVuIHNlc2FtZQ==";
    for (int i = 0; i < 10; ++i) {
        const std::string guess = "anna:guess" + std::to_string(i);
        // "anna:guessN" in base64 through the shell's own tool, no encoder of ours.
        FILE* pipe = ::popen(("printf %s '" + guess + "' | base64 -w0").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char encoded[128] = {};
        ASSERT_NE(std::fgets(encoded, sizeof encoded, pipe), nullptr);
        ::pclose(pipe);
        EXPECT_EQ(
            Http(m_port, "GET", "/api/boards", "", {std::string("Authorization: Basic ") + encoded})
                .status,
            401);
    }
    const HttpReply locked = Http(m_port, "GET", "/api/boards", "", {good});
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.Header("retry-after"), "60");
    EXPECT_NE(m_service->Log().find("refused for 60 s"), std::string::npos) << m_service->Log();
}

}  // namespace

namespace {

class HttpOverTls : public HttpService {
protected:
    HttpOverTls() : HttpService(kCom + 3) {}
    std::string HttpKeys() const override {
        const std::string dir = m_dir.Path();
        const std::string made = Shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " +
            dir + "/web.key -out " + dir +
            "/web.crt -days 2 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1");
        if (made.rfind("exit ", 0) == 0) ADD_FAILURE() << made;
        return "cert_file = " + dir + "/web.crt\nkey_file = " + dir + "/web.key\n";
    }
};

TEST_F(HttpOverTls, TheApiIsServedOverTlsAndNotInTheClear) {
    const std::string base = "https://127.0.0.1:" + std::to_string(m_port);
    const std::string curl = "curl -sS --max-time 5 --cacert " + m_dir.Path() + "/web.crt ";
    EXPECT_EQ(Shell(curl + "-X PUT --data 1 " + base + "/api/boards/1/relays/6/value"), "1");
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(6));
    EXPECT_NE(Shell(curl + base + "/api/boards").find("\"bus\":\"bench\""), std::string::npos);
    // Plain HTTP on the TLS port is told, in plain text, where to go instead; no answer of
    // the API.
    const HttpReply plain = Http(m_port, "GET", "/api/boards");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(plain.body, "This port speaks HTTPS only: use " + base + "/\n");
    EXPECT_TRUE(plain.closed);
    // And HTTPS is still served after it.
    EXPECT_EQ(Shell(curl + base + "/api/boards/1/relays/6/value"), "1");
    EXPECT_NE(m_service->Log().find("at https://127.0.0.1:"), std::string::npos);
}

// The policy lets the page's own inline scripts run by their hashes, and nothing else: the hash
// is made from the page when the program is built, so it follows every edit of the page.
TEST_F(HttpApi, ThePolicyAllowsExactlyThePagesOwnScripts) {
    const HttpReply reply = Http(m_port, "GET", "/");
    ASSERT_EQ(reply.status, 200);
    const std::string policy = reply.Header("content-security-policy");
    const std::size_t directive = policy.find("script-src ");
    ASSERT_NE(directive, std::string::npos) << policy;
    std::set<std::string> allowed;
    {
        const std::size_t end = policy.find(';', directive);
        std::istringstream sources(policy.substr(directive + 11, end - directive - 11));
        for (std::string source; sources >> source;) allowed.insert(source);
    }
    // Every inline script of the page as served, hashed by openssl as a browser hashes it (the
    // text between the tags, line ends made LF).
    std::string lower = reply.body;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::set<std::string> hashes;
    for (std::size_t at = lower.find("<script"); at != std::string::npos;
         at = lower.find("<script", at + 1)) {
        const std::size_t open = lower.find('>', at);
        const std::size_t close = lower.find("</script", open);
        ASSERT_NE(close, std::string::npos);
        if (lower.substr(at, open - at).find(" src=") != std::string::npos) continue;
        std::string script = reply.body.substr(open + 1, close - open - 1);
        for (std::size_t cr = script.find('\r'); cr != std::string::npos; cr = script.find('\r'))
            script.replace(cr, script.compare(cr, 2, "\r\n") == 0 ? 2 : 1, "\n");
        const std::string file = m_dir.Write("script.js", script);
        std::string hash = Shell("openssl dgst -sha256 -binary " + file + " | base64 -w0");
        hashes.insert("'sha256-" + hash + "'");
    }
    ASSERT_FALSE(hashes.empty()) << "the page has no inline script";
    // Nothing beside them: no 'unsafe-inline', which would let an injected script run too.
    EXPECT_EQ(allowed, hashes) << policy;
}

}  // namespace

namespace {

TEST_F(HttpOverTls, AnOversizedChunkedBodyIsAnswered413OverTlsToo) {
    // Python's TLS client, as the test's own HTTP client speaks no TLS: it sends chunks of 64 KiB
    // up to 20 MiB until the server stops it, then reads the answer.
    const std::string script = m_dir.Write("big.py", R"(import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
raw = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10)
client = context.wrap_socket(raw, server_hostname="127.0.0.1")
client.sendall(b"POST /api/boards/1/relays HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
sent = 0
try:
    while sent < 20 << 20:
        client.sendall(chunk)
        sent += 0x10000
except OSError:
    pass
answer = b""
try:
    while True:
        data = client.recv(4096)
        if not data:
            break
        answer += data
except OSError:
    pass
print(sent)
print(answer.decode("utf-8", "replace"))
)");
    const std::string out = Shell("/usr/bin/python3 " + script + " " + m_dir.Path() + "/web.crt " +
                                  std::to_string(m_port));
    const std::size_t sent = std::strtoul(out.c_str(), nullptr, 10);
    EXPECT_LT(sent, 10u << 20) << out;
    EXPECT_NE(out.find("\nHTTP/1.1 413 "), std::string::npos) << out;
    EXPECT_NE(out.find("\"code\":\"too-large\""), std::string::npos) << out;
}

}  // namespace
