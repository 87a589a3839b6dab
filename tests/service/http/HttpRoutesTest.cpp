// The routes as a request names them: the path as sent, the method, the board and relay
// numbers, and the status of each path that matches nothing.
#include <gtest/gtest.h>

#include <string>

#include "service/http/HttpApi.h"

namespace {

// One request and the answer expected for it. The status decides which of the later fields Check
// looks at, so a row may leave the others at any value.
struct RouteCase {
    const char* method;
    // A std::string and not a char pointer, because one row carries a zero byte inside its path.
    std::string path;
    int status;
    HttpRoute route = HttpRoute::Page;  // status 200
    // The values expected when a route has no such number: /api/boards gives -1 and 0, while
    // /api/boards/17/relays gives 17 and still 0.
    int address = -1;
    int channel = 0;
    const char* allowOrWhy = "";  // 405: the allow list; 400/404: a fragment of `why`
};

void Check(const RouteCase& c) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch m = MatchRoute(c.method, c.path);
    // A wrong status leaves this function but not the caller's loop, so the remaining rows still
    // run. The trace above names the row that failed.
    ASSERT_EQ(m.status, c.status) << m.why;
    if (c.status == 200) {
        EXPECT_EQ(m.route, c.route);
        EXPECT_EQ(m.address, c.address);
        EXPECT_EQ(m.channel, c.channel);
    } else if (c.status == 405) {
        // The allow list is compared whole, so the order of its methods counts. The reason must
        // contain the same list.
        EXPECT_EQ(m.allow, c.allowOrWhy);
        EXPECT_NE(m.why.find(c.allowOrWhy), std::string::npos) << m.why;
    } else {
        // A fragment is enough here, which leaves the wording free. An empty one would match any
        // reason, so rows for 400 and 404 have to give one.
        EXPECT_NE(m.why.find(c.allowOrWhy), std::string::npos) << m.why;
    }
}

TEST(HttpRoutes, EveryRouteWithItsMethods) {
    using R = HttpRoute;
    // HEAD is accepted wherever GET is. The rows with 0, 255 and 32 sit on the edges of the number
    // ranges.
    const RouteCase cases[] = {
        {"GET", "/", 200, R::Page},
        {"HEAD", "/", 200, R::Page},
        {"GET", "/api/boards", 200, R::Boards},
        {"HEAD", "/api/boards", 200, R::Boards},
        {"GET", "/api/events", 200, R::Events},
        {"HEAD", "/api/events", 200, R::Events},
        {"GET", "/metrics", 200, R::Metrics},
        {"HEAD", "/metrics", 200, R::Metrics},
        {"GET", "/api/boards/1/relays/3/value", 200, R::RelayValue, 1, 3},
        {"HEAD", "/api/boards/1/relays/3/value", 200, R::RelayValue, 1, 3},
        {"PUT", "/api/boards/255/relays/32/value", 200, R::RelayValue, 255, 32},
        {"PUT", "/api/boards/0/relays/1/value", 200, R::RelayValue, 0, 1},
        {"POST", "/api/boards/17/relays", 200, R::Relays, 17},
        {"POST", "/api/boards/200/relays/10/pulse", 200, R::Pulse, 200, 10},
    };
    for (const RouteCase& c : cases) Check(c);
}

TEST(HttpRoutes, AKnownRouteTellsTheMethodsItTakes) {
    // The path is known in these rows, so the answer is 405 and not 404, even for a method in the
    // wrong case. The empty braces fill the route, which is not compared for this status.
    const RouteCase cases[] = {
        {"POST", "/", 405, {}, -1, 0, "GET, HEAD"},
        {"PUT", "/api/boards", 405, {}, -1, 0, "GET, HEAD"},
        {"DELETE", "/api/events", 405, {}, -1, 0, "GET, HEAD"},
        {"POST", "/metrics", 405, {}, -1, 0, "GET, HEAD"},
        {"POST", "/api/boards/1/relays/3/value", 405, {}, -1, 0, "GET, HEAD, PUT"},
        {"DELETE", "/api/boards/1/relays/3/value", 405, {}, -1, 0, "GET, HEAD, PUT"},
        {"GET", "/api/boards/1/relays", 405, {}, -1, 0, "POST"},
        {"HEAD", "/api/boards/1/relays", 405, {}, -1, 0, "POST"},
        {"PUT", "/api/boards/1/relays", 405, {}, -1, 0, "POST"},
        {"GET", "/api/boards/1/relays/3/pulse", 405, {}, -1, 0, "POST"},
        // Methods are case-sensitive.
        {"get", "/api/boards", 405, {}, -1, 0, "GET, HEAD"},
        {"put", "/api/boards/1/relays/3/value", 405, {}, -1, 0, "GET, HEAD, PUT"},
        {"OPTIONS", "/metrics", 405, {}, -1, 0, "GET, HEAD"},
    };
    for (const RouteCase& c : cases) Check(c);
}

TEST(HttpRoutes, BoardAndRelayNumbersAreDecimalInRange) {
    // Board 255 is the last that matches and 256 the first refused; relays run from 1 to 32. The
    // number with twenty digits exceeds 64 bits and must be refused, not wrapped into range.
    // Numbers have one spelling each, so 01 is not board 1. The number is judged before the
    // method: DELETE on board 300 gives 404, where a board in range would give 405.
    const RouteCase cases[] = {
        {"GET", "/api/boards/256/relays/1/value", 404, {}, -1, 0, "no board 256"},
        {"GET", "/api/boards/1000/relays/1/value", 404, {}, -1, 0, "addresses are 0 to 255"},
        {"GET", "/api/boards/99999999999999999999/relays/1/value", 404, {}, -1, 0, "no board"},
        {"GET", "/api/boards/01/relays/1/value", 404, {}, -1, 0, "leading zeros"},
        {"GET", "/api/boards/00/relays/1/value", 404, {}, -1, 0, "leading zeros"},
        {"GET", "/api/boards/+1/relays/1/value", 404, {}, -1, 0, "without sign"},
        {"GET", "/api/boards/-1/relays/1/value", 404, {}, -1, 0, "no board \"-1\""},
        {"GET", "/api/boards/0x10/relays/1/value", 404, {}, -1, 0, "in decimal"},
        {"GET", "/api/boards/one/relays/1/value", 404, {}, -1, 0, "no board \"one\""},
        {"GET", "/api/boards/1 /relays/1/value", 404, {}, -1, 0, "no board"},
        {"GET", "/api/boards/1/relays/33/value", 404, {}, -1, 0, "no relay 33: relays are 1 to 32"},
        {"GET", "/api/boards/1/relays/0/value", 404, {}, -1, 0, "no relay 0: relays are 1 to 32"},
        {"GET", "/api/boards/1/relays/03/value", 404, {}, -1, 0, "leading zeros"},
        {"POST", "/api/boards/1/relays/x/pulse", 404, {}, -1, 0, "no relay \"x\""},
        {"POST", "/api/boards/300/relays", 404, {}, -1, 0, "no board 300"},
        // A board that cannot be is no resource, whatever the method.
        {"DELETE", "/api/boards/300/relays", 404, {}, -1, 0, "no board 300"},
        // Whether a board is served is for the server to say: any address 0..255 matches.
        {"POST", "/api/boards/0/relays", 200, HttpRoute::Relays, 0},
        {"POST", "/api/boards/255/relays", 200, HttpRoute::Relays, 255},
        {"GET", "/api/boards/10/relays/10/value", 200, HttpRoute::RelayValue, 10, 10},
    };
    for (const RouteCase& c : cases) Check(c);
    // A long number is shown cut short, not whole.
    const RouteMatch m = MatchRoute("GET", "/api/boards/" + std::string(200, '9') + "/relays");
    EXPECT_EQ(m.status, 404);
    EXPECT_LT(m.why.size(), 120u) << m.why;
}

TEST(HttpRoutes, PathsOfNoRouteAreNotFound) {
    // Matching is exact in case and in trailing slashes. In /api/boards/x/y/2/value the segment y
    // stands where relays belongs, and the answer is "no resource" rather than "no board": the
    // fixed segments must fit before a number is judged.
    const char* paths[] = {"/api",
                           "/api/",
                           "/api/boards/",
                           "/metrics/",
                           "/api/events/",
                           "/api/boards/1",
                           "/api/boards/1/",
                           "/api/boards/1/relays/",
                           "/api/boards/1/relays/2",
                           "/api/boards/1/relays/2/value/",
                           "/api/boards/1/relays/2/toggle",
                           "/api/boards/1/relays/2/value/x",
                           "/API/boards",
                           "/Metrics",
                           "/index.html",
                           "/api/board",
                           "/api/boards/1/relay/2/value",
                           "/api/boards/x/y/2/value",
                           "/favicon.ico"};
    for (const char* path : paths) Check({"GET", path, 404, {}, -1, 0, "no resource"});
    // A single slash too many at the end gets a hint in the reason, while the status stays 404.
    EXPECT_NE(MatchRoute("GET", "/api/boards/").why.find("without the last /"), std::string::npos);
}

TEST(HttpRoutes, BadPathsAreRefusedBeforeAnyRoute) {
    // Percent signs are refused outright, so %31 does not become board 1 and no second spelling of
    // a path exists. The row with the zero byte gives its length: 11 characters, the zero and the
    // x make 13, where a plain literal would end at the zero.
    const RouteCase cases[] = {
        {"GET", "/api/boards/%31/relays", 400, {}, -1, 0, "'%'"},
        {"GET", "/api/boards/1/relays/%2e%2e/value", 400, {}, -1, 0, "never decoded"},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 400, {}, -1, 0, "'%'"},
        {"GET", "/api%2Fboards", 400, {}, -1, 0, "'%'"},
        {"GET", "/api/boards/1/../2", 400, {}, -1, 0, "\"..\" segment"},
        {"GET", "/api/boards/..", 400, {}, -1, 0, "\"..\" segment"},
        {"GET", "/..", 400, {}, -1, 0, "\"..\" segment"},
        {"GET", "/api/./boards", 400, {}, -1, 0, "\".\" segment"},
        {"GET", "/.", 400, {}, -1, 0, "\".\" segment"},
        {"GET", "//", 400, {}, -1, 0, "empty segment"},
        {"GET", "//api/boards", 400, {}, -1, 0, "empty segment"},
        {"GET", "/api//boards", 400, {}, -1, 0, "empty segment"},
        {"GET", "/api/boards//", 400, {}, -1, 0, "empty segment"},
        {"GET", "/api\\boards", 400, {}, -1, 0, "backslash"},
        {"GET", std::string("/api/boards\0x", 13), 400, {}, -1, 0, "control character"},
        {"GET", "/api/boards\r\n", 400, {}, -1, 0, "control character"},
        {"GET", "/api/\tboards", 400, {}, -1, 0, "control character"},
        {"GET", "/api/boards\x7f", 400, {}, -1, 0, "control character"},
        {"GET", "", 400, {}, -1, 0, "does not begin with /"},
        {"GET", "api/boards", 400, {}, -1, 0, "does not begin with /"},
        {"GET", "*", 400, {}, -1, 0, "does not begin with /"},
        {"GET", "http://host/api/boards", 400, {}, -1, 0, "does not begin with /"},
        // A bad path is 400 whatever the method.
        {"BREW", "/api/../metrics", 400, {}, -1, 0, "\"..\" segment"},
        // Dots inside a segment are no dot segment.
        {"GET", "/api/boards/...", 404, {}, -1, 0, "no resource"},
        {"GET", "/.well-known", 404, {}, -1, 0, "no resource"},
    };
    for (const RouteCase& c : cases) Check(c);
}

TEST(HttpRoutes, LongPathsAreBadUpTo256BytesAllowed) {
    // 256 bytes exactly still matches what it names (here nothing); one more is refused.
    const std::string at = "/" + std::string(255, 'a');
    ASSERT_EQ(at.size(), 256u);
    Check({"GET", at, 404, {}, -1, 0, "no resource"});
    Check({"GET", at + "a", 400, {}, -1, 0, "longer than 256 bytes"});
    // These slashes would also be empty segments. Expecting the length as the reason fixes the
    // order: length is checked before the segments are looked at.
    Check({"GET", "/api/boards" + std::string(100000, '/'), 400, {}, -1, 0, "longer than 256"});
    // The why of a long unknown path is short: it is written to a log and sent back.
    EXPECT_LT(MatchRoute("GET", at).why.size(), 200u);
}

TEST(HttpRoutes, WhysShowNoRawControlBytes) {
    // The bad bytes sit in the board, in the relay, in an unknown path and in the method, since a
    // reason may quote any of them.
    const std::pair<std::string, std::string> requests[] = {
        {"GET", "/api/boards/\x01\x02/relays"},
        {"GET", "/api/boards/1/relays/\xff\xfe/value"},
        {"GET", "/\x1b[31mred"},
        {"GET", "/caf\xc3\xa9"},
        {"PU\nT", "/metrics"},
        {"\x1b[2J", "/api/boards/1/relays"},
    };
    for (const auto& [method, path] : requests) {
        const RouteMatch m = MatchRoute(method, path);
        // Which refusal it is does not matter here; the other tests settle the status.
        EXPECT_NE(m.status, 200) << path;
        EXPECT_FALSE(m.why.empty());
        for (const char c : m.why) {
            // Plain char may be signed, and the cast makes the range check mean the same either
            // way.
            const auto byte = static_cast<unsigned char>(c);
            // Only printable ASCII, 0x20 to 0x7E, may appear. Even the valid UTF-8 bytes C3 A9
            // must therefore be shown in some other form.
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << m.why;
        }
    }
}

TEST(HttpRoutes, OnlyReadingMethodsLeaveStateAlone) {
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(ChangesState(method));
    // Unknown and misspelt methods count as changing: the same-origin check errs on the safe side.
    for (const char* method : {"PUT", "POST", "DELETE", "PATCH", "get", "BREW", ""})
        EXPECT_TRUE(ChangesState(method)) << method;
}

}  // namespace
