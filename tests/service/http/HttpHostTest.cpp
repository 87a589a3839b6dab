// Whose names the HTTP face answers to: a page of another site that reaches a loopback listener
// under its own name (DNS rebinding) is refused, a trusted proxy's forwarded host counts, and
// the README's reverse-proxy configuration works through a real nginx on a port of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "link/BusVocabulary.h"
#include "service/Config.h"
#include "tests/ctl/Program.h"
#include "tests/service/http/HttpServiceFixture.h"

namespace {

using nlohmann::json;

constexpr unsigned kCom = 91;

std::string Code(const HttpReply& reply) {
    const json body = json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("code") ? body["code"].get<std::string>() : "";
}

std::string Error(const HttpReply& reply) {
    const json body = json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

// A request as the fixture writes it, sent with another Host.
HttpReply WithHost(int port, const std::string& host, const std::string& method,
                   const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) {
    std::string raw = RawRequest(port, method, path, body, headers);
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    raw.replace(raw.find(own), own.size(), "Host: " + host + "\r\n");
    return SendRaw(port, raw);
}

class HttpOnLoopback : public HttpService {
protected:
    HttpOnLoopback() : HttpService(kCom) {}
};

TEST_F(HttpOnLoopback, AnotherNameIsRefusedAndTheListenersOwnPass) {
    const std::string port = std::to_string(m_port);
    // What a page at http://rebind.test:PORT sends once its name resolves to 127.0.0.1.
    const std::string rebound = "rebind.test:" + port;
    for (const char* path : {"/", "/api/boards", "/api/events", "/metrics"}) {
        SCOPED_TRACE(path);
        const HttpReply reply = WithHost(m_port, rebound, "GET", path);
        EXPECT_EQ(reply.status, 421) << reply.body;
        EXPECT_EQ(Code(reply), "unknown-host");
    }
    const HttpReply put = WithHost(m_port, rebound, "PUT", "/api/boards/1/relays/9/value", "1",
                                   {"Origin: http://" + rebound});
    EXPECT_EQ(put.status, 421) << put.body;
    EXPECT_EQ(Error(put), "the Host \"" + rebound +
                              "\" is not a name of this server (a page of another site may reach "
                              "it under a name of its own); if it is a name of this server, add "
                              "it to [http] server_name");
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_NE(m_service->Log().find("refused: the Host \"" + rebound + "\""), std::string::npos)
        << m_service->Log();

    // The machine's own name is one of its names: Home Assistant's link to the page uses it.
    for (const std::string& host :
         std::vector<std::string>{"localhost:" + port, "LOCALHOST", "127.0.0.1:" + port,
                                  "127.0.0.1", ThisHostName() + ":" + port}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(WithHost(m_port, host, "GET", "/api/boards").status, 200);
    }
    // The page opened as http://localhost:PORT/ switches.
    const HttpReply own =
        WithHost(m_port, "localhost:" + port, "PUT", "/api/boards/1/relays/9/value", "1",
                 {"Origin: http://localhost:" + port});
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(9));
}

// curl's answer: the status and the body.
struct CurlReply {
    int status = 0;
    std::string body;
};
CurlReply Curl(const std::string& arguments) {
    const std::string out = Shell("curl -sS --max-time 10 -o - -w '\\n%{http_code}' " + arguments);
    CurlReply reply;
    const std::size_t last = out.rfind('\n');
    if (last == std::string::npos || out.rfind("exit ", 0) == 0) {
        ADD_FAILURE() << "curl " << arguments << ": " << out;
        return reply;
    }
    reply.status = std::atoi(out.c_str() + last + 1);
    reply.body = out.substr(0, last);
    return reply;
}

std::string ErrorOf(const CurlReply& reply) {
    const json body = json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

class HttpBehindProxies : public HttpService {
protected:
    HttpBehindProxies() : HttpService(kCom + 1) {}
    std::string HttpKeys() const override {
        return "server_name = rig.test\ntrusted_proxy = 127.0.0.2\n";
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
};

// Clients on 127.0.0.2 (the trusted proxy) and on 127.0.0.1 (any other) send the same.
TEST_F(HttpBehindProxies, AForwardedHostCountsOnlyFromTheTrustedProxy) {
    const std::string value = Url("/api/boards/1/relays/4/value");
    const std::string forwarded = "-H 'X-Forwarded-Host: rig.test:8443' ";
    const std::string origin = "-H 'Origin: https://rig.test:8443' ";

    CurlReply reply = Curl("--interface 127.0.0.2 -X PUT --data 1 " + forwarded + origin + value);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "1");
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(4));

    // From anyone else the header is not counted: the page's origin is another site then.
    reply = Curl("--interface 127.0.0.1 -X PUT --data 0 " + forwarded + origin + value);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_NE(
        ErrorOf(reply).find("the Origin \"https://rig.test:8443\" is not the host \"127.0.0.1:" +
                            std::to_string(m_port) + "\""),
        std::string::npos)
        << reply.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(4));

    // A forwarded name that is not this server's, from the trusted proxy: refused.
    reply = Curl("--interface 127.0.0.2 -H 'X-Forwarded-Host: rebind.test' " + Url("/api/boards"));
    EXPECT_EQ(reply.status, 421) << reply.body;
    EXPECT_NE(ErrorOf(reply).find(
                  "the X-Forwarded-Host \"rebind.test\" from the trusted proxy 127.0.0.2 is not a "
                  "name of this server; if it is a name of this server, add it to [http] "
                  "server_name"),
              std::string::npos)
        << reply.body;
    // From anyone else the same header is not looked at.
    reply = Curl("--interface 127.0.0.1 -H 'X-Forwarded-Host: rebind.test' " + Url("/api/boards"));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The README's nginx location block, as printed there.
std::string ReadmeProxySnippet() {
    const std::string readme = ReadText(TERVOLT_README);
    const std::size_t begin = readme.find("    location /rig/ {\n");
    if (begin == std::string::npos) return "";
    const std::size_t end = readme.find("\n    }\n", begin);
    if (end == std::string::npos) return "";
    return readme.substr(begin, end + 7 - begin);
}

// nginx as the test's own process: its configuration, pid, logs and temporary files in the
// test's folder, on a free port; stopped when the test ends.
class Nginx {
public:
    Nginx(const std::string& dir, int port, const std::string& locations) : m_port(port) {
        const std::string config = dir + "/nginx.conf";
        std::ofstream(config) << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log "
                              << dir << "/nginx-error.log;\nevents { worker_connections 64; }\n"
                              << "http {\n    access_log off;\n"
                              << "    client_body_temp_path " << dir << "/body;\n"
                              << "    proxy_temp_path " << dir << "/proxy;\n"
                              << "    fastcgi_temp_path " << dir << "/fastcgi;\n"
                              << "    uwsgi_temp_path " << dir << "/uwsgi;\n"
                              << "    scgi_temp_path " << dir << "/scgi;\n"
                              << "    server {\n        listen 127.0.0.1:" << port << ";\n"
                              << locations << "    }\n}\n";
        m_program = std::make_unique<Program>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-p", dir, "-c", config, "-e", dir + "/nginx-error.log", "-g",
                                     "daemon off;"});
    }
    ~Nginx() {
        if (m_program) {
            m_program->Signal(SIGTERM);
            m_program->Wait(std::chrono::seconds(10));
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether it accepts connections within a few seconds.
    bool Ready() {
        return WaitUntil(
            [&] {
                return SendRaw(m_port, "GET / HTTP/1.0\r\n\r\n", std::chrono::seconds(1)).status !=
                       0;
            },
            std::chrono::seconds(10));
    }

private:
    int m_port;
    std::unique_ptr<Program> m_program;
};

TEST_F(HttpBehindProxies, TheReadmesProxyConfigurationWorksOnAPortOfItsOwn) {
    std::string snippet = ReadmeProxySnippet();
    ASSERT_FALSE(snippet.empty()) << "no \"location /rig/ {\" block in " << TERVOLT_README;
    const std::string upstream = "http://127.0.0.1:8080/";
    ASSERT_NE(snippet.find(upstream), std::string::npos) << snippet;
    snippet.replace(snippet.find(upstream), upstream.size(),
                    "http://127.0.0.1:" + std::to_string(m_port) + "/");
    const int port = FreeTcpPort();
    Nginx nginx(m_dir.Path(), port, snippet);
    ASSERT_TRUE(nginx.Ready()) << ReadText(m_dir.Path() + "/nginx-error.log");

    // The browser opened http://rig.test:PORT/rig/ (rig.test is named in server_name).
    const std::string site = "rig.test:" + std::to_string(port);
    const std::string resolve = "--resolve " + site + ":127.0.0.1 ";
    const std::string base = "http://" + site + "/rig";
    const std::string origin = "-H 'Origin: http://" + site + "' ";
    CurlReply reply =
        Curl(resolve + origin + "-X PUT --data 1 " + base + "/api/boards/1/relays/12/value");
    EXPECT_EQ(reply.status, 200) << reply.body << ReadText(m_dir.Path() + "/nginx-error.log");
    EXPECT_EQ(reply.body, "1");
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(12));
    reply = Curl(resolve + origin + "-H 'Content-Type: application/json' -d '{\"on\":[13]}' " +
                 base + "/api/boards/1/relays");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(12) | ChannelBit(13));

    // Another site's page is refused, and told what was compared.
    reply = Curl(resolve + "-H 'Origin: http://evil.test' -X PUT --data 0 " + base +
                 "/api/boards/1/relays/12/value");
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(ErrorOf(reply),
              "a page of another site may not switch relays here: the Origin \"http://evil.test\" "
              "is not the host \"" +
                  site +
                  "\" (scheme, name and port compared); behind a reverse proxy, pass the "
                  "browser's host with its port (proxy_set_header Host $http_host)");
    // A name that is not this server's, through the proxy too.
    const std::string rebound = "rebind.test:" + std::to_string(port);
    reply = Curl("--resolve " + rebound + ":127.0.0.1 -H 'Origin: http://" + rebound +
                 "' -X PUT --data 0 http://" + rebound + "/rig/api/boards/1/relays/12/value");
    EXPECT_EQ(reply.status, 421) << reply.body;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(12) | ChannelBit(13));

    // Events come through as they come, not when a buffer fills.
    const std::string events = Shell("curl -sS -N --max-time 2 " + resolve + base + "/api/events");
    EXPECT_NE(events.find("event: snapshot"), std::string::npos) << events;
}

}  // namespace
