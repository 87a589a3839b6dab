// The page built into tervoltd: the file's bytes unchanged, small, valid UTF-8, and with no
// address that would leave the service or break it behind a reverse proxy's sub-path.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/WebPage.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The offset of the first byte that is not part of a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF are not), or nothing.
std::optional<std::size_t> Utf8Fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;   // overlong
            if (b == 0xED) high = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;   // overlong
            if (b == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) return i;
        }
        i += length;
    }
    return std::nullopt;
}

// Every place that names a URL with a scheme, a protocol-relative or a root-relative path:
// in attributes, CSS url(), and the script's calls and API address. The page must reach the API
// relative to its own address, or it breaks below a reverse proxy's sub-path.
std::vector<std::string> AbsoluteReferences(const std::string& html) {
    static const std::regex patterns[] = {
        std::regex(R"([a-z][a-z0-9+.-]*://)", std::regex::icase),  // http://, https://, ws://
        std::regex(R"(\b(src|href|action|formaction|poster|srcset|data)\s*=\s*["']?\s*/)",
                   std::regex::icase),
        std::regex(R"(url\(\s*["']?\s*/)", std::regex::icase),
        // A call's first argument at the root, fetch("/..."), and the API named at the root
        // anywhere; a path put together from pieces ("/relays/" + n) is fine.
        std::regex(R"(\(\s*["'`]\s*/)"),
        std::regex(R"(["'`]\s*/api\b)"),
        std::regex(R"(<base\b)", std::regex::icase),
    };
    std::vector<std::string> found;
    for (const auto& pattern : patterns) {
        for (std::sregex_iterator it(html.begin(), html.end(), pattern), end; it != end; ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            found.push_back(html.substr(at, 40));
        }
    }
    return found;
}

std::string Page() { return std::string(WebPage()); }

TEST(WebPage, IsTheFileByteForByte) {
    const std::string file = ReadFile(TERVOLT_HTTP_PAGE_FILE);
    ASSERT_FALSE(file.empty()) << TERVOLT_HTTP_PAGE_FILE;
    EXPECT_EQ(Page().size(), file.size());
    EXPECT_TRUE(Page() == file) << "the built-in page differs from " TERVOLT_HTTP_PAGE_FILE;
}

TEST(WebPage, IsAtMost30KiB) { EXPECT_LE(WebPage().size(), 30u * 1024u); }

TEST(WebPage, IsUtf8AndSaysSo) {
    const std::string page = Page();
    const auto fault = Utf8Fault(page);
    EXPECT_FALSE(fault.has_value()) << "byte " << *fault;
    EXPECT_TRUE(
        std::regex_search(page, std::regex(R"(<meta charset="utf-8">)", std::regex::icase)));
}

TEST(WebPage, NamesNoAbsoluteOrForeignAddress) {
    for (const std::string& place : AbsoluteReferences(Page())) ADD_FAILURE() << place;
}

// The service's CSP allows the page's one inline script by its hash and its one style element:
// a second script, an event handler attribute or an inline style attribute would be blocked.
TEST(WebPage, OneInlineScriptAndOneStyleElement) {
    const std::string page = Page();
    const auto count = [&page](const char* pattern) {
        const std::regex re(pattern, std::regex::icase);
        return std::distance(std::sregex_iterator(page.begin(), page.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count(R"(<script\b)"), 1);
    EXPECT_EQ(count(R"(<script>)"), 1) << "the script has attributes (src?)";
    EXPECT_EQ(count(R"(<style\b)"), 1);
    EXPECT_EQ(count(R"(<[^>]*\son[a-z]+\s*=)"), 0) << "an event handler attribute";
    EXPECT_EQ(count(R"(<[^>]*\sstyle\s*=)"), 0) << "an inline style attribute";
}

TEST(WebPage, ReachesTheApiRelativeToItself) {
    // The script names its API below its own address; a leading '/' is caught above.
    const std::string page = Page();
    EXPECT_NE(page.find("\"api/\""), std::string::npos);
    EXPECT_NE(page.find("\"events\""), std::string::npos);
}

// The checks above, on pages that must fail them and pages that must pass.
struct ReferenceCase {
    const char* html;
    bool absolute;
};

TEST(WebPageChecks, FindsEveryKindOfAbsoluteAddress) {
    const ReferenceCase cases[] = {
        {R"(<script src="https://cdn.example/x.js"></script>)", true},
        {R"(<link rel="stylesheet" href="//cdn.example/x.css">)", true},
        {R"(<img src=/logo.png>)", true},
        {R"(<a HREF = '/api/boards'>)", true},
        {R"(body { background: url(/bg.png) })", true},
        {R"(body { background: url( "//x/bg.png") })", true},
        {R"(fetch("/api/boards"))", true},
        {R"(new EventSource('/api/events'))", true},
        {"var API = `/api/`;", true},
        {R"(xhr.open("PUT", "/api/boards/1/relays/3/value"))", true},
        {R"(send( '/boards', init))", true},
        {R"(new WebSocket("ws://host/x"))", true},
        {R"(<base href="x/">)", true},
        {R"(fetch("api/boards"))", false},
        {R"(new EventSource("api/events"))", false},
        {R"(<link rel="icon" href="data:,">)", false},
        {R"(<a href="#board-2">)", false},
        {R"(var n = a / b; // a comment)", false},
        {R"(send(API + "boards/" + a + "/relays/" + n + "/value"))", false},
        {R"(<p>1/2 of "the relays"</p>)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!AbsoluteReferences(c.html).empty(), c.absolute) << c.html;
    }
}

TEST(WebPageChecks, FindsTheFirstBadUtf8Byte) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"plain", std::nullopt},
        {"电机 on", std::nullopt},
        {"\xF0\x9F\x94\x8C", std::nullopt},  // U+1F50C, four bytes
        {"ab\x80", 2},                       // a continuation byte alone
        {"\xC0\xAF", 0},                     // '/' overlong
        {"\xE0\x80\xAF", 0},                 // '/' overlong in three bytes
        {"x\xED\xA0\x80", 1},                // a surrogate
        {"\xF4\x90\x80\x80", 0},             // past U+10FFFF
        {"\xE7\x94", 0},                     // cut short
        {"\xE7\x94z", 0},                    // interrupted
        {"\xFF", 0},
        {"\xD5\xE2", 0},  // GBK's 电, not UTF-8
    };
    for (const auto& [text, fault] : cases) EXPECT_EQ(Utf8Fault(text), fault) << text;
}

}  // namespace
