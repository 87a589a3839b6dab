/*
 * Decides who may use the HTTP face: it reads a user:hash file, checks Basic credentials against
 * it, compares a request's Host and Origin with this server's names, and counts failed guesses per
 * address. The host texts that CheckHost accepts are in the form ForeignOrigin and OriginAllowed
 * take as `hosts`, so the Host is settled first and the Origin is then measured against it. Names
 * are compared in lower case, while texts that write an IP address are compared as addresses.
 * Refusals come back as a text for the user, with foreign bytes passed through Shown. GuessLimit
 * is the part that keeps state between calls, and it takes the time from its caller.
 */
#include "service/http/HttpAuth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <set>

#include "startup/PasswordFile.h"

namespace {

// crypt_r's work area is 32 KiB: on the heap, zeroed as crypt_r asks before its first use.
std::unique_ptr<crypt_data> NewCryptData() {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    return data;
}

// The alphabet crypt(3) writes salts and checksums in. '$' is not part of it, which is why
// HashUsable can take the last '$' as a boundary.
bool IsCryptChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

// Whether this system's crypt takes `hash` ("$..." form) whole: it hashes with its setting,
// and the result has the stored hash's setting and length, so that the right password can
// ever match.
bool HashUsable(const std::string& hash) {
    // Hashes the empty password, so the checksum itself is expected to differ; what counts is the
    // shape. A "$6$salt$" hash carries 86 checksum characters: one that lost its last character is
    // shorter than the computed text and is refused.
    auto data = NewCryptData();
    const char* out = crypt_r("", hash.c_str(), data.get());
    // Failure shows either as null or as a text that begins with '*', depending on the crypt
    // library, so both are tested before the text is used.
    if (out == nullptr || out[0] == '*' || out[0] == '\0') return false;
    const std::string computed = out;
    if (computed.size() != hash.size()) return false;
    // "$id$[params$]salt$" then the checksum: the setting ends at the last '$'.
    const std::size_t settingEnd = hash.rfind('$') + 1;
    if (computed.compare(0, settingEnd, hash, 0, settingEnd) != 0) return false;
    // A checksum of the right length can still hold a blank or a stray sign, and then no password
    // could produce it.
    for (std::size_t i = settingEnd; i < hash.size(); ++i)
        if (!IsCryptChar(hash[i])) return false;
    return true;
}

bool EqualInConstantTime(const std::string& a, const std::string& b) {
    // The length of a hash of a known method is no secret; the bytes are.
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR over the whole length instead of returning at the first
    // one, so the time does not show how many leading bytes were right. `volatile` keeps the
    // compiler from shortening the loop.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Standard base64; padding may be left out, any other character refuses the whole.
bool DecodeBase64(const std::string& text, std::string& out) {
    // `end` becomes the length without padding. At most two '=' are taken off; a third stays in
    // the text and is refused as a character outside the alphabet.
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // Padding, once written, must fill the last group of four: "YQ==" and "YQ" both give "a", but
    // "YQ=" is refused.
    if (padding > 0 && text.size() % 4 != 0) return false;
    // One character left over holds 6 bits, too few for a byte.
    if (end % 4 == 1) return false;
    out.clear();
    // `bits` takes in 6 bits a character and `count` says how many are not yet written out. For
    // "YQ": 24, then 24*64+16 = 1552 with 12 bits waiting; 1552 >> 4 = 97, 'a', and 4 bits stay
    // behind and are dropped. Older bits shift out at the top harmlessly, since the mask keeps
    // just the byte wanted.
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

// ASCII alone, whatever the locale: host names and scheme names must not change their meaning with
// the system's language.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string text) {
    for (char& c : text) c = Lower(c);
    return text;
}

// A host and its port, as an Origin or a Host header names them.
struct HostPort {
    std::string host;  // lower case; an IPv6 address keeps its brackets
    int port = -1;     // -1: none written
};

// '%' is not included, so a percent-encoded host does not parse. '~' passes here, but
// ParseServerName refuses it in a configured name.
bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool IsIpv6Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// "host", "host:port", "[::1]:8080"; no userinfo, path, query or anything else.
bool ParseHostPort(const std::string& text, HostPort& out) {
    // Finds where the host ends, then demands that the rest is nothing or ':' and a port. `out` is
    // filled as parsing goes on, so it is meaningful just when the result is true.
    std::size_t hostEnd;
    if (!text.empty() && text[0] == '[') {
        hostEnd = text.find(']');
        // "[::]" is the shortest address in brackets, which puts ']' at index 3 or later. The
        // characters are checked here; whether they form an address is left to AddressOf.
        if (hostEnd == std::string::npos || hostEnd < 3) return false;
        for (std::size_t i = 1; i < hostEnd; ++i)
            if (!IsIpv6Char(text[i])) return false;
        // Steps past the ']' so that the brackets stay part of the host.
        ++hostEnd;
    } else {
        hostEnd = 0;
        while (hostEnd < text.size() && IsHostChar(text[hostEnd])) ++hostEnd;
        if (hostEnd == 0) return false;
    }
    out.host = LowerText(text.substr(0, hostEnd));
    out.port = -1;
    if (hostEnd == text.size()) return true;
    if (text[hostEnd] != ':') return false;
    const std::string port = text.substr(hostEnd + 1);
    // Five digits at most keep `value` at 99999 or below, so it cannot overflow before the range
    // check. "host:" with nothing after the colon is refused.
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    out.port = value;
    return true;
}

// A host as compared: lower case (as parsed), without a final dot or an IPv6 address's
// brackets.
std::string Bare(std::string host) {
    // The size checks keep a text that is not empty from becoming empty: "." and "[]" stay as they
    // are. ParseServerName relies on this when it reads the first character.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

// The address a bare host writes, if it is one.
std::optional<sockaddr_storage> AddressOf(const std::string& bare) {
    // Both pointers view the same storage. Family and address are all that gets filled in; the
    // port stays 0. inet_pton wants all four parts of an IPv4 address, so "127.1" is not an
    // address here and is treated as a name.
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
        address.ss_family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        address.ss_family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// Leaves the port out, since a connection's local address has one and a result of AddressOf has
// none. Comparing the binary form makes "::1" equal "0:0:0:0:0:0:0:1".
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

// Whether a bare host is one of this server's names for a connection that came in on `local`.
bool OwnName(const std::string& bare, const sockaddr_storage& local, const HostNames& names) {
    // A host that writes an address is judged as an address and never falls through to the name
    // comparison. It may be the one the connection came in on, or one listed among the server
    // names.
    if (const std::optional<sockaddr_storage> address = AddressOf(bare)) {
        if (SameAddress(*address, local)) return true;
        for (const std::string& name : names.serverNames) {
            const std::optional<sockaddr_storage> named = AddressOf(name);
            if (named && SameAddress(*address, *named)) return true;
        }
        return false;
    }
    // "localhost" is accepted without being configured, but just for connections that arrived on a
    // loopback address.
    if (bare == "localhost" && IsLoopback(local)) return true;
    // Compared exactly, so the names must be in the form ParseServerName gives: lower case, no
    // final dot. Nothing is looked up in DNS: a foreign name that resolves to this server is still
    // not its own.
    for (const std::string& name : names.serverNames)
        if (name == bare) return true;
    return false;
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// `text` for an error message: printable ASCII, at most 64 bytes.
std::string Shown(const std::string& text) {
    // Quotes and backslashes become '?' as well, because callers put the result between quotes.
    // Each byte of a UTF-8 character gives its own '?'. The "..." comes on top of the 64 bytes.
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    if (text.size() > 64) out += "...";
    return out;
}
}  // namespace

bool ReadHttpUsers(const std::string& path, std::vector<HttpUser>& users, std::string& error) {
    const std::string what = "HTTP password file";
    std::string content;
    if (!ReadSecretFile(path, what, content, error)) return false;
    // Users are collected here and handed over at the end: one bad line refuses the whole file and
    // leaves `users` as it was.
    std::vector<HttpUser> found;
    std::set<std::string> names;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // A last line without a line end is still read; `start` then lies past the content and
        // ends the loop.
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // With Windows line ends the '\r' would otherwise become the hash's last byte and make it
        // unusable.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        // Blank lines and comments have already been counted, so the number in an error matches an
        // editor's. The line is not trimmed: blanks beside a name belong to the name.
        if (first == std::string::npos || line[first] == '#') continue;
        const auto fail = [&](const std::string& reason) {
            error =
                "the " + what + " " + path + ", line " + std::to_string(lineNumber) + ": " + reason;
            return false;
        };
        // The first ':' divides, as in ParseBasicAuthorization, so a user name cannot contain one.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return fail(
                "no ':' between a user and a hash (write user:hash, the hash from "
                "openssl passwd -6)");
        HttpUser user{line.substr(0, colon), line.substr(colon + 1)};
        if (user.name.empty()) return fail("no user before the ':'");
        // CheckCredentials would take the later of two entries with one name, so a duplicate is
        // refused instead of quietly replacing the first.
        if (!names.insert(user.name).second) return fail("user " + user.name + " is named twice");
        if (user.hash.empty())
            return fail("user " + user.name + " has no hash (make one with openssl passwd -6)");
        // The old DES form is 13 letters and digits: a password written plain could pass for it.
        if (user.hash[0] != '$')
            return fail("the hash of user " + user.name +
                        " does not begin with $ (a password written plain, or a locked or DES "
                        "hash?): make one with openssl passwd -6");
        if (!HashUsable(user.hash))
            return fail("the hash of user " + user.name +
                        " is not of a crypt(3) method this system has, or is cut short (make "
                        "one with openssl passwd -6)");
        found.push_back(std::move(user));
    }
    if (found.empty()) {
        error = "the " + what + " " + path +
                " names no user: write one user:hash a line (the hash from openssl passwd -6)";
        return false;
    }
    users = std::move(found);
    return true;
}

std::optional<BasicCredentials> ParseBasicAuthorization(const std::string& header) {
    constexpr std::size_t kScheme = 5;  // "Basic"
    // The length check comes first so that header[kScheme] exists. The scheme is matched in either
    // case: "basic dTpw" gives user "u" and password "p".
    if (header.size() <= kScheme || LowerText(header.substr(0, kScheme)) != "basic" ||
        header[kScheme] != ' ')
        return std::nullopt;
    std::size_t begin = kScheme;
    while (begin < header.size() && header[begin] == ' ') ++begin;
    std::size_t end = header.size();
    while (end > begin && header[end - 1] == ' ') --end;
    if (begin == end) return std::nullopt;
    std::string decoded;
    if (!DecodeBase64(header.substr(begin, end - begin), decoded)) return std::nullopt;
    // crypt_r takes C strings: a NUL would cut the password short.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    const std::size_t colon = decoded.find(':');
    // The first ':' divides, so "u:a:b" has the password "a:b". An empty user is refused; an empty
    // password is passed on.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool CheckCredentials(const std::vector<HttpUser>& users, const BasicCredentials& credentials) {
    // An unknown user is hashed against the first user's setting (the method and cost the
    // file uses), so that the time taken does not tell which users exist.
    static const std::string kDummy = "$6$tervolt.dummy$";
    // The loop goes on after a hit, so its length does not depend on where a user stands in the
    // list.
    const HttpUser* match = nullptr;
    for (const HttpUser& user : users)
        if (user.name == credentials.user) match = &user;
    // The whole stored hash serves as the setting: crypt_r reads the method and salt from its
    // front, and the right password gives back that same text.
    const std::string& setting =
        match != nullptr ? match->hash : (users.empty() ? kDummy : users.front().hash);
    auto data = NewCryptData();
    const char* out = crypt_r(credentials.password.c_str(), setting.c_str(), data.get());
    const bool hashed = out != nullptr && out[0] != '*';
    // `hashed` must come first: it keeps a null `out` from being turned into a string.
    const bool equal = hashed && EqualInConstantTime(out, setting);
    // `match` is asked again because an unknown user was hashed against another user's entry,
    // whose password must not let them in. The NUL test covers credentials built elsewhere:
    // crypt_r would read "right\0more" as "right".
    return match != nullptr && equal && credentials.password.find('\0') == std::string::npos;
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& hosts) {
    const std::size_t schemeEnd = origin.find("://");
    // Browsers send the Origin "null" for pages without one of their own; it has no "://" and is
    // refused here.
    if (schemeEnd == std::string::npos) return false;
    const std::string scheme = LowerText(origin.substr(0, schemeEnd));
    int defaultPort;
    if (scheme == "http") {
        defaultPort = 80;
    } else if (scheme == "https") {
        defaultPort = 443;
    } else {
        return false;
    }
    HostPort from;
    if (!ParseHostPort(origin.substr(schemeEnd + 3), from)) return false;
    if (from.port < 0) from.port = defaultPort;
    for (const std::string& host : hosts) {
        HostPort self;
        if (!ParseHostPort(host, self)) continue;
        if (self.port < 0) self.port = defaultPort;
        if (self.host == from.host && self.port == from.port) return true;
    }
    return false;
}

bool ForeignOrigin(const std::string& origin, const std::string& fetchSite,
                   const std::vector<std::string>& hosts, std::string& why) {
    // A missing Origin is not foreign by itself, since clients other than browsers send none. With
    // no hosts to compare, an Origin that is present is foreign.
    const bool foreignOrigin = !origin.empty() && !OriginAllowed(origin, hosts);
    // "same-site" is another host or port under the same registrable domain, so it is refused too.
    // This mark refuses a request even where the Origin matches.
    const bool crossSite = fetchSite == "cross-site" || fetchSite == "same-site";
    if (!foreignOrigin && !crossSite) return false;
    std::string sentTo;
    for (const std::string& host : hosts)
        sentTo += (sentTo.empty() ? "\"" : " or \"") + Shown(host) + "\"";
    if (sentTo.empty()) sentTo = "no host (the request names none)";
    if (foreignOrigin) {
        why = "a page of another site may not switch relays here: the Origin \"" + Shown(origin) +
              "\" is not the host " + sentTo +
              " (scheme, name and port compared); behind a reverse proxy, pass the browser's "
              "host with its port (proxy_set_header Host $http_host)";
    } else {
        why =
            "a page of another site may not switch relays here: the browser marks the request "
            "to " +
            sentTo + " as " + fetchSite + " (Sec-Fetch-Site)";
    }
    return true;
}

HostVerdict CheckHost(const std::string& host, const std::string& forwarded,
                      const sockaddr_storage& local, const sockaddr_storage& peer,
                      const HostNames& names) {
    HostVerdict verdict;
    std::vector<std::string> hosts;
    const std::string fix = "; if it is a name of this server, add it to [http] server_name";
    // A missing Host is not refused here. It adds nothing to `hosts`, so unless a forwarded host
    // does, ForeignOrigin will refuse a request that carries an Origin.
    if (!host.empty()) {
        HostPort parsed;
        if (!ParseHostPort(host, parsed)) {
            verdict.why = "the Host \"" + Shown(host) +
                          "\" is not a host name or address with an optional port";
            return verdict;
        }
        if (!OwnName(Bare(parsed.host), local, names)) {
            verdict.why = "the Host \"" + Shown(host) +
                          "\" is not a name of this server (a page of another site may reach "
                          "it under a name of its own)" +
                          fix;
            return verdict;
        }
        // Kept as sent, with its port: OwnName ignores the port, but OriginAllowed compares it.
        hosts.push_back(host);
    }
    // From a peer that is not a trusted proxy the header is ignored, not refused, since any client
    // can write it.
    if (!forwarded.empty() && AllowedBy(names.trustedProxies, peer)) {
        // Proxies append to the list, so the last entry comes from the nearest one: "other, rig"
        // gives "rig". Without a comma, rfind gives npos, and npos + 1 is 0, which takes the whole
        // text.
        const std::string last = Trimmed(forwarded.substr(forwarded.rfind(',') + 1));
        const std::string proxy = PeerText(peer);
        const std::string from =
            " from the trusted proxy " + Shown(proxy.substr(0, proxy.rfind(':')));
        HostPort parsed;
        if (!ParseHostPort(last, parsed)) {
            verdict.why = "the X-Forwarded-Host \"" + Shown(last) + "\"" + from +
                          " is not a host name or address with an optional port";
            return verdict;
        }
        if (!OwnName(Bare(parsed.host), local, names)) {
            verdict.why = "the X-Forwarded-Host \"" + Shown(last) + "\"" + from +
                          " is not a name of this server" + fix;
            return verdict;
        }
        hosts.push_back(last);
    }
    // Reached once each host present has passed. `hosts` may hold both the Host and the forwarded
    // one, and an Origin that matches either is accepted.
    verdict.allowed = true;
    verdict.hosts = std::move(hosts);
    return verdict;
}

bool ParseServerName(const std::string& text, std::string& name, std::string& why) {
    const std::string lower = LowerText(text);
    if (lower.empty()) {
        why = "an empty name";
        return false;
    }
    if (lower.find("://") != std::string::npos || lower.find('/') != std::string::npos) {
        why = "\"" + Shown(text) +
              "\" is not a host name: give the name alone, without a scheme "
              "or a path";
        return false;
    }
    const std::string bare = Bare(lower);
    // A ':' left after Bare means an IPv6 address or a port. "[::1]" has become "::1" and is
    // taken; "rig:8080" and "[::1]:8080" are not addresses and are refused.
    if (bare.find(':') != std::string::npos) {
        if (AddressOf(bare) && bare.find('%') == std::string::npos) {
            name = bare;
            return true;
        }
        why = "\"" + Shown(text) +
              "\" is not a host name or address: give it without a port (ports are not "
              "compared)";
        return false;
    }
    // 253 is the longest a DNS name can be in text form. IPv4 addresses pass through here as well,
    // being digits and dots; "Rig.Example." is stored as "rig.example".
    bool ok = bare.size() <= 253;
    for (const char c : bare) ok = ok && (IsHostChar(c) && c != '~');
    ok = ok && bare.front() != '.' && bare.find("..") == std::string::npos;
    if (!ok) {
        why = "\"" + Shown(text) +
              "\" is not a host name (letters, digits, '-', '_' and dots) or an IP address";
        return false;
    }
    name = bare;
    return true;
}

// Reads without counting, so asking does not prolong a lock. The lock on everyone is asked first,
// as it also holds for addresses not in the table.
bool GuessLimit::Locked(const std::string& address, Clock::time_point now) const {
    if (AllLocked(now)) return true;
    const auto found = m_table.find(address);
    return found != m_table.end() && found->second.lockedUntil > now;
}

bool GuessLimit::Count(Failures& failures, Clock::time_point now) const {
    // The window is fixed from its first failure, not sliding. When it has run out the count
    // starts over, but a lock already set is carried across.
    if (now - failures.windowStart > m_limits.window)
        failures = Failures{now, 0, failures.lockedUntil};
    // True just on the failure that sets the lock. With a limit of 5, four calls return false and
    // the fifth locks; the count then returns to 0, so another full run is needed for the next
    // lock.
    if (++failures.count < m_limits.failures) return false;
    failures.lockedUntil = now + m_limits.lockFor;
    failures.count = 0;
    return true;
}

void GuessLimit::Prune(Clock::time_point now) {
    // An entry goes once its window has run out and its lock has ended; dropping it sooner would
    // forgive failures or lift a lock. erase returns the next entry, so the walk goes on from
    // there.
    for (auto it = m_table.begin(); it != m_table.end();)
        it = now - it->second.windowStart > m_limits.window && it->second.lockedUntil <= now
                 ? m_table.erase(it)
                 : std::next(it);
}

GuessLimit::Counted GuessLimit::Failed(const std::string& address, Clock::time_point now) {
    auto found = m_table.find(address);
    if (found == m_table.end()) {
        // The table is walked just when a new address finds it full. If nothing can be dropped,
        // `found` stays at the end and the address has no entry of its own.
        if (m_table.size() >= m_limits.addresses) Prune(now);
        if (m_table.size() < m_limits.addresses) found = m_table.emplace(address, Failures{}).first;
    }
    // Full: an address beyond the table is counted with all the others, and so is every
    // address in it, so that rotating addresses buys no more guesses than one address has.
    const bool full = m_table.size() >= m_limits.addresses || now < m_allUntil;
    // Each failure while full pushes this forward, so the shared count goes on for a lock and a
    // window after the last one, even if Prune has made room by then.
    if (full) m_allUntil = now + m_limits.lockFor + m_limits.window;
    // Both counts are taken before either result is looked at: a failure that locks its own
    // address must still count towards the shared limit. If both lock at once, the wider lock is
    // reported.
    const bool addressLocked = found != m_table.end() && Count(found->second, now);
    const bool allLocked = full && Count(m_all, now);
    if (allLocked) return Counted::AllLocked;
    return addressLocked ? Counted::AddressLocked : Counted::Counted;
}
