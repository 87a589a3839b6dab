/*
 * Translates between HTTP text and checked values: paths and bodies come in, routes, relay masks,
 * status codes, JSON and event text go out. MatchRoute settles path and method first; the body
 * parsers then report a fault by returning false with a reason in `why`, and write their result
 * only on success. Text from a request is escaped and shortened before it is quoted in an error.
 * No relay is switched here and no state is kept, so acting on the results is the caller's part.
 */
#include "service/http/HttpApi.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "link/BusVocabulary.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kLongestPath = 256;
constexpr std::size_t kQuoted = 16;  // bytes of a request shown back in an error
// 24 hours: 24 x 3,600 x 1,000 ms.
constexpr std::uint32_t kLongestPulseMs = 86'400'000;

// `text` for an error message: at most `limit` bytes, those that are not printable ASCII as
// \xNN, "..." where it was cut; quotes escaped where the text is shown in quotes.
std::string Printable(const std::string& text, std::size_t limit, bool quoted = false) {
    // The limit counts bytes of the input, not of the result: 16 bytes that all need \xNN become
    // 64 characters, plus the dots.
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        // As a signed char, a byte from 0x80 up would be negative and print as more than two hex
        // digits. A backslash is doubled below so that text which spells out \x41 is not mistaken
        // for an escaped byte.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || (quoted && c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

std::string Quote(const std::string& text, std::size_t limit = kQuoted) {
    return "\"" + Printable(text, limit, true) + "\"";
}

// Why a path is refused before any route is looked at; "" when it may be matched.
std::string BadPath(const std::string& path) {
    // Length comes first, so the scans below run over a bounded path.
    if (path.size() > kLongestPath)
        return "the path is longer than " + std::to_string(kLongestPath) + " bytes";
    if (path.empty() || path[0] != '/') return "the path " + Quote(path) + " does not begin with /";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '%')
            return "the path holds a '%': paths are taken as sent, never decoded; write them "
                   "plain";
        if (c == '\\') return "the path holds a backslash";
        // Bytes from 0x80 up pass this check but match none of the routes, so they end as a 404.
        if (c < 0x20 || c == 0x7F) return "the path holds a control character";
    }
    if (path.find("//") != std::string::npos) return "the path holds an empty segment (//)";
    std::size_t start = 1;
    // Looks at whole segments, so "/a/../b" is refused while a name such as "..b" is not. The last
    // segment, which has no slash after it, ends at the path's size.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return "the path holds a \"" + segment + "\" segment: name the resource itself";
        start = end + 1;
    }
    return "";
}

// Needs a path that begins with '/', which BadPath has made sure of. "/" gives one empty segment,
// and "/api/boards/" gives "api", "boards" and an empty one, so a trailing slash changes the count
// and matches no route.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// A decimal number as a path writes it: digits only, no leading zero but in "0" itself.
// False with `why` when it is no such number or out of lo..hi.
bool PathNumber(const std::string& text, int lo, int hi, const std::string& noun,
                const std::string& range, int& value, std::string& why) {
    bool digits = !text.empty();
    for (const char c : text) digits = digits && c >= '0' && c <= '9';
    // Refusing "007" leaves each board and relay a single spelling in a path.
    if (!digits || (text.size() > 1 && text[0] == '0')) {
        why = "no " + noun + " " + Quote(text) + ": " + range +
              ", in decimal without sign or leading zeros";
        return false;
    }
    // More than nine digits become -1, which keeps stoll from overflowing and lies below the lower
    // bounds in use, 0 and 1, so the number is reported as out of range.
    const long long number = text.size() > 9 ? -1 : std::stoll(text);
    if (number < lo || number > hi) {
        why = "no " + noun + " " + Printable(text, kQuoted) + ": " + range;
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// Changes ASCII letters only, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The parser's message without its "[json.exception...] " prefix; it may quote the body.
std::string JsonProblem(const Json::exception& error) {
    std::string text = error.what();
    // If the prefix is not there, the message is kept whole.
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text = text.substr(close + 2);
    return Printable(text, 160);
}

bool ParseJsonObject(const std::string& body, Json& doc, const std::string& example,
                     std::string& why) {
    // A blank body gets its own message instead of the parser's complaint about an unexpected end.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        why = "the body is empty: send " + example;
        return false;
    }
    try {
        doc = Json::parse(body);
    } catch (const Json::exception& error) {
        why = "the body is not JSON (" + JsonProblem(error) + "); send " + example;
        return false;
    }
    if (!doc.is_object()) {
        why = "the body must be a JSON object such as " + example;
        return false;
    }
    return true;
}

// A JSON value shown back in an error as JSON writes it, short and printable.
std::string Shown(const Json& value) {
    // With the replace handler, dump writes U+FFFD for bytes that are not UTF-8, where the default
    // would throw.
    return Printable(value.dump(-1, ' ', false, Json::error_handler_t::replace), kQuoted);
}

// A relay number of a list: an integer 1..32.
bool ChannelOf(const Json& value, const std::string& key, int& channel, std::string& why) {
    if (!value.is_number_integer()) {
        why = "\"" + key + "\" holds " + Shown(value) + ", not a relay number 1 to 32";
        return false;
    }
    // The range is tested at full width before the value is narrowed to int; 4294967297 cut to 32
    // bits would otherwise pass as relay 1. Signed and unsigned numbers are read as their own
    // type, so -1 does not turn into a huge value.
    const bool inRange =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= kChannelCount
            : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= kChannelCount;
    if (!inRange) {
        why = "\"" + key + "\" names relay " + value.dump() + ": relays are 1 to 32";
        return false;
    }
    channel = value.get<int>();
    return true;
}

bool ChannelList(const Json& value, const std::string& key, RelayBitmap& bits, std::string& why) {
    if (!value.is_array()) {
        why = "\"" + key + "\" must be a list of relays 1 to 32, such as [1,3]";
        return false;
    }
    // Bits are added to what the caller passes in, so it must start at 0. A relay named twice does
    // no harm, and an empty list is accepted here; ParseRelaysBody deals with the case that no
    // relay is named.
    for (const Json& item : value) {
        int channel = 0;
        if (!ChannelOf(item, key, channel, why)) return false;
        bits |= ChannelBit(channel);
    }
    return true;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool BitmapOf(const Json& value, RelayBitmap& bitmap, std::string& why) {
    const std::string wanted =
        "\"set\" must be a bitmap such as \"0x0000ffff\" (0x and 1 to 8 hex digits) or a "
        "number 0 to 4294967295, not ";
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Three to ten characters are "0x" and one to eight digits, so the value fits in 32 bits.
        // The digits are checked one by one because stoul would skip blanks, accept a sign and
        // stop quietly at the first wrong character.
        bool ok = text.size() >= 3 && text.size() <= 10 && text[0] == '0' && Lower(text[1]) == 'x';
        for (std::size_t i = 2; ok && i < text.size(); ++i) ok = IsHexDigit(text[i]);
        if (!ok) {
            why = wanted + Shown(value);
            return false;
        }
        bitmap = static_cast<RelayBitmap>(std::stoul(text.substr(2), nullptr, 16));
        return true;
    }
    // Negative numbers and fractions are not unsigned integers for the parser and fall through to
    // the error.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kAllChannels) {
        bitmap = static_cast<RelayBitmap>(value.get<std::uint64_t>());
        return true;
    }
    why = wanted + Shown(value);
    return false;
}

OrderedJson RelaysArray(RelayBitmap bitmap) {
    OrderedJson relays = OrderedJson::array();
    // Position 0 of the array is relay 1: bitmap 0b101 begins 1, 0, 1, 0.
    for (int channel = 1; channel <= kChannelCount; ++channel)
        relays.push_back((bitmap & ChannelBit(channel)) != 0 ? 1 : 0);
    return relays;
}

OrderedJson BoardObject(const BoardShown& board) {
    OrderedJson object;
    object["address"] = board.address;
    OrderedJson captions = OrderedJson::array();
    // The list has an entry for each relay, so its positions match those of "relays": missing
    // captions become empty strings and surplus ones are left out.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kChannelCount); ++i)
        captions.push_back(i < board.captions.size() ? board.captions[i] : std::string());
    object["captions"] = std::move(captions);
    // What is not known is sent as null, so a client can tell it from false, from 0 and from all
    // relays off.
    object["online"] = board.online ? OrderedJson(*board.online) : OrderedJson(nullptr);
    object["bitmap"] = board.bitmap ? OrderedJson(FormatBitmap(*board.bitmap)) : nullptr;
    object["relays"] = board.bitmap ? RelaysArray(*board.bitmap) : OrderedJson(nullptr);
    object["age_ms"] = board.ageMs ? OrderedJson(*board.ageMs) : OrderedJson(nullptr);
    return object;
}

// Captions are the name file's text: bytes that are no UTF-8 become U+FFFD, never a throw.
std::string Dump(const OrderedJson& value) {
    // An indent of -1 puts the JSON on one line; line ends inside strings are escaped.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string UtcMilliseconds(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at.time_since_epoch()).count();
    long long seconds = ms / 1000;
    long long rest = ms % 1000;
    // Division rounds toward zero, so times before 1970 need a correction: -1 ms gives 0 s and -1
    // ms, which becomes -1 s and 999 ms.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fills the caller's own tm, where gmtime would use a buffer shared between threads.
    gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
    return text;
}

}  // namespace

// status must be read before the rest: route is already set when a bad number gives 404 or a wrong
// method gives 405. 200 means only that the path and method fit, not that the board exists on the
// bus.
RouteMatch MatchRoute(const std::string& method, const std::string& path) {
    RouteMatch match;
    match.why = BadPath(path);
    if (!match.why.empty()) {
        match.status = 400;
        return match;
    }
    const std::vector<std::string> s = Segments(path);
    // Used for paths that fit no pattern; bad board or relay numbers bring their own reason from
    // PathNumber.
    const auto noRoute = [&] {
        match.status = 404;
        match.why =
            "no resource at " + Quote(path, 64) +
            (path.size() > 1 && path.back() == '/' ? " (write it without the last /)" : "") +
            ": the API is /api/boards, /api/events and /metrics";
        return match;
    };
    const auto board = [&](const std::string& text) {
        return PathNumber(text, 0, 255, "board", "addresses are 0 to 255", match.address,
                          match.why);
    };
    const auto relay = [&](const std::string& text) {
        return PathNumber(text, 1, kChannelCount, "relay", "relays are 1 to 32", match.channel,
                          match.why);
    };
    // Reading is the default; the branches that switch relays replace this list.
    std::vector<std::string> methods{"GET", "HEAD"};
    bool numbersOk = true;
    if (s.size() == 1 && s[0].empty()) {
        match.route = HttpRoute::Page;
    } else if (s.size() == 1 && s[0] == "metrics") {
        match.route = HttpRoute::Metrics;
    } else if (s.size() == 2 && s[0] == "api" && s[1] == "boards") {
        match.route = HttpRoute::Boards;
    } else if (s.size() == 2 && s[0] == "api" && s[1] == "events") {
        match.route = HttpRoute::Events;
    } else if (s.size() == 4 && s[0] == "api" && s[1] == "boards" && s[3] == "relays") {
        match.route = HttpRoute::Relays;
        methods = {"POST"};
        numbersOk = board(s[2]);
    } else if (s.size() == 6 && s[0] == "api" && s[1] == "boards" && s[3] == "relays" &&
               (s[5] == "value" || s[5] == "pulse")) {
        const bool value = s[5] == "value";
        match.route = value ? HttpRoute::RelayValue : HttpRoute::Pulse;
        methods = value ? std::vector<std::string>{"GET", "HEAD", "PUT"}
                        : std::vector<std::string>{"POST"};
        // The && stops at a bad board number, so its reason is not overwritten by one about the
        // relay.
        numbersOk = board(s[2]) && relay(s[4]);
    } else {
        return noRoute();
    }
    // A board or relay that cannot be is no resource, whatever the method.
    if (!numbersOk) {
        match.status = 404;
        return match;
    }
    for (const std::string& allowed : methods) {
        if (allowed == method) {
            match.status = 200;
            return match;
        }
    }
    match.status = 405;
    // Lists what the path does take, such as "GET, HEAD, PUT" for a relay's value.
    for (const std::string& allowed : methods)
        match.allow += (match.allow.empty() ? "" : ", ") + allowed;
    match.why = Quote(method) + " is not taken at " + Quote(path, 64) + ": it takes " + match.allow;
    return match;
}

bool ChangesState(const std::string& method) {
    // Anything but these three exact spellings counts as a change, unknown methods and lower-case
    // "get" included.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool ParseValueBody(const std::string& body, bool& on, std::string& why) {
    std::string text = body;
    // Takes off one line end, as many tools add one. "1\r\n" is accepted, but "1\n\n" keeps a line
    // end that the trimming of blanks and tabs leaves in place, and is refused.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    const std::string value =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (value == "0" || value == "1") {
        on = value == "1";
        return true;
    }
    why = body.empty() ? "the body is empty: send 0 or 1"
                       : "the body must be 0 or 1, not " + Quote(body);
    return false;
}

bool ParseRelaysBody(const std::string& body, RelaysChange& change, std::string& why) {
    const std::string example = "{\"on\":[1,3],\"off\":[2]} or {\"set\":\"0x0000ffff\"}";
    Json doc;
    if (!ParseJsonObject(body, doc, example, why)) return false;
    // These point into doc and stay valid as long as it is unchanged. Null means that the key is
    // absent, which differs from an empty list in the messages below.
    const Json* on = nullptr;
    const Json* off = nullptr;
    const Json* set = nullptr;
    for (auto item = doc.begin(); item != doc.end(); ++item) {
        if (item.key() == "on") {
            on = &item.value();
        } else if (item.key() == "off") {
            off = &item.value();
        } else if (item.key() == "set") {
            set = &item.value();
        } else {
            why = "unknown key " + Quote(item.key()) + ": the body takes \"on\" and \"off\", or " +
                  "\"set\"";
            return false;
        }
    }
    if (set != nullptr && (on != nullptr || off != nullptr)) {
        why = "\"set\" decides every relay: do not mix it with \"on\" or \"off\"";
        return false;
    }
    if (set != nullptr) {
        RelayBitmap bitmap = 0;
        if (!BitmapOf(*set, bitmap, why)) return false;
        // The first mask is the relays to change, the second those of them that end up on; "set"
        // covers all 32.
        change = RelaysChange{kAllChannels, bitmap};
        return true;
    }
    RelayBitmap onBits = 0;
    RelayBitmap offBits = 0;
    if (on != nullptr && !ChannelList(*on, "on", onBits, why)) return false;
    if (off != nullptr && !ChannelList(*off, "off", offBits, why)) return false;
    // A relay in both lists has no clear outcome, so the whole body is refused rather than letting
    // one list win.
    if (const RelayBitmap both = onBits & offBits; both != 0) {
        // both & (both - 1) clears the lowest set bit, so 0 means that a single relay is left:
        // 0b0100 & 0b0011 is 0.
        const bool one = (both & (both - 1)) == 0;
        why = (one ? "relay " : "relays ") + FormatChannelList(both) + (one ? " is" : " are") +
              " both in \"on\" and in \"off\"";
        return false;
    }
    if ((onBits | offBits) == 0) {
        why = on == nullptr && off == nullptr
                  ? "nothing to switch: send " + example
                  : std::string("nothing to switch: \"on\" and \"off\" name no relay");
        return false;
    }
    // {"on":[1,3],"off":[2]} gives the masks 0b111 and 0b101; relay 4 and up are in neither and
    // stay as they are.
    change = RelaysChange{onBits | offBits, onBits};
    return true;
}

bool ParsePulseBody(const std::string& body, std::uint32_t& ms, std::string& why) {
    const std::string wanted =
        "a whole number of milliseconds, 1 to " + std::to_string(kLongestPulseMs);
    Json doc;
    if (!ParseJsonObject(body, doc, "{\"ms\":500}", why)) return false;
    for (auto item = doc.begin(); item != doc.end(); ++item) {
        if (item.key() != "ms") {
            why = "unknown key " + Quote(item.key()) + ": the body takes only \"ms\", " + wanted;
            return false;
        }
    }
    const auto found = doc.find("ms");
    if (found == doc.end()) {
        why = "the body must name \"ms\", " + wanted + ", as in {\"ms\":500}";
        return false;
    }
    // The type is tested first, so the value is read only when it is an unsigned integer: 500.0,
    // "500" and -1 are refused. The upper limit also makes the cast to 32 bits below lossless.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() < 1 ||
        found->get<std::uint64_t>() > kLongestPulseMs) {
        why = "\"ms\" must be " + wanted + "; got " + Shown(*found);
        return false;
    }
    ms = static_cast<std::uint32_t>(found->get<std::uint64_t>());
    return true;
}

std::string ValueBody(RelayBitmap state, int channel) {
    // Writes the same 0 or 1 that ParseValueBody reads. The channel must be 1 to 32, as MatchRoute
    // ensures for a relay path.
    return (state & ChannelBit(channel)) != 0 ? "1" : "0";
}

bool IsJsonType(const std::string& contentType) {
    static const std::string kJson = "application/json";
    std::size_t i = contentType.find_first_not_of(" \t");
    // With the length checked here, the loop below can index without running past the end.
    if (i == std::string::npos || contentType.size() - i < kJson.size()) return false;
    for (const char c : kJson)
        if (Lower(contentType[i++]) != c) return false;
    // After the name only blanks, the end or a ';' may follow: "application/json; charset=utf-8"
    // passes, "application/jsonp" does not.
    i = contentType.find_first_not_of(" \t", i);
    return i == std::string::npos || contentType[i] == ';';
}

int HttpStatusOf(const CommandResult& result) {
    if (result.ok) return 200;
    // A refusal is looked at before the outcome, because a refused command has no answer from the
    // bus to judge. None leaves the switch and goes on to the outcome.
    switch (result.refusal) {
        case CommandRefusal::Interlock:
            return 409;
        case CommandRefusal::QueueFull:
        case CommandRefusal::LineDown:
        case CommandRefusal::Stopping:
        case CommandRefusal::Withdrawn:  // its client has gone: never sent to anyone
            return 503;
        case CommandRefusal::NoBoard:
            return 404;
        case CommandRefusal::ReadOnly:
            return 403;
        case CommandRefusal::Invalid:
            return 400;
        case CommandRefusal::None:
            break;
    }
    switch (result.outcome) {
        // No usable answer from the board becomes 504, as for a gateway whose far side did not
        // reply in time; an answer that does not match becomes 502.
        case BusOutcome::Silent:
        case BusOutcome::Garbled:
            return 504;
        case BusOutcome::Mismatch:
            return 502;
        case BusOutcome::Gone:
        case BusOutcome::Expired:
        case BusOutcome::Interrupted:
            return 503;
        case BusOutcome::Ok:
        case BusOutcome::Pending:
            break;
    }
    // Failed without a reason: the service's own fault, not the client's.
    return 500;
}

std::string ErrorBody(const std::string& code, const std::string& error) {
    OrderedJson body;
    body["code"] = code;
    body["error"] = error;
    return Dump(body);
}

std::string BoardJson(const BoardShown& board) { return Dump(BoardObject(board)); }

std::string BoardsJson(const std::string& bus, bool lineUp, bool readOnly,
                       const std::vector<BoardShown>& boards) {
    OrderedJson body;
    body["bus"] = bus;
    body["line"] = lineUp;
    body["read_only"] = readOnly;  // the page says so before a tap and disables its switches
    // Created before the loop so that a bus without boards gives [] and not null.
    body["boards"] = OrderedJson::array();
    for (const BoardShown& board : boards) body["boards"].push_back(BoardObject(board));
    return Dump(body);
}

std::string StateJson(int address, RelayBitmap bitmap, std::chrono::system_clock::time_point at) {
    OrderedJson body;
    body["address"] = address;
    body["bitmap"] = FormatBitmap(bitmap);
    // Both forms come from the same bitmap, so they cannot disagree.
    body["relays"] = RelaysArray(bitmap);
    body["at"] = UtcMilliseconds(at);
    return Dump(body);
}

std::string SseEvent(std::uint64_t id, const std::string& name, const std::string& data) {
    std::string event = "id: " + std::to_string(id) + "\n";
    std::string cleanName;
    // A line end in the name would start a new field of the event, so these characters are
    // dropped. If nothing is left, the event line is omitted and the client treats it as a plain
    // message.
    for (const char c : name)
        if (c != '\r' && c != '\n') cleanName += c;
    if (!cleanName.empty()) event += "event: " + cleanName + "\n";
    // A line end inside the data starts another "data:" line; the client joins them with "\n".
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", start);
        event += "data: " + data.substr(start, end == std::string::npos ? end : end - start) + "\n";
        if (end == std::string::npos) break;
        // "\r\n" counts as one line end: "a\r\nb" gives "data: a" and "data: b" with no empty line
        // between. compare stops at the end of the string, so a final lone "\r" is a step of 1.
        start = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // The blank line ends the event; a client does not deliver it before that.
    event += "\n";
    return event;
}
