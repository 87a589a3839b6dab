/*
 * Looks for the Content-Length and Transfer-Encoding headers of a request and returns the text of
 * the first fault met, or nothing. One pass gathers the trimmed values of both, then the tests go
 * from how many there are to what they say, so the later ones need only front(). No state outlives
 * a call.
 */
#include "service/http/HttpFraming.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

std::string Trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// At most 40 printable characters of what was sent, for the answer's text.
std::string Shown(const std::string& value) {
    std::string shown;
    for (const char c : value.substr(0, 40))
        shown += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
    // The mark goes by the full size: 40 characters are shown whole, 41 lose the last and gain the
    // dots.
    return "\"" + shown + (value.size() > 40 ? "...\"" : "\"");
}

}  // namespace

std::optional<std::string> FramingFault(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> lengths;
    std::vector<std::string> codings;
    for (const auto& [name, value] : headers) {
        // Each occurrence is kept, even with an equal value, so the counts below see repeats.
        if (::strcasecmp(name.c_str(), "Content-Length") == 0) lengths.push_back(Trimmed(value));
        if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) codings.push_back(Trimmed(value));
    }
    if (lengths.size() > 1)
        return "the request has " + std::to_string(lengths.size()) +
               " Content-Length headers; send one";
    if (!lengths.empty() && !codings.empty())
        return "the request has both Content-Length and Transfer-Encoding; send one of them";
    if (codings.size() > 1)
        return "the request has " + std::to_string(codings.size()) +
               " Transfer-Encoding headers; send one, \"chunked\"";
    // The whole value is compared, so "Chunked" passes and "gzip, chunked" is refused.
    if (!codings.empty() && ::strcasecmp(codings.front().c_str(), "chunked") != 0)
        return "Transfer-Encoding " + Shown(codings.front()) +
               " is not taken here: send the body with Content-Length or as \"chunked\"";
    if (!lengths.empty()) {
        const std::string& length = lengths.front();
        // all_of is true for an empty range, so an empty value needs its own test. "+5" and "5, 5"
        // fail on their first character that is no digit.
        if (length.empty() || !std::all_of(length.begin(), length.end(),
                                           [](unsigned char c) { return std::isdigit(c) != 0; }))
            return "Content-Length " + Shown(length) + " is not a number of bytes";
    }
    return std::nullopt;
}
