#include "service/http/HttpAuth.h"

#include <crypt.h>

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

bool IsCryptChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

// Whether this system's crypt takes `hash` ("$..." form) whole: it hashes with its setting,
// and the result has the stored hash's setting and length, so that the right password can
// ever match.
bool HashUsable(const std::string& hash) {
    auto data = NewCryptData();
    const char* out = crypt_r("", hash.c_str(), data.get());
    if (out == nullptr || out[0] == '*' || out[0] == '\0') return false;
    const std::string computed = out;
    if (computed.size() != hash.size()) return false;
    // "$id$[params$]salt$" then the checksum: the setting ends at the last '$'.
    const std::size_t settingEnd = hash.rfind('$') + 1;
    if (computed.compare(0, settingEnd, hash, 0, settingEnd) != 0) return false;
    for (std::size_t i = settingEnd; i < hash.size(); ++i)
        if (!IsCryptChar(hash[i])) return false;
    return true;
}

bool EqualInConstantTime(const std::string& a, const std::string& b) {
    // The length of a hash of a known method is no secret; the bytes are.
    if (a.size() != b.size()) return false;
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Standard base64; padding may be left out, any other character refuses the whole.
bool DecodeBase64(const std::string& text, std::string& out) {
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    if (padding > 0 && text.size() % 4 != 0) return false;
    if (end % 4 == 1) return false;
    out.clear();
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
    std::size_t hostEnd;
    if (!text.empty() && text[0] == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string::npos || hostEnd < 3) return false;
        for (std::size_t i = 1; i < hostEnd; ++i)
            if (!IsIpv6Char(text[i])) return false;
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

}  // namespace

bool ReadHttpUsers(const std::string& path, std::vector<HttpUser>& users, std::string& error) {
    const std::string what = "HTTP password file";
    std::string content;
    if (!ReadSecretFile(path, what, content, error)) return false;
    std::vector<HttpUser> found;
    std::set<std::string> names;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto fail = [&](const std::string& reason) {
            error =
                "the " + what + " " + path + ", line " + std::to_string(lineNumber) + ": " + reason;
            return false;
        };
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return fail(
                "no ':' between a user and a hash (write user:hash, the hash from "
                "openssl passwd -6)");
        HttpUser user{line.substr(0, colon), line.substr(colon + 1)};
        if (user.name.empty()) return fail("no user before the ':'");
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
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool CheckCredentials(const std::vector<HttpUser>& users, const BasicCredentials& credentials) {
    // An unknown user is hashed against the first user's setting (the method and cost the
    // file uses), so that the time taken does not tell which users exist.
    static const std::string kDummy = "$6$tervolt.dummy$";
    const HttpUser* match = nullptr;
    for (const HttpUser& user : users)
        if (user.name == credentials.user) match = &user;
    const std::string& setting =
        match != nullptr ? match->hash : (users.empty() ? kDummy : users.front().hash);
    auto data = NewCryptData();
    const char* out = crypt_r(credentials.password.c_str(), setting.c_str(), data.get());
    const bool hashed = out != nullptr && out[0] != '*';
    const bool equal = hashed && EqualInConstantTime(out, setting);
    return match != nullptr && equal && credentials.password.find('\0') == std::string::npos;
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& hosts) {
    const std::size_t schemeEnd = origin.find("://");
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
