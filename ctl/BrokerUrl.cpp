/*
 * Turns the text of a broker URL into a BrokerUrl and back into text. Parsing cuts from the
 * outside in: scheme, then the first slash between authority and path, then user, host and port
 * from the authority, and last the bus from the end of the path. Each part is checked before the
 * next is used, and the first failure ends the parse with its reason. Formatting joins the same
 * parts again and escapes the user name, the one part that parsing unescapes.
 */
#include "ctl/BrokerUrl.h"

#include <charconv>

#include "mqtt/Topics.h"

namespace {

// Host names and IPv4 addresses: letters, digits, '-', '.', '_'.
bool IsHostName(const std::string& host) {
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Screens characters only, leaving the grouping unchecked; the colon it requires sets an address
// apart from a name such as "cafe". Dots are let through for forms with an embedded IPv4 address,
// like ::ffff:10.0.0.1.
bool IsIpv6(const std::string& host) {
    if (host.size() < 2) return false;
    for (const char c : host) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                        (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        if (!ok) return false;
    }
    return host.find(':') != std::string::npos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes, so a user name may hold '@', ':' or '/'.
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" passes and gives 'A'.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string Escape(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and its shift would index
        // before kHex. Unsigned, it gives 12 and 3, thus "%C3". '%' is not plain either, so
        // Unescape gets the same name back.
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace

// Fills a local result and copies it to `url` only at the end, so a failed parse leaves the
// caller's value as it was. `error` is written only on failure.
bool ParseBrokerUrl(const std::string& text, BrokerUrl& url, std::string& error) {
    BrokerUrl result;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        result.tls = true;
        rest = text.substr(8);
    } else {
        error = "\"" + text + "\" is no broker URL: it starts with mqtt:// or mqtts://";
        return false;
    }
    if (rest.find_first_of("?#") != std::string::npos) {
        error = "the broker URL \"" + text + "\" has a query or fragment; it takes none";
        return false;
    }
    // The first slash ends the authority, so a slash within a user name must come as %2F. Without
    // any slash the path stays empty and is refused further down.
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

    std::string hostPort = authority;
    // The last '@' divides user from host, so "a@b@host" gives the user "a@b".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        // Looked for before unescaping: a raw colon counts as the start of a password, while one
        // that belongs to the name comes as %3A and passes.
        if (userInfo.find(':') != std::string::npos) {
            error =
                "the broker URL holds a password; give it in a file with --password-file (or "
                "TERVOLT_MQTT_PASSWORD_FILE), never on the command line";
            return false;
        }
        if (userInfo.empty() || !Unescape(userInfo, result.user) || result.user.empty()) {
            error = "the user name in \"" + text + "\" is empty or has a bad %-escape";
            return false;
        }
    }

    std::string portText;
    bool hasPort = false;
    // Brackets keep the address's own colons apart from the one before the port: "[::1]:1884" has
    // its ']' at 4, which gives the host "::1" and the port text "1884".
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos) {
            error = "the IPv6 address in \"" + text + "\" lacks its closing ']'";
            return false;
        }
        result.host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "\"" + after + "\" after the IPv6 address in \"" + text + "\" is no :PORT";
            return false;
        }
        hasPort = !after.empty();
        if (hasPort) portText = after.substr(1);
        if (!IsIpv6(result.host)) {
            error = "\"" + result.host + "\" is no IPv6 address";
            return false;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves
        // an empty host.
        const std::size_t colon = hostPort.find(':');
        result.host = hostPort.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) portText = hostPort.substr(colon + 1);
        if (!IsHostName(result.host)) {
            error = result.host.empty() ? "the broker URL \"" + text + "\" names no host"
                                        : "\"" + result.host + "\" is no host name";
            return false;
        }
    }
    if (hasPort) {
        int port = 0;
        // from_chars alone is not enough: it stops at the first other character and still reports
        // success, so "18x" would pass as 18. Its error code is needed for digits too large for an
        // int. "host:" with nothing after the colon fails here as well.
        const bool digits =
            !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
        const auto parsed =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (!digits || parsed.ec != std::errc() || port < 1 || port > 65535) {
            error = "\"" + portText + "\" is no port (1 to 65535) in \"" + text + "\"";
            return false;
        }
        result.port = port;
    }

    // The last slash splits off the bus, so the base may have several levels: "plant/hall-2/COM1"
    // gives "plant/hall-2" and "COM1". Percent signs in the path are not decoded.
    const std::size_t last = path.rfind('/');
    if (path.empty() || last == std::string::npos) {
        error = "the broker URL \"" + text +
                "\" names no base topic and bus: it ends in /BASE/BUS, for example /tervolt/COM1";
        return false;
    }
    result.base = path.substr(0, last);
    result.bus = path.substr(last + 1);
    if (!IsBusName(result.bus)) {
        error = "\"" + result.bus +
                "\" is no bus name (letters, digits, '_' and '-', 1 to 64) in \"" + text + "\"";
        return false;
    }
    if (!IsTopicPrefix(result.base)) {
        error = "\"" + result.base + "\" is no base topic (no '+', '#' or empty levels) in \"" +
                text + "\"";
        return false;
    }
    url = result;
    return true;
}

std::string FormatBrokerUrl(const BrokerUrl& url) {
    std::string text = url.tls ? "mqtts://" : "mqtt://";
    if (!url.user.empty()) text += Escape(url.user) + "@";
    // An IPv6 address in brackets, appended in steps: "[" + host trips GCC 12's -Wrestrict.
    const bool ipv6 = url.host.find(':') != std::string::npos;
    if (ipv6) text += '[';
    text += url.host;
    if (ipv6) text += ']';
    // A default port given explicitly is dropped, so mqtt with 1883 reads back as port 0, for
    // which Port() again yields 1883. The default depends on the scheme: mqtts with 1883 keeps its
    // ":1883".
    if (url.port != 0 && url.port != (url.tls ? 8883 : 1883))
        text += ":" + std::to_string(url.port);
    return text + "/" + url.base + "/" + url.bus;
}
