// The bodies of the requests that switch relays, and their Content-Type: what is taken, what
// is refused and with which words, and that no input at all makes a parser throw or crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "service/http/HttpApi.h"

namespace {

// A why is sent back and logged: one line of printable ASCII.
void ExpectPrintable(const std::string& why) {
    for (const char c : why) {
        // Read as unsigned, a byte such as 0xc3 compares as 195 and fails the upper bound, whether
        // or not plain char is signed here. A line feed (0x0a) fails the lower one.
        const auto byte = static_cast<unsigned char>(c);
        // ASSERT_TRUE returns from this helper only: the scan stops at the first bad byte, but the
        // calling test goes on unless it checks for itself.
        ASSERT_TRUE(byte >= 0x20 && byte < 0x7F) << why;
    }
}

TEST(HttpValueBody, ZeroOrOneWithBlanksAndOneLineEnd) {
    struct Case {
        std::string body;
        bool on;
    };
    // Spaces and tabs may stand on either side of the digit, and one line end, LF or CRLF, may
    // close the body. The blanks come before the line end, as in " 1 \r\n".
    const Case good[] = {{"0", false},      {"1", true},         {" 1", true},
                         {"\t0 ", false},   {"1\n", true},       {"0\r\n", false},
                         {" 1 \r\n", true}, {"\t\t1\t\n", true}, {"  0  ", false}};
    for (const Case& c : good) {
        SCOPED_TRACE(c.body);
        // Starts as the opposite of the expected state, so a parser that returned true without
        // writing the result would fail the comparison below.
        bool on = !c.on;
        std::string why;
        ASSERT_TRUE(ParseValueBody(c.body, on, why)) << why;
        EXPECT_EQ(on, c.on);
    }
}

TEST(HttpValueBody, AnythingElseIsRefusedQuotingWhatCame) {
    struct Case {
        std::string body;
        const char* why;
    };
    // Each why is a fragment that the message must contain. Bytes outside printable ASCII are
    // expected as \x and two hex digits, and a quote with a backslash before it. The body with a
    // NUL is built with its length, because a plain literal would end at the NUL and become the
    // valid "1".
    const Case bad[] = {
        {"", "empty"},
        {"2", "must be 0 or 1, not \"2\""},
        {"01", "\"01\""},
        {"1 1", "\"1 1\""},
        {"true", "\"true\""},
        {"on", "\"on\""},
        {"1\n\n", "\"1\\x0a\\x0a\""},
        {"1\r\n\r\n", "must be 0 or 1"},
        {"\n1", "must be 0 or 1"},
        {"1\r", "\"1\\x0d\""},
        {"\n", "must be 0 or 1"},
        {std::string("1\0", 2), "\"1\\x00\""},
        {"\"1\"", "\"\\\"1\\\"\""},
        {"1\n ", "must be 0 or 1"},
        // At most 16 bytes of what was sent are shown.
        {"0123456789abcdefXYZ", "\"0123456789abcdef...\""},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.body);
        bool on = false;
        std::string why;
        EXPECT_FALSE(ParseValueBody(c.body, on, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        ExpectPrintable(why);
    }
    bool on = false;
    std::string why;
    // 5000 valid digits are still not one value, and the message must stay below 80 characters:
    // its length may not grow with the body.
    EXPECT_FALSE(ParseValueBody(std::string(5000, '1'), on, why));
    EXPECT_LT(why.size(), 80u) << why;
}

struct RelaysGood {
    const char* body;
    // Bit n-1 stands for relay n. The mask holds the relays that the body names, the bitmap those
    // of them to be on: on 1 and 3 with off 2 gives mask 0x7 and bitmap 0x5.
    RelayBitmap mask;
    RelayBitmap bitmap;
};

TEST(HttpRelaysBody, ListsAndBitmapsGiveMaskAndStates) {
    // A "set" covers all 32 relays, so its mask is full even for "0x1": relays 2 to 32 are
    // switched off. A relay repeated within one list counts once, an empty list is fine while the
    // other names a relay, and keys may come in either order.
    const RelaysGood cases[] = {
        {R"({"on":[1,3],"off":[2]})", 0x7, 0x5},
        {R"({"on":[32]})", 0x80000000u, 0x80000000u},
        {R"({"off":[1]})", 0x1, 0x0},
        {R"({"on":[1,1,1]})", 0x1, 0x1},
        {R"({"on":[],"off":[5]})", 0x10, 0x0},
        {R"({"off":[2],"on":[31]})", 0x40000002u, 0x40000000u},
        {" {\n \"on\" : [ 1 ] ,\t\"off\":[32] } \r\n", 0x80000001u, 0x1},
        {R"({"set":"0x0000ffff"})", 0xFFFFFFFFu, 0x0000FFFFu},
        {R"({"set":"0xFFFFFFFF"})", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {R"({"set":"0xdeadBEEF"})", 0xFFFFFFFFu, 0xDEADBEEFu},
        {R"({"set":"0x1"})", 0xFFFFFFFFu, 0x1},
        {R"({"set":"0x0"})", 0xFFFFFFFFu, 0x0},
        {R"({"set":0})", 0xFFFFFFFFu, 0x0},
        {R"({"set":4294967295})", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {R"({"set":65535})", 0xFFFFFFFFu, 0xFFFFu},
    };
    for (const RelaysGood& c : cases) {
        SCOPED_TRACE(c.body);
        // Neither value is expected by any case, so a field that the parser left unwritten, or
        // only added bits to, shows up.
        RelaysChange change{0xAA, 0xBB};
        std::string why;
        ASSERT_TRUE(ParseRelaysBody(c.body, change, why)) << why;
        EXPECT_EQ(change.mask, c.mask);
        EXPECT_EQ(change.bitmap, c.bitmap);
    }
}

// A refused body and a fragment of its message, used for both the relays and the pulse parser. The
// body is a std::string so that it can also hold bytes that are not text.
struct BodyBad {
    std::string body;
    const char* why;
};

TEST(HttpRelaysBody, RefusalsSayWhatIsWrong) {
    // The type of a number matters, not only its value: 2.0 is refused although it is whole.
    // 18446744073709551616 is 2^64, one past the largest 64-bit integer, and is no relay number,
    // while 1e400 exceeds a double and counts as not JSON. Relays in both lists are reported in
    // ascending order, so off [3,2] yields "2,3". A lone \xff is not UTF-8 and so not JSON; a
    // valid UTF-8 key passes that step and is refused as unknown, with its bytes escaped.
    const BodyBad cases[] = {
        {"", "the body is empty: send {\"on\":[1,3]"},
        {" \r\n", "the body is empty"},
        {"{", "not JSON"},
        {R"({"on":[1],})", "not JSON"},
        {"on=1", "not JSON"},
        {"{\"on\":[1]} x", "not JSON"},
        {"[1,2]", "must be a JSON object"},
        {"null", "must be a JSON object"},
        {"\"0xff\"", "must be a JSON object"},
        {"{}", "nothing to switch"},
        {R"({"on":[],"off":[]})", "nothing to switch"},
        {R"({"on":[]})", "nothing to switch"},
        {R"({"on":[33]})", "\"on\" names relay 33: relays are 1 to 32"},
        {R"({"off":[0]})", "\"off\" names relay 0"},
        {R"({"on":[-1]})", "names relay -1"},
        {R"({"on":[1.5]})", "not a relay number"},
        {R"({"on":[2.0]})", "not a relay number"},
        {R"({"on":["1"]})", "not a relay number"},
        {R"({"on":[[1]]})", "not a relay number"},
        {R"({"on":[null]})", "not a relay number"},
        {R"({"on":[true]})", "not a relay number"},
        {R"({"on":[18446744073709551616]})", "not a relay number"},
        {R"({"on":[1e400]})", "not JSON"},
        {R"({"on":1})", "must be a list"},
        {R"({"on":"1,3"})", "must be a list"},
        {R"({"off":{"1":true}})", "must be a list"},
        {R"({"on":[1],"off":[1]})", "relay 1 is both in \"on\" and in \"off\""},
        {R"({"on":[1,2,3],"off":[3,2]})", "relays 2,3 are both"},
        {R"({"set":"0x"})", "\"set\" must be a bitmap"},
        {R"({"set":"0x123456789"})", "\"set\" must be a bitmap"},
        {R"({"set":"ffff"})", "not \"ffff\""},
        {R"({"set":"0xg"})", "\"set\" must be a bitmap"},
        {R"({"set":"0x 1"})", "\"set\" must be a bitmap"},
        {R"({"set":"-0x1"})", "\"set\" must be a bitmap"},
        {R"({"set":-1})", "\"set\" must be a bitmap"},
        {R"({"set":4294967296})", "not 4294967296"},
        {R"({"set":1.0})", "\"set\" must be a bitmap"},
        {R"({"set":true})", "\"set\" must be a bitmap"},
        {R"({"set":null})", "\"set\" must be a bitmap"},
        {R"({"set":[1]})", "\"set\" must be a bitmap"},
        {R"({"set":"0x1","on":[1]})", "do not mix"},
        {R"({"off":[],"set":0})", "do not mix"},
        {R"({"toggle":[1]})", "unknown key \"toggle\""},
        {R"({"on":[1],"extra":1})", "unknown key \"extra\""},
        {R"({"ON":[1]})", "unknown key \"ON\""},
        {R"({"a\u0001":1})", "unknown key \"a\\x01\""},
        {"{\"on\":[1],\"\xff\":1}", "not JSON"},
        {"{\"on\":[1],\"caf\xc3\xa9\":1}", "unknown key \"caf\\xc3\\xa9\""},
    };
    for (const BodyBad& c : cases) {
        SCOPED_TRACE(c.body);
        // Both markers are nonzero, so a parser that cleared the change before refusing would be
        // caught as well.
        RelaysChange change{0x12, 0x34};
        std::string why;
        EXPECT_FALSE(ParseRelaysBody(c.body, change, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        ExpectPrintable(why);
        // A refused body leaves the change as it was.
        EXPECT_EQ(change.mask, 0x12u);
        EXPECT_EQ(change.bitmap, 0x34u);
    }
}

TEST(HttpPulseBody, MillisecondsFromOneToADay) {
    // The first pair spells out its type, from which the list's element type is deduced; the two
    // braced pairs after it are converted to that type.
    for (const auto& [body, ms] : {std::pair<const char*, std::uint32_t>{R"({"ms":1})", 1},
                                   {R"({"ms":500})", 500},
                                   {R"( { "ms" : 86400000 } )", 86400000}}) {
        SCOPED_TRACE(body);
        std::uint32_t got = 0;
        std::string why;
        ASSERT_TRUE(ParsePulseBody(body, got, why)) << why;
        EXPECT_EQ(got, ms);
    }
    // The upper limit is 24 * 60 * 60 * 1000 = 86400000. 4294967796 is 2^32 + 500: cut to 32 bits
    // it would become a valid 500, so the range has to be checked before narrowing. The message
    // repeats the value as JSON writes it, so 500.0 keeps its fraction and "500" its quotes.
    const BodyBad cases[] = {
        {R"({"ms":0})", "\"ms\" must be a whole number of milliseconds, 1 to 86400000; got 0"},
        {R"({"ms":86400001})", "1 to 86400000; got 86400001"},
        {R"({"ms":4294967796})", "got 4294967796"},
        {R"({"ms":-5})", "; got -5"},
        {R"({"ms":1.5})", "; got 1.5"},
        {R"({"ms":500.0})", "whole number of milliseconds, 1 to 86400000; got 500.0"},
        {R"({"ms":"500"})", "; got \"500\""},
        {R"({"ms":null})", "; got null"},
        {R"({})", "the body must name \"ms\", a whole number of milliseconds"},
        {R"({"ms":500,"x":1})", "unknown key \"x\": the body takes only \"ms\""},
        {R"({"MS":500})", "unknown key \"MS\""},
        {R"({"duration":500})", "unknown key \"duration\""},
        {"[500]", "must be a JSON object"},
        {"500", "must be a JSON object"},
        {"", "the body is empty: send {\"ms\":500}"},
        {"  \n", "the body is empty"},
        {"{\"ms\":5", "not JSON"},
    };
    for (const BodyBad& c : cases) {
        SCOPED_TRACE(c.body);
        // A marker that no body here contains: a refusal must not write the result.
        std::uint32_t ms = 77;
        std::string why;
        EXPECT_FALSE(ParsePulseBody(c.body, ms, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        ExpectPrintable(why);
        EXPECT_EQ(ms, 77u);
    }
}

TEST(HttpContentType, JsonWithOrWithoutParameters) {
    // Letter case is ignored, as are blanks around the type, and whatever follows the semicolon
    // does not matter, even when nothing does.
    for (const char* type :
         {"application/json", "Application/JSON", "APPLICATION/JSON",
          "application/json; charset=utf-8", "application/json;charset=UTF-8", " application/json ",
          "application/json ; charset=utf-8", "application/json;"})
        EXPECT_TRUE(IsJsonType(type)) << type;
    // The whole type before the semicolon has to match: a longer or shorter name, a blank inside
    // it or a list with a comma fails, and so does JSON named only in a parameter.
    for (const char* type :
         {"", " ", "application/jsonx", "text/json", "application/json-patch+json",
          "application/x-json", "application/ json", "json", "application/jso",
          "application/javascript", "text/plain; application/json", "application/json,text/html",
          "multipart/form-data"})
        EXPECT_FALSE(IsJsonType(type)) << type;
}

// The parsers take whatever a client sends: random bytes, and valid bodies with bytes changed,
// cut, doubled or inserted. None may throw or crash; what they take must be a coherent change.
TEST(HttpBodies, NoInputMakesAParserThrowOrCrash) {
    // The fixed seed gives the same bodies on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(20261218);
    const std::vector<std::string> seeds = {R"({"on":[1,3],"off":[2]})",
                                            R"({"set":"0x0000ffff"})",
                                            R"({"set":4294967295})",
                                            R"({"ms":500})",
                                            "1\r\n",
                                            R"({"on":[32],"off":[]})",
                                            "{\"on\":[1],\"x\":\"\\u00e9\\ud800\"}"};
    // The letters are enough to spell true, false and null and the keys on, off, set and ms.
    const std::string jsonBytes = "{}[]\":,0123456789-+.eExX onftrsuaml\\/u\r\n\t";
    // Yields 0 to n-1. n must be at least 1, since n - 1 would wrap around at zero.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto randomByte = [&] { return static_cast<char>(pick(256)); };
    // Counts bodies taken by the relays parser only.
    std::size_t accepted = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string body;
        switch (round % 3) {
            case 0:  // any bytes
                // The length, 0 to 63, is drawn once before the loop, so empty bodies occur too.
                for (std::size_t n = pick(64); n > 0; --n) body += randomByte();
                break;
            case 1:  // JSON's own characters, often nearly valid
                for (std::size_t n = pick(40); n > 0; --n)
                    body += jsonBytes[pick(jsonBytes.size())];
                break;
            default:  // a valid body, mutated a few times
                body = seeds[pick(seeds.size())];
                // One to three changes. An erase can leave nothing, and pick(0) is not allowed, so
                // the loop then stops early.
                for (std::size_t n = 1 + pick(3); n > 0 && !body.empty(); --n) {
                    const std::size_t at = pick(body.size());
                    switch (pick(4)) {
                        case 0:
                            body[at] = randomByte();
                            break;
                        case 1:
                            body.erase(at, 1 + pick(4));
                            break;
                        case 2:
                            body.insert(at, 1, jsonBytes[pick(jsonBytes.size())]);
                            break;
                        default:
                            // substr returns a copy, so the body can be inserted into itself. One
                            // to six bytes are doubled in place: "500" can become "5500".
                            body.insert(at, body.substr(at, 1 + pick(6)));
                            break;
                    }
                }
        }
        // PrintToString escapes control bytes and NULs, which keeps the failing body readable in
        // the report.
        SCOPED_TRACE(::testing::PrintToString(body));
        RelaysChange change;
        std::string why;
        bool ok = false;
        // The assignment sits inside the macro so that the result survives the check for
        // exceptions.
        ASSERT_NO_THROW(ok = ParseRelaysBody(body, change, why));
        if (ok) {
            ++accepted;
            // A body that names no relay must be refused, so an accepted one has a mask. No state
            // bit may lie outside it: mask 0x7 with bitmap 0x5 passes, bitmap 0x8 would not.
            EXPECT_NE(change.mask, 0u);
            EXPECT_EQ(change.bitmap & ~change.mask, 0u);
        } else {
            ASSERT_FALSE(why.empty());
            ExpectPrintable(why);
        }
        std::uint32_t ms = 0;
        // Emptied so that the message checked next cannot be the relays parser's.
        why.clear();
        ASSERT_NO_THROW(ok = ParsePulseBody(body, ms, why));
        if (ok) {
            EXPECT_GE(ms, 1u);
            EXPECT_LE(ms, 86400000u);
        } else {
            ExpectPrintable(why);
        }
        bool on = false;
        why.clear();
        ASSERT_NO_THROW(ok = ParseValueBody(body, on, why));
        if (!ok) ExpectPrintable(why);
        // Only the absence of an exception counts here; either answer is fine for such a string.
        ASSERT_NO_THROW(IsJsonType(body));
        // A fatal failure inside ExpectPrintable does not leave this loop, so it is checked here:
        // the run ends at the first bad body instead of repeating the report for thousands more.
        if (HasFatalFailure()) return;
    }
    // The mutations keep some bodies valid: the accepting paths were taken too.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
