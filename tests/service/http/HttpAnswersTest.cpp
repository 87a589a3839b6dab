// What the HTTP face says back: the status of each outcome, the JSON of errors, boards and
// states, and Server-Sent Events read back as a browser reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/ResultCodes.h"
#include "service/http/HttpApi.h"

namespace {

using nlohmann::json;

TEST(HttpStatus, EveryRefusalAndOutcomeHasItsStatus) {
    CommandResult ok;
    ok.ok = true;
    EXPECT_EQ(HttpStatusOf(ok), 200);

    struct Refused {
        CommandRefusal refusal;
        int status;
        const char* code;
    };
    // The codes are checked along with the statuses because several refusals share 503, and only
    // the code tells a client whether the queue was full, the line was down or the service was
    // stopping.
    for (const Refused& c : {Refused{CommandRefusal::Interlock, 409, ResultCode::kInterlock},
                             Refused{CommandRefusal::QueueFull, 503, ResultCode::kQueueFull},
                             Refused{CommandRefusal::LineDown, 503, ResultCode::kLineGone},
                             Refused{CommandRefusal::Stopping, 503, ResultCode::kStopping},
                             Refused{CommandRefusal::NoBoard, 404, ResultCode::kNoBoard},
                             Refused{CommandRefusal::ReadOnly, 403, ResultCode::kReadOnly},
                             Refused{CommandRefusal::Invalid, 400, ResultCode::kBadRequest}}) {
        CommandResult result;
        result.refusal = c.refusal;
        // A refusal decides, whatever outcome field is left beside it.
        result.outcome = BusOutcome::Silent;
        SCOPED_TRACE(c.code);
        EXPECT_EQ(HttpStatusOf(result), c.status);
        // Compares the characters; EXPECT_EQ on two const char pointers would compare addresses.
        EXPECT_STREQ(ResultCodeOf(result), c.code);
    }

    struct Ended {
        BusOutcome outcome;
        int status;
        const char* code;
    };
    // Here the refusal keeps its default, so the outcome decides. Gone and Interrupted give the
    // same code and status as the refusals LineDown and Stopping: a client sees one answer whether
    // the command failed before or during its run.
    for (const Ended& c : {Ended{BusOutcome::Silent, 504, ResultCode::kSilent},
                           Ended{BusOutcome::Garbled, 504, ResultCode::kGarbled},
                           Ended{BusOutcome::Mismatch, 502, ResultCode::kNotConfirmed},
                           Ended{BusOutcome::Gone, 503, ResultCode::kLineGone},
                           Ended{BusOutcome::Expired, 503, ResultCode::kExpired},
                           Ended{BusOutcome::Interrupted, 503, ResultCode::kStopping}}) {
        CommandResult result;
        result.outcome = c.outcome;
        SCOPED_TRACE(c.code);
        EXPECT_EQ(HttpStatusOf(result), c.status);
        EXPECT_STREQ(ResultCodeOf(result), c.code);
    }

    // A failure without any reason is the service's fault, never a success.
    CommandResult reasonless;
    EXPECT_EQ(HttpStatusOf(reasonless), 500);
}

TEST(HttpJson, ErrorBodyIsCodeThenError) {
    // Compared as text because the order of the keys is part of the check; a parsed json object
    // keeps its keys sorted and would hide it.
    EXPECT_EQ(ErrorBody("interlock", "relay 1 of board 1 is on"),
              R"({"code":"interlock","error":"relay 1 of board 1 is on"})");
    // Quotes, line ends and bytes that are no UTF-8 still give valid JSON.
    const std::string body = ErrorBody("bad-request", "not \"2\"\n\xff\xfe end");
    const json parsed = json::parse(body);
    // Each byte that cannot be UTF-8 becomes one replacement character, EF BF BD, so the two bad
    // bytes give two of them and the text around them survives.
    EXPECT_EQ(parsed["error"], "not \"2\"\n\xEF\xBF\xBD\xEF\xBF\xBD end");
    // The line end in the message must be written as an escape, which keeps the whole body on one
    // line.
    EXPECT_EQ(body.find('\n'), std::string::npos);
}

// A board with every value known, used by several tests. Its captions cover plain text, text
// beyond ASCII and quotes, at both ends of the list.
BoardShown Known() {
    BoardShown board;
    board.address = 1;
    board.captions.assign(32, "");
    board.captions[0] = "Pump";
    board.captions[1] = "冷却泵";
    board.captions[31] = "Lamp \"A\"";
    board.online = true;
    // Bits 0, 2 and 31 are set, so the relays array must hold 1 at indexes 0, 2 and 31: the lowest
    // bit comes first.
    board.bitmap = 0x80000005u;
    board.ageMs = 123;
    return board;
}

TEST(HttpJson, ABoardInTheDocumentedShape) {
    const std::string text = BoardJson(Known());
    // Builds the 32 expected captions as JSON text, with a comma after each but the last.
    std::string captions;
    for (int i = 0; i < 32; ++i) {
        captions += i == 0    ? "\"Pump\""
                    : i == 1  ? "\"冷却泵\""
                    : i == 31 ? "\"Lamp \\\"A\\\"\""
                              : "\"\"";
        if (i < 31) captions += ",";
    }
    EXPECT_EQ(text, "{\"address\":1,\"captions\":[" + captions +
                        "],\"online\":true,\"bitmap\":\"0x80000005\",\"relays\":[1,0,1,0,0,0,0,0,"
                        "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],\"age_ms\":123}");
}

TEST(HttpJson, ABoardNotKnownYetHasNulls) {
    // Only address and captions are set; online, bitmap and ageMs stay empty and must appear as
    // null, with relays null as well because they are derived from the bitmap.
    BoardShown board;
    board.address = 255;
    board.captions = {"only one"};  // the rest are filled to 32
    const json parsed = json::parse(BoardJson(board));
    EXPECT_EQ(parsed["address"], 255);
    ASSERT_EQ(parsed["captions"].size(), 32u);
    EXPECT_EQ(parsed["captions"][0], "only one");
    EXPECT_EQ(parsed["captions"][31], "");
    EXPECT_TRUE(parsed["online"].is_null());
    EXPECT_TRUE(parsed["bitmap"].is_null());
    EXPECT_TRUE(parsed["relays"].is_null());
    EXPECT_TRUE(parsed["age_ms"].is_null());

    // False and zero are known values and must not turn into null. A check of the value instead of
    // its presence would fail here. The bitmap keeps its eight digits even when it is 0.
    board.online = false;
    board.bitmap = 0;
    board.ageMs = 0;
    const json offline = json::parse(BoardJson(board));
    EXPECT_EQ(offline["online"], false);
    EXPECT_EQ(offline["bitmap"], "0x00000000");
    EXPECT_EQ(offline["relays"], json(std::vector<int>(32, 0)));
    EXPECT_EQ(offline["age_ms"], 0);
}

TEST(HttpJson, CaptionsThatAreNoUtf8StillMakeJson) {
    BoardShown board = Known();
    board.captions[2] = "GBK \xc0\xe4\xc8\xb4";  // a name file in another code page
    // The length of 8 is needed: without it the string would end at the NUL and hold only "nul".
    board.captions[3] = std::string("nul\0byte", 8);
    std::string text;
    // By default the json library throws when it writes a string that is not UTF-8, so one bad
    // caption could cost the whole answer.
    ASSERT_NO_THROW(text = BoardJson(board));
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << text;
    EXPECT_EQ(parsed["captions"][1], "冷却泵");
    // Only the readable start is checked; what stands in for the bad bytes is left open. rfind
    // with position 0 tests for a prefix.
    EXPECT_EQ(parsed["captions"][2].get<std::string>().rfind("GBK ", 0), 0u);
    EXPECT_EQ(parsed["captions"][3], std::string("nul\0byte", 8));
}

TEST(HttpJson, BoardsInOrderUnderTheBusAndLine) {
    BoardShown other;
    other.address = 7;
    const std::string text = BoardsJson("rig \"2\"", false, false, {Known(), other});
    // Compares just the start of the text, which fixes the key order and the escaped quotes in the
    // bus name; the rest is checked after parsing.
    EXPECT_EQ(text.rfind("{\"bus\":\"rig \\\"2\\\"\",\"line\":false,\"read_only\":false,"
                         "\"boards\":[{\"address\":1,",
                         0),
              0u)
        << text;
    const json parsed = json::parse(text);
    ASSERT_EQ(parsed["boards"].size(), 2u);
    EXPECT_EQ(parsed["boards"][1]["address"], 7);
    // A board in the list has the same content as the one BoardJson gives alone, so a client can
    // read both alike.
    EXPECT_EQ(parsed["boards"][0], json::parse(BoardJson(Known())));
    const json readOnly = json::parse(BoardsJson("rig", true, true, {}));
    // No boards give an empty array, not null or a missing key.
    EXPECT_EQ(readOnly["boards"], json::array());
    EXPECT_EQ(readOnly["line"], true);
    EXPECT_EQ(readOnly["read_only"], true);
}

TEST(HttpJson, StateWithUtcMilliseconds) {
    using namespace std::chrono;
    const auto day = sys_days{year{2026} / December / 18};
    // The extra 999 microseconds must be cut off: the text ends in .345, where rounding to the
    // nearest would give .346.
    const system_clock::time_point at =
        day + hours(4) + minutes(1) + seconds(2) + milliseconds(345) + microseconds(999);
    EXPECT_EQ(
        StateJson(1, 0x0000ffffu, at),
        "{\"address\":1,\"bitmap\":\"0x0000ffff\",\"relays\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,"
        "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"at\":\"2026-12-18T04:01:02.345Z\"}");
    struct Case {
        system_clock::time_point at;
        const char* text;
    };
    // Half a millisecond before the epoch tells the roundings apart: towards zero it would become
    // 00:00:00.000 of the next day, downwards it is .999 of the day before. The last case adds a
    // leap day and a millisecond part of 7, padded to 007.
    for (const Case& c :
         {Case{system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
          Case{system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
          // Rounded down, not towards the epoch.
          Case{system_clock::time_point{} - microseconds(500), "1969-12-31T23:59:59.999Z"},
          Case{sys_days{year{2028} / February / 29} + hours(23) + minutes(59) + seconds(59) +
                   milliseconds(7),
               "2028-02-29T23:59:59.007Z"}}) {
        EXPECT_EQ(json::parse(StateJson(0, 0, c.at))["at"], c.text);
    }
}

// A browser's EventSource reading a stream: lines end with CRLF, LF or CR; "data" lines join
// with "\n"; an empty line ends the event.
struct ReadEvent {
    std::string id, name, data;
};
// Returns the events that an empty line has ended; one still open when the stream stops is
// dropped, so a writer that forgets the closing empty line yields nothing.
std::vector<ReadEvent> ReadStream(const std::string& stream) {
    std::vector<ReadEvent> events;
    ReadEvent current;
    bool hasData = false;
    std::size_t i = 0;
    while (i < stream.size()) {
        std::size_t end = stream.find_first_of("\r\n", i);
        if (end == std::string::npos) break;  // an unfinished line is not read
        const std::string line = stream.substr(i, end - i);
        // CRLF must be taken as one line end. Stepping over the CR alone would leave the LF to be
        // read as an empty line, ending the event too early. At a CR that is the last byte,
        // compare sees one character, finds no match and steps by one.
        i = end + (stream.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (line.empty()) {
            // The flag, not the length of the text, decides whether there is an event. A single
            // "data:" line leaves "\n" here, and dropping that last line end gives a valid event
            // with empty data.
            if (hasData) {
                current.data.pop_back();
                events.push_back(current);
            }
            // The id is cleared too, so an id seen in a result was written within that very event.
            current = ReadEvent{};
            hasData = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        // A line without a colon is a field name with an empty value; a line that starts with one
        // has an empty name and matches no field below.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // Removes one blank at most, so data that itself begins with a blank survives if the
        // writer puts its own blank after the colon.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "data") {
            current.data += value + "\n";
            hasData = true;
        } else if (field == "event") {
            current.name = value;
        } else if (field == "id") {
            current.id = value;
        }
    }
    return events;
}

TEST(HttpEvents, OneEventInTheDocumentedForm) {
    EXPECT_EQ(SseEvent(7, "state", R"({"address":1})"),
              "id: 7\nevent: state\ndata: {\"address\":1}\n\n");
}

TEST(HttpEvents, AnyDataComesBackWhole) {
    // The hard cases are empty data and line ends at the end. Data of "\n" needs two empty data
    // lines: they read back as "\n\n", and dropping the last line end leaves "\n". Text that looks
    // like fields or holds an empty line must stay inside the one event.
    const std::string datas[] = {"",
                                 "one line",
                                 "two\nlines",
                                 "cr\ronly",
                                 "crlf\r\nline",
                                 "ends with a line end\n",
                                 "\n",
                                 "\n\n\n",
                                 "\r\n\r\n",
                                 " leading blank",
                                 "data: looks like a field\n\nid: 99",
                                 "冷却泵 on"};
    for (const std::string& data : datas) {
        SCOPED_TRACE(::testing::PrintToString(data));
        const std::string event = SseEvent(42, "state", data);
        const std::vector<ReadEvent> read = ReadStream(event);
        ASSERT_EQ(read.size(), 1u) << event;
        // CR and CRLF come back as the LF that a reader makes of every line end.
        std::string expected;
        // Turns CR and CRLF into LF, skipping the LF of a pair so that "\r\n\r\n" becomes two line
        // ends, not four.
        for (std::size_t k = 0; k < data.size(); ++k) {
            if (data[k] == '\r') {
                expected += '\n';
                if (k + 1 < data.size() && data[k + 1] == '\n') ++k;
            } else {
                expected += data[k];
            }
        }
        EXPECT_EQ(read[0].data, expected);
        EXPECT_EQ(read[0].id, "42");
        EXPECT_EQ(read[0].name, "state");
    }
}

TEST(HttpEvents, ANameCannotAddFieldsOrEvents) {
    // Written as it stands, the first name would end its event at the empty line and start another
    // with the data "forged", giving three events in all. Joining two events also shows that the
    // first is properly closed before the second begins.
    const std::string stream =
        SseEvent(1, "state\n\ndata: forged\n", "real") + SseEvent(2, "line\r", "up");
    const std::vector<ReadEvent> read = ReadStream(stream);
    ASSERT_EQ(read.size(), 2u) << stream;
    EXPECT_EQ(read[0].data, "real");
    // An empty line let through from the name would have cleared the id before the real data was
    // read.
    EXPECT_EQ(read[0].id, "1");
    EXPECT_EQ(read[1].name, "line");
    EXPECT_EQ(read[1].data, "up");
}

}  // namespace
