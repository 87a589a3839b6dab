// The answers to requests that carry a Response Topic: their JSON, and that each is given once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mqtt/Topics.h"
#include "service/mqtt/Responses.h"

namespace {

using json = nlohmann::json;

// Checks how answers to requests are built, kept and addressed. ResponsePayload turns an outcome
// into JSON, which the tests parse again instead of comparing text. Responses keeps a route under
// its request id from Hold until Take or TakeAll, and finished answers from Defer until
// TakeDeferred; Bytes counts both and must return to zero once they are taken out. Refusal is
// asked before Hold and gives an empty string when the request fits. ResponseTopicProblem and
// ResponsePrefixProblem follow the same convention, with an empty string meaning allowed.
TEST(Responses, AConfirmedRequestCarriesTheStateInTheStateTopicsForm) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781584200125));
    ResponseOutcome outcome;
    outcome.ok = true;
    outcome.address = 7;
    // Relay n is bit n-1: the low bits 101 put relays 1 and 3 on and leave relay 2 off. Bit 31 is
    // set too, so the value needs the full unsigned 32 bits.
    outcome.state = 0x80000005u;
    outcome.stateAt = at;
    const json answer = json::parse(ResponsePayload(outcome));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["address"], 7);
    EXPECT_EQ(answer["state"], json::parse(BoardStateJson(0x80000005u, at)));
    EXPECT_EQ(answer["state"]["relays"]["3"], "ON");
    EXPECT_EQ(answer["state"]["relays"]["2"], "OFF");
    // The parsed answer is const, and operator[] with a missing key is undefined there, so absence
    // has to be tested with contains.
    EXPECT_FALSE(answer.contains("error"));
    EXPECT_FALSE(answer.contains("code"));
}

TEST(Responses, FailuresSayWhyForProgramsAndPeople) {
    struct Case {
        const char* what;
        ResponseOutcome outcome;
        // A nullptr in the table becomes JSON null, so a failure without a state must still carry
        // the key "state".
        json state;
        const char* code;
    };
    // A failure can still have a state: the board reported 0x1, which was not what was asked for.
    ResponseOutcome mismatch{
        false, 1, 0x1u, {}, ResultCodeOf(BusOutcome::Mismatch), "not confirmed after 3 attempts"};
    ResponseOutcome silent{false,
                           2,
                           std::nullopt,
                           {},
                           ResultCodeOf(BusOutcome::Silent),
                           "no reply from the board at address 2"};
    // Address -1 stands for no address and must come out as null, not as a number. The quotes in
    // the error text also have to survive JSON escaping.
    ResponseOutcome badTopic{
        false, -1, std::nullopt, {}, ResultCode::kBadRequest, "\"x\" is not a board address"};
    const Case cases[] = {
        {"another state: what the board reports", mismatch, json::parse(BoardStateJson(0x1u, {})),
         "not-confirmed"},
        {"silent: no state", silent, nullptr, "silent"},
        {"bad address: none", badTopic, nullptr, "bad-request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json answer = json::parse(ResponsePayload(c.outcome));
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["state"], c.state);
        EXPECT_EQ(answer["code"], c.code);
        EXPECT_EQ(answer["error"], c.outcome.error);
        if (c.outcome.address < 0)
            EXPECT_TRUE(answer["address"].is_null());
        else
            EXPECT_EQ(answer["address"], c.outcome.address);
    }
    EXPECT_STREQ(ResultCodeOf(BusOutcome::Garbled), "garbled");
    EXPECT_STREQ(ResultCodeOf(BusOutcome::Gone), "line-gone");
    // Success is never reported as a failure code of its own.
    EXPECT_STREQ(ResultCodeOf(BusOutcome::Ok), "bad-request");
}

// Without a second argument the correlation data is present but empty; absent data needs an
// explicit std::nullopt. The last field, the expiry, is left unset.
ResponseRoute Route(std::string topic, std::optional<std::string> correlation = std::string()) {
    return {std::move(topic), std::move(correlation), std::nullopt};
}

TEST(Responses, EachRouteIsAnsweredOnce) {
    Responses responses;
    // The length is given because the data starts with a NUL byte, at which a plain C string would
    // end.
    responses.Hold(4, Route("reply/a", std::string("\x00\x01", 2)));
    responses.Hold(5, Route("reply/b", "c"));
    const auto first = responses.Take(4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "reply/a");
    EXPECT_EQ(first->correlation, std::string("\x00\x01", 2));
    EXPECT_FALSE(responses.Take(4));
    EXPECT_FALSE(responses.Take(99));
    // The result is keyed by request id. Id 4 was taken before, so 5 alone is left.
    const auto rest = responses.TakeAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.at(5).topic, "reply/b");
    EXPECT_EQ(responses.Waiting(), 0u);
    EXPECT_EQ(responses.Bytes(), 0u);
}

TEST(Responses, WaitingRequestsAreBoundedByCountAndBytesPerSourceAndInAll) {
    ResponseLimits limits;
    limits.count = 6;
    limits.countPerSource = 3;
    limits.bytes = 1000;
    limits.bytesPerSource = 400;
    Responses responses(limits);
    std::uint64_t id = 1;
    // One source: three requests, then it alone is refused.
    for (int i = 0; i < 3; ++i) {
        // Refusal only judges and reserves nothing; it is Hold that uses up the share.
        ASSERT_EQ(responses.Refusal(Route("r/a")), "");
        responses.Hold(id++, Route("r/a"));
    }
    EXPECT_NE(responses.Refusal(Route("r/a")).find("too many requests of r/a"), std::string::npos);
    EXPECT_EQ(responses.Refusal(Route("r/b")), "");
    // Bytes: a request larger than a source may hold is refused however empty the queue is.
    EXPECT_NE(responses.Refusal(Route("r/c", std::string(400, 'x'))), "");
    responses.Hold(id++, Route("r/c", std::string(300, 'x')));
    // 300 bytes held plus 100 more reach the source's limit of 400 with the correlation data
    // alone.
    EXPECT_NE(responses.Refusal(Route("r/c", std::string(100, 'x'))), "");
    // In all: 1000 bytes; r/d fits its own limit, not the total.
    responses.Hold(id++, Route("r/d", std::string(390, 'x')));
    // The correlation data would come to 300 + 390 + 300 = 990, and this would be the sixth
    // request of six allowed. The refusal therefore depends on the byte total counting more than
    // that data.
    EXPECT_NE(responses.Refusal(Route("r/e", std::string(300, 'x'))).find("too many requests wait"),
              std::string::npos);
    // Answered requests free their share.
    responses.Take(1);
    // Two of the three places of r/a are still in use, so one more fits.
    EXPECT_EQ(responses.Refusal(Route("r/a")), "");
    responses.TakeAll();
    EXPECT_EQ(responses.Bytes(), 0u);
    EXPECT_EQ(responses.Refusal(Route("r/c", std::string(300, 'x'))), "");
}

TEST(Responses, AnswersWaitForTheBrokerInOrderUnlessTheirAskerGaveUp) {
    const auto now = Responses::Clock::time_point(std::chrono::hours(5));
    Responses responses;
    ResponseRoute late = Route("r/late", std::nullopt);
    // Defer is given no time and accepts this answer although its expiry has passed; TakeDeferred
    // compares it with the `now` it is handed, so the test needs no sleeping.
    late.expiry = now - std::chrono::seconds(1);
    ResponseRoute waiting = Route("r/two", "c2");
    waiting.expiry = now + std::chrono::seconds(3);
    EXPECT_TRUE(responses.Defer({Route("r/one", ""), "1"}));
    EXPECT_TRUE(responses.Defer({late, "late"}));
    EXPECT_TRUE(responses.Defer({waiting, "2"}));
    EXPECT_GT(responses.Bytes(), 0u);
    const auto ready = responses.TakeDeferred(now);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].payload, "1");
    // Empty correlation data stays empty, not absent.
    EXPECT_EQ(ready[0].route.correlation, std::optional<std::string>(""));
    EXPECT_EQ(ready[1].payload, "2");
    EXPECT_TRUE(responses.TakeDeferred(now).empty());
    // The bytes of the dropped late answer are released as well, not just those of the two handed
    // out.
    EXPECT_EQ(responses.Bytes(), 0u);
    // Bounded as the requests are.
    ResponseLimits small;
    small.bytes = 10;
    Responses tight(small);
    EXPECT_FALSE(tight.Defer({Route("r/x"), std::string(20, 'a')}));
}

TEST(Responses, AnswersGoOnlyBelowTheResponsePrefix) {
    const TopicNames names{"tervolt/hall", "homeassistant", "hall"};
    const std::string prefix = "tervolt/hall/response/";
    // This makes 3 + 250 + 1 = 254 levels in 523 characters. That is longer than the 322-character
    // topic below that is "too long", yet the reason must name the depth.
    const std::string deep = [] {
        std::string t = "tervolt/hall/response/";
        for (int i = 0; i < 250; ++i) t += "l/";
        return t + "x";
    }();
    struct Case {
        std::string topic;
        const char* problem;  // part of the reason; "" when allowed
    };
    const Case cases[] = {
        {"tervolt/hall/response/tervoltctl-12-ab", ""},
        {"tervolt/hall/response/node-red/flow 1", ""},
        {"", "empty"},
        {"tervolt/hall/status", "below tervolt/hall/response/"},
        {"tervolt/hall/1/relay/3/set", "below"},
        {"tervolt/other/1/relay/3/set", "below"},
        {"homeassistant/device/tervolt_hall_1/config", "below"},
        {"tervolt/hall/response/", "below"},
        {"tervolt/hall/response/+", "wildcard"},
        {"tervolt/hall/response/#", "wildcard"},
        {deep, "too deep"},
        {"tervolt/hall/response/" + std::string(300, 'a'), "too long"},
        {"tervolt/hall/response/a//b", "empty level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic.substr(0, 60));
        const std::string problem = ResponseTopicProblem(names, prefix, c.topic);
        // Allowed topics need an exact comparison, since searching for an empty string succeeds in
        // any text.
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // A prefix a site chose: nothing of any bus's boards or status may fall below it.
    EXPECT_EQ(ResponseTopicProblem(names, "tervolt/", "tervolt/hall/1/relay/3/set"),
              "its response topic is a topic of a bus's boards");
    EXPECT_EQ(ResponseTopicProblem(names, "answers/", "answers/me"), "");
    struct Prefix {
        const char* prefix;
        bool good;
    };
    // "tervolt/" is refused because this bus's own topics lie below it, while "tervolt/other/x/"
    // is beside them and passes. Under "tervolt/hall/", the response branch is accepted but a
    // board number or status is not.
    const Prefix prefixes[] = {
        {"answers/", true},         {"tervolt/hall/response/", true}, {"tervolt/other/x/", true},
        {"tervolt/", false},        {"homeassistant/", false},        {"tervolt/hall/", false},
        {"tervolt/hall/7/", false}, {"tervolt/hall/status/", false},  {"a/+/", false},
    };
    for (const Prefix& p : prefixes) {
        SCOPED_TRACE(p.prefix);
        EXPECT_EQ(ResponsePrefixProblem(names, p.prefix).empty(), p.good)
            << ResponsePrefixProblem(names, p.prefix);
    }
}

}  // namespace
