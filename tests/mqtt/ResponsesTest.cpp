// The answers to requests that carry a Response Topic: their JSON, and that each is given once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mqtt/Responses.h"
#include "mqtt/Topics.h"

namespace {

using json = nlohmann::json;

// 0x80000005 has bits 0, 2 and 31 set, so relays 1, 3 and 32 are on and relay 2 is off. The state
// is compared as parsed JSON, so spacing and key order do not count. On success the error and code
// keys are absent, not null.
TEST(Responses, AConfirmedRequestCarriesTheStateInTheStateTopicsForm) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781584200125));
    ResponseOutcome outcome;
    outcome.ok = true;
    outcome.address = 7;
    outcome.state = 0x80000005u;
    outcome.stateAt = at;
    const json answer = json::parse(ResponsePayload(outcome));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["address"], 7);
    EXPECT_EQ(answer["state"], json::parse(BoardStateJson(0x80000005u, at)));
    EXPECT_EQ(answer["state"]["relays"]["3"], "ON");
    EXPECT_EQ(answer["state"]["relays"]["2"], "OFF");
    EXPECT_FALSE(answer.contains("error"));
    EXPECT_FALSE(answer.contains("code"));
}

TEST(Responses, FailuresSayWhyForProgramsAndPeople) {
    struct Case {
        const char* what;
        ResponseOutcome outcome;
        json state;
        const char* code;
    };
    // The board did answer here, with a state other than the one asked for, so the outcome carries
    // that state although it failed.
    ResponseOutcome mismatch{
        false, 1, 0x1u, {}, ResponseCodeOf(BusOutcome::Mismatch), "not confirmed after 3 attempts"};
    ResponseOutcome silent{false,
                           2,
                           std::nullopt,
                           {},
                           ResponseCodeOf(BusOutcome::Silent),
                           "no reply from the board at address 2"};
    // No address could be read from the request; -1 marks that and becomes null in the JSON.
    ResponseOutcome badTopic{
        false, -1, std::nullopt, {}, ResponseCode::kBadRequest, "\"x\" is not a board address"};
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
        // A nullptr in the table is a JSON null. The answer is const, so indexing cannot add a
        // key: state has to be present even when there is nothing to report.
        EXPECT_EQ(answer["state"], c.state);
        EXPECT_EQ(answer["code"], c.code);
        EXPECT_EQ(answer["error"], c.outcome.error);
        if (c.outcome.address < 0)
            EXPECT_TRUE(answer["address"].is_null());
        else
            EXPECT_EQ(answer["address"], c.outcome.address);
    }
    EXPECT_STREQ(ResponseCodeOf(BusOutcome::Garbled), "garbled");
    EXPECT_STREQ(ResponseCodeOf(BusOutcome::Gone), "line-gone");
    // Success is never reported as a failure code of its own.
    EXPECT_STREQ(ResponseCodeOf(BusOutcome::Ok), "bad-request");
}

// Take removes the route it returns, so a second Take of the same id finds nothing, just like an
// id that was never held. TakeAll hands over what is left, keyed by id, and empties the store.
TEST(Responses, EachRouteIsAnsweredOnce) {
    Responses responses;
    // The length is given because the correlation data is binary: built from the literal alone,
    // the string would end at the leading zero byte.
    responses.Hold(4, {"reply/a", std::string("\x00\x01", 2)});
    responses.Hold(5, {"reply/b", "c"});
    const auto first = responses.Take(4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "reply/a");
    EXPECT_EQ(first->correlation, std::string("\x00\x01", 2));
    EXPECT_FALSE(responses.Take(4));
    EXPECT_FALSE(responses.Take(99));
    const auto rest = responses.TakeAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.at(5).topic, "reply/b");
    EXPECT_EQ(responses.Waiting(), 0u);
    // Ids 4 and 5 can be held again because their routes were taken. With kLimit routes waiting
    // the store reports itself full.
    for (std::uint64_t id = 1; id <= Responses::kLimit; ++id) responses.Hold(id, {"t", ""});
    EXPECT_TRUE(responses.Full());
}

}  // namespace
