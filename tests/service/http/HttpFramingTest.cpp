// Where a request's body ends: one plain reading of its headers, or a refusal naming why.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/http/HttpFraming.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpFraming, OnePlainReadingIsTaken) {
    // No framing header at all is a plain reading too. Header names and the word chunked are
    // matched without regard to case, and blanks around a length are ignored.
    const Headers cases[] = {
        {},
        {{"Host", "x"}},
        {{"Content-Length", "0"}},
        {{"content-length", " 4096 "}},
        {{"Transfer-Encoding", "chunked"}},
        {{"transfer-encoding", "Chunked"}},
        {{"Host", "x"}, {"Content-Type", "application/json"}, {"Content-Length", "12"}},
    };
    for (const Headers& headers : cases) {
        const std::optional<std::string> fault = FramingFault(headers);
        // An empty optional means no fault. The message is evaluated only when the check fails,
        // and then there is a fault to dereference.
        EXPECT_FALSE(fault) << *fault;
    }
}

TEST(HttpFraming, AFramingThatCouldBeReadTwoWaysIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        Headers headers;
        const char* why;
    };
    // A repeated length is refused even when both values agree, and header order makes no
    // difference. "xchunked" ends in the accepted word, so the coding must be compared whole; "+5"
    // and "5, 5" would pass a number parser that takes a sign or stops at the first non-digit.
    const Case cases[] = {
        {"two lengths", {{"Content-Length", "1"}, {"Content-Length", "20"}}, "2 Content-Length"},
        {"the same length twice",
         {{"Content-Length", "5"}, {"content-length", "5"}},
         "2 Content-Length"},
        {"a length and chunked",
         {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
         "both Content-Length and Transfer-Encoding"},
        {"chunked, then a length",
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         "both Content-Length and Transfer-Encoding"},
        {"chunked twice",
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         "2 Transfer-Encoding"},
        {"another coding", {{"Transfer-Encoding", "gzip, chunked"}}, "\"gzip, chunked\""},
        {"a coding in disguise", {{"Transfer-Encoding", "xchunked"}}, "\"xchunked\""},
        {"a list of lengths", {{"Content-Length", "5, 5"}}, "\"5, 5\" is not a number"},
        {"a signed length", {{"Content-Length", "+5"}}, "\"+5\" is not a number"},
        {"an empty length", {{"Content-Length", ""}}, "\"\" is not a number"},
        {"a control character shown as ?", {{"Transfer-Encoding", "chun\x01ked"}}, "\"chun?ked\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> fault = FramingFault(c.headers);
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(fault);
        // The fragment also pins how the value is quoted: the byte 0x01 inside "chunked" has to
        // appear as a question mark.
        EXPECT_NE(fault->find(c.why), std::string::npos) << *fault;
    }
}

}  // namespace
