#pragma once
// Who may use the HTTP face: HTTP Basic against a password file of "user:hash" lines, the hash
// in crypt(3) form ("openssl passwd -6"), and the same-origin rule for requests that change
// state, so that a page of another site cannot switch a relay through a browser.
#include <optional>
#include <string>
#include <vector>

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
