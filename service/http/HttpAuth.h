#pragma once
// Who may use the HTTP face: HTTP Basic against a password file of "user:hash" lines, the hash
// in crypt(3) form ("openssl passwd -6"), and the same-origin rule for requests that change
// state, so that a page of another site cannot switch a relay through a browser.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/net/Endpoints.h"

struct HttpUser {
    std::string name;
    std::string hash;  // "$6$salt$..."
};

// Reads the file with the password file's rules (bounded, a regular file, not readable or
// writable by others); then one "user:hash" a line, blank lines and "#" comments allowed.
// False with `error` naming the file and the line: a line without ':', an empty user, a user
// twice, a hash that is not of a crypt(3) method this system has, or no user at all.
bool ReadHttpUsers(const std::string& path, std::vector<HttpUser>& users, std::string& error);

struct BasicCredentials {
    std::string user;
    std::string password;
};
// "Basic dXNlcjpwYXNz" (scheme in any case); nullopt for any other scheme or bad base64.
std::optional<BasicCredentials> ParseBasicAuthorization(const std::string& header);

// Whether the pair matches a user. Takes the same time for an unknown user as for a wrong
// password, and compares hashes in constant time.
bool CheckCredentials(const std::vector<HttpUser>& users, const BasicCredentials& credentials);

// Whether a request's Origin header is this server: its host and port (the scheme's default
// port when none is written) equal one of `hosts` (the Host header, and X-Forwarded-Host
// behind a reverse proxy; a browser cannot set that one across sites without a preflight,
// which is never granted). "null" and anything unparsable are foreign.
bool OriginAllowed(const std::string& origin, const std::vector<std::string>& hosts);

// Whether a change is refused as coming from a page of another site: an Origin that is not
// this server (OriginAllowed), or a browser's Sec-Fetch-Site of "cross-site" or "same-site".
// Refused: `why` names the origin and the hosts it was compared with.
bool ForeignOrigin(const std::string& origin, const std::string& fetchSite,
                   const std::vector<std::string>& hosts, std::string& why);

// The names this server answers to. A page of another site whose name is made to resolve to
// this machine (DNS rebinding) reaches the listener with its own name in Host: only a Host
// that names this server is served.
struct HostNames {
    std::vector<std::string> serverNames;  // [http] server_name: lower case, without a port
    std::vector<Network> trustedProxies;   // [http] trusted_proxy: their X-Forwarded-Host counts
};

struct HostVerdict {
    bool allowed = false;
    std::string why;  // refused: the host and what to set
    // Allowed: the hosts the request was sent to, ports as written (Host, and X-Forwarded-Host
    // from a trusted proxy), for the same-origin rule.
    std::vector<std::string> hosts;
};

// `host`: the Host header ("" when the request has none, as HTTP/1.0 allows); `forwarded`:
// X-Forwarded-Host ("" when none; of several, comma-separated, the last, which the nearest
// proxy wrote). `local`: the address the connection came in on; `peer`: the client's.
// A name is one of this server's, compared without its port and case: the address the
// connection came in on, "localhost" when that is a loopback address, or a server name.
HostVerdict CheckHost(const std::string& host, const std::string& forwarded,
                      const sockaddr_storage& local, const sockaddr_storage& peer,
                      const HostNames& names);

// Whether `text` may stand in [http] server_name: a host name or an IP address (IPv6 with or
// without brackets), no port; false with `why`. `name` is what is compared: lower case,
// without a final dot or brackets.
bool ParseServerName(const std::string& text, std::string& name, std::string& why);

// Wrong credentials counted by client address. Each check of a password costs a slow hash in
// the service's one thread, so a guesser is refused without one for a while: `failures` wrong
// within `window` from one address lock that address for `lockFor`. The table of addresses is
// bounded; while it is full, the wrong credentials of every address together are held to the
// limit of one address, and past it every check is refused until the lock ends. A full table
// tightens the limit, never lifts it.
class GuessLimit {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        int failures = 10;
        std::chrono::seconds window{60};
        std::chrono::seconds lockFor{60};
        std::size_t addresses = 1024;
    };
    enum class Counted { Counted, AddressLocked, AllLocked };

    GuessLimit() = default;
    explicit GuessLimit(Limits limits) : m_limits(limits) {}

    // Whether a check of credentials from `address` is refused now.
    bool Locked(const std::string& address, Clock::time_point now) const;
    // Whether every address is refused now (the table was full and the limit of all reached).
    bool AllLocked(Clock::time_point now) const { return m_all.lockedUntil > now; }
    // A wrong credential from `address`, and the lock it caused, if any.
    Counted Failed(const std::string& address, Clock::time_point now);

    const Limits& Limit() const { return m_limits; }
    std::size_t Addresses() const { return m_table.size(); }

private:
    struct Failures {
        Clock::time_point windowStart{};
        int count = 0;
        Clock::time_point lockedUntil{};
    };
    bool Count(Failures& failures, Clock::time_point now) const;  // true: it locked
    void Prune(Clock::time_point now);

    Limits m_limits;
    std::map<std::string, Failures> m_table;
    Failures m_all;  // while the table is full: every address together
    // Every address is counted together while the table is full, and on until guessing has
    // stopped for a lock and a window: a lock that ends does not lift the tighter limit.
    Clock::time_point m_allUntil{};
};
