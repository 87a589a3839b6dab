// Who may use the HTTP face: the password file, Basic credentials, the check of a password
// against crypt(3) hashes, and the same-origin rule.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/http/HttpAuth.h"
#include "tests/support/TempDirTest.h"

namespace {

// A hash made by this system's crypt for `setting` ("$6$salt$", "$5$salt$", a gensalt result).
std::string Hash(const std::string& password, const std::string& setting) {
    // crypt_data takes tens of kilobytes or more, so it is kept on the heap and freed when the
    // function returns.
    auto data = std::make_unique<crypt_data>();
    // crypt_r requires the structure to be zeroed before its first use; otherwise it would take
    // leftover bytes for state of an earlier call.
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
    // Failure can show as a null pointer or as a short token beginning with '*', so both are
    // checked. EXPECT is used because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(out != nullptr && out[0] == '$') << setting;
    // The result points into *data. The returned std::string copies it before data is destroyed;
    // returning the pointer itself would leave it dangling.
    return out != nullptr ? out : "";
}

// Every call gives a different hash: with a null pointer and length 0 for the random bytes,
// crypt_gensalt_rn draws the salt from the system, and count 0 selects the method's default cost.
// A test must therefore keep the result and compare with that, not hash a second time.
std::string Yescrypt(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    return Hash(password, setting);
}

// What the documentation tells people to run: openssl's own hash, bounded in time.
std::string OpensslHash(const std::string& password) {
    // The fixed salt makes the start of the hash predictable, and a caller checks for it. If the
    // 20 seconds run out, timeout ends with a status other than 0, which the check after pclose
    // reports.
    const std::string command = "timeout 20 openssl passwd -6 -salt Tz8kQ2 " + password;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose waits for the command and returns its exit status, so a line that was read still
    // counts as a failure if openssl ended badly.
    const int status = pclose(pipe);
    EXPECT_TRUE(read && status == 0) << command;
    // fgets keeps the newline. It has to go because callers put the hash inside a line of their
    // own and compare it exactly with what is read back.
    std::string hash = line;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

// Tests of ReadHttpUsers on real files, since it judges the file's mode and kind as well as its
// text.
class HttpUsersFile : public TempDirTest {
protected:
    // The file, written with `mode`; its full path.
    std::string Write(const std::string& content, mode_t mode = 0600) {
        const std::string path = Dir() + "/web.passwd";
        WriteFile(path, content);
        // chmod sets exactly these bits, whereas the mode given when a file is created is cut down
        // by the umask. The cases for group and others depend on the exact bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

// Three crypt methods must come through in file order, with each hash unchanged to the last
// character.
TEST_F(HttpUsersFile, UsersWithHashesOfSeveralMethods) {
    const std::string anna = OpensslHash("anna-secret");
    // rfind with position 0 looks only at the start of the string, so the result is 0 exactly when
    // the hash begins with this prefix. A missing openssl stops the test here, before an empty
    // hash reaches the file.
    ASSERT_EQ(anna.rfind("$6$Tz8kQ2$", 0), 0u) << anna;
    // The rounds field puts one more '$' part into the hash, which the reader has to accept. 1000
    // is the smallest count SHA-crypt allows, so the hash is also quick to make.
    const std::string bob = Hash("bob-secret", "$5$rounds=1000$saltsalt$");
    const std::string carl = Yescrypt("carl-secret");
    // One file covers the layouts to be skipped or trimmed: a comment, an empty line, a line
    // ending in CR LF, a line of spaces only, an indented comment, and a last line without a
    // newline.
    const std::string path = Write("# who may switch relays\n\nanna:" + anna + "\r\n   \n" +
                                   "  # indented comment\nbob:" + bob + "\ncarl:" + carl);
    std::vector<HttpUser> users;
    std::string error;
    ASSERT_TRUE(ReadHttpUsers(path, users, error)) << error;
    // ASSERT rather than EXPECT, since the lines below index the vector.
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].name, "anna");
    EXPECT_EQ(users[0].hash, anna);
    EXPECT_EQ(users[1].name, "bob");
    EXPECT_EQ(users[1].hash, bob);
    EXPECT_EQ(users[2].name, "carl");
    EXPECT_EQ(users[2].hash, carl);
}

TEST_F(HttpUsersFile, OpenToOthersIsRefusedAsThePasswordFileIs) {
    const std::string line = "anna:" + Hash("x", "$6$abcdefgh$") + "\n";
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // The group may read (0640), but read or write permission for others is enough to refuse: 0644
    // gives others read, 0602 only write, 0606 both.
    for (const Case c : {Case{0600, true}, Case{0640, true}, Case{0400, true}, Case{0644, false},
                         Case{0606, false}, Case{0602, false}}) {
        // The trace shows the mode in decimal, so a failure for 0644 appears as 420 (6*64 + 4*8 +
        // 4).
        SCOPED_TRACE(c.mode);
        const std::string path = Write(line, c.mode);
        std::vector<HttpUser> users;
        std::string error;
        EXPECT_EQ(ReadHttpUsers(path, users, error), c.accepted) << error;
        if (!c.accepted) {
            // The message shows four octal digits, such as 0644; with the terminating NUL that
            // needs five of the eight bytes.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(error, "the HTTP password file " + path +
                                 " may be read or written by any user (mode " + mode +
                                 "); allow its owner and group only: chmod 640 " + path);
            // The content is valid here, so an entry in users would mean that the file was parsed
            // in spite of its mode.
            EXPECT_TRUE(users.empty());
        }
    }
}

TEST_F(HttpUsersFile, MissingFolderAndEmptyFiles) {
    std::vector<HttpUser> users;
    std::string error;
    EXPECT_FALSE(ReadHttpUsers(Dir() + "/none", users, error));
    // Only the beginning is compared, because the system's own reason follows the colon and its
    // wording may differ.
    EXPECT_EQ(error.rfind("cannot read the HTTP password file " + Dir() + "/none: ", 0), 0u)
        << error;
    // The same error string is used again, and the full comparison below shows that a new message
    // replaces the old one instead of being appended to it.
    EXPECT_FALSE(ReadHttpUsers(Dir(), users, error));
    EXPECT_EQ(error, "the HTTP password file " + Dir() + " is not a regular file (a folder)");
    // A file that names nobody is an error and not an empty list of users, whether it is empty or
    // holds only blank lines and comments.
    for (const char* content : {"", "\n\n", "# only a comment\n", "  \r\n"}) {
        const std::string path = Write(content);
        EXPECT_FALSE(ReadHttpUsers(path, users, error));
        EXPECT_NE(error.find("the HTTP password file " + path + " names no user"),
                  std::string::npos)
            << error;
    }
}

TEST_F(HttpUsersFile, BadLinesAreNamedWithTheirNumber) {
    // A valid hash, so that in the rows using it unchanged the refusal can come only from the rest
    // of the line or file.
    const std::string good = Hash("x", "$6$abcdefgh$");
    struct Case {
        std::string content;
        std::string error;  // after "the HTTP password file <path>, "
    };
    const Case cases[] = {
        {"anna:" + good + "\nbob\n", "line 2: no ':' between a user and a hash"},
        {":" + good + "\n", "line 1: no user before the ':'"},
        {"anna:" + good + "\n# c\nanna:" + good + "\n", "line 3: user anna is named twice"},
        {"anna:\n", "line 1: user anna has no hash"},
        {"anna:\r\n", "line 1: user anna has no hash"},
        {"\n\nanna:secret\n", "line 3: the hash of user anna does not begin with $"},
        {"anna:abiQ6Ep3EYTHc\n", "line 1: the hash of user anna does not begin with $"},
        {"anna:!\n", "line 1: the hash of user anna does not begin with $"},
        {"anna:*\n", "line 1: the hash of user anna does not begin with $"},
        {"anna:$9$abc$def\n", "line 1: the hash of user anna is not of a crypt(3) method"},
        {"anna:$6$abc$short\n", "line 1: the hash of user anna is not of a crypt(3) method"},
        {"anna:$6$abc\n", "line 1: the hash of user anna is not of a crypt(3) method"},
        {"anna:$y$j9T$abc$xyz\n", "line 1: the hash of user anna is not of a crypt(3) method"},
        {"anna:" + good + " \n", "line 1: the hash of user anna is not of a crypt(3) method"},
        {"anna:" + good.substr(0, good.size() - 1) + "!\n",
         "line 1: the hash of user anna is not of a crypt(3) method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = Write(c.content);
        // The list starts with an entry so that a reader which clears or fills it before finding
        // the bad line is caught.
        std::vector<HttpUser> users{{"kept", "h"}};
        std::string error;
        EXPECT_FALSE(ReadHttpUsers(path, users, error));
        // A prefix match: the message may go on after the part given in the table.
        EXPECT_EQ(error.rfind("the HTTP password file " + path + ", " + c.error, 0), 0u) << error;
        // A refused file changes nothing of what was read before.
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].name, "kept");
    }
}

TEST(HttpBasic, CredentialsFromTheHeader) {
    struct Case {
        const char* header;
        const char* user;
        std::string password;
    };
    // The scheme is matched without regard to case, and extra spaces after it or at the end are
    // ignored. The decoded text is split at its first ':', so "a:b:c" gives user a and password
    // b:c. An empty password is taken; an empty user is not, as the refused list shows.
    const Case good[] = {
        {"Basic dXNlcjpwYXNz", "user", "pass"},
        {"basic dXNlcjpwYXNz", "user", "pass"},
        {"BASIC   dXNlcjpwYXNz", "user", "pass"},
        {"Basic dXNlcjpwYXNz  ", "user", "pass"},
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},
        {"Basic dXNlcjpwYQ==", "user", "pa"},
        {"Basic dXNlcjpwYQ", "user", "pa"},  // padding left out
        {"Basic YTpiOmM=", "a", "b:c"},      // the password may hold ':'
        {"Basic dXNlcjo=", "user", ""},
        {"Basic 0LDQvdC90LA65a+G56CB", "анна", "密码"},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.header);
        const auto credentials = ParseBasicAuthorization(c.header);
        // The optional is dereferenced below, which is undefined when it is empty, so the test has
        // to stop here.
        ASSERT_TRUE(credentials.has_value());
        EXPECT_EQ(credentials->user, c.user);
        EXPECT_EQ(credentials->password, c.password);
    }
    // The scheme must be followed by a space, not a tab, and nothing may precede it. Padding may
    // be absent but not wrong: "dXNlcjpwYQ" passes above, while the same text with one '=' instead
    // of two fails. Five base64 characters cannot be right either, as the fifth carries only 6
    // bits of a byte. A NUL is refused because a C string, such as crypt takes, would end there.
    for (const char* header : {"",
                               "Basic",
                               "Basic ",
                               "Basic    ",
                               "BasicdXNlcjpwYXNz",
                               "Basic\tdXNlcjpwYXNz",
                               "Bearer dXNlcjpwYXNz",
                               "Digest username=x",
                               "Basi dXNlcjpwYXNz",
                               " Basic dXNlcjpwYXNz",
                               "Basic dXNlcjpwYXNz!",  // not base64
                               "Basic dXNl cjpw",      // a space inside
                               "Basic dXNlcjpwYXNz=",  // padding where none belongs
                               "Basic dXNlcjpwYQ=",    // padding cut short
                               "Basic dXNlcjpwYXNz====",
                               "Basic =dXNlcjpwYXNz",
                               "Basic dXNlc",
                               "Basic dXNl-jpw",       // base64url is not Basic's
                               "Basic ZGVtbw==",       // no ':'
                               "Basic OnBhc3M=",       // empty user
                               "Basic dXMAZXI6cHc=",   // a NUL in the user
                               "Basic dXNlcjpwAHc="})  // a NUL in the password
        EXPECT_FALSE(ParseBasicAuthorization(header).has_value()) << header;
}

// The users are hashed once for the whole suite and shared by its tests, which only read them. A
// test that changed the list would affect those that run after it.
class HttpCredentials : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Four methods side by side, so CheckCredentials must follow each user's own hash. The
        // password of bob holds a ':', the character that separates user and password in the
        // header.
        users = new std::vector<HttpUser>{{"anna", Hash("anna-secret", "$6$annasalt$")},
                                          {"bob", Hash("bob:secret", "$5$bobsalt$")},
                                          {"carl", Yescrypt("carl-secret")},
                                          {"dora", Hash("dora-secret", "$1$dorasalt$")}};
    }
    static void TearDownTestSuite() {
        delete users;
        // Reset so that no dangling pointer is left, and so that the suite can be set up again if
        // the tests are repeated in one process.
        users = nullptr;
    }
    static std::vector<HttpUser>* users;
};
// A static member that is not inline needs this one definition outside the class; it is null until
// SetUpTestSuite has run.
std::vector<HttpUser>* HttpCredentials::users = nullptr;

TEST_F(HttpCredentials, OnlyTheRightPasswordOfAKnownUser) {
    struct Case {
        const char* user;
        std::string password;
        bool accepted;
    };
    // The last row is 16 bytes long: 11 of the right password, a NUL and 4 more. crypt reads a C
    // string and would stop at the NUL, giving the same hash as "anna-secret", so a comparison of
    // hashes alone would accept it. The explicit length is needed, as a plain literal would be cut
    // at the NUL in the same way.
    const Case cases[] = {
        {"anna", "anna-secret", true},
        {"bob", "bob:secret", true},
        {"carl", "carl-secret", true},
        {"dora", "dora-secret", true},
        {"anna", "wrong", false},
        {"anna", "", false},
        {"anna", "anna-secret ", false},
        {"anna", "anna-secre", false},
        {"anna", "bob:secret", false},  // another user's password
        {"bob", "anna-secret", false},
        {"Anna", "anna-secret", false},  // names are exact
        {"eve", "anna-secret", false},   // unknown, with a password that some user has
        {"eve", "", false},
        {"", "anna-secret", false},
        {"anna", std::string("anna-secret\0tail", 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        EXPECT_EQ(CheckCredentials(*users, {c.user, c.password}), c.accepted);
    }
    // With no users at all, everyone is refused, including somebody with a password that is right
    // elsewhere.
    EXPECT_FALSE(CheckCredentials({}, {"anna", "anna-secret"}));
}

// An unknown user costs a hash as a known one does: a client cannot time out who exists.
TEST_F(HttpCredentials, AnUnknownUserTakesAsLongAsAWrongPassword) {
    // 100000 rounds are twenty times SHA-crypt's default of 5000. A dummy hash of default cost for
    // unknown names would take about a twentieth of the time and fail the comparison below, so the
    // cost has to follow that of the listed users.
    const std::vector<HttpUser> slow{{"anna", Hash("x", "$6$rounds=100000$annasalt$")}};
    const auto median = [&](const char* user) {
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            // steady_clock does not jump when the system time is set, so a measured duration
            // cannot come out negative or far too long.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(CheckCredentials(slow, {user, "wrong"}));
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(ms.begin(), ms.end());
        // The middle of five sorted times. One or two runs held up by a busy machine do not move
        // it, as they would an average.
        return ms[2];
    };
    const double known = median("anna");
    const double unknown = median("nobody");
    // A skipped hash would take microseconds against tens of milliseconds.
    ASSERT_GT(known, 5.0);
    // A third leaves room for noise between the two medians. Only the lower bound is tested, since
    // the answer that comes too early is the one that tells names apart.
    EXPECT_GT(unknown, known / 3) << "known " << known << " ms, unknown " << unknown << " ms";
}

// OriginAllowed compares an Origin with the list of hosts the server goes by; one match is enough.
TEST(HttpOrigin, SameHostAndPortOnly) {
    struct Case {
        const char* origin;
        std::vector<std::string> hosts;
        bool allowed;
    };
    const Case cases[] = {
        {"http://panel.local:8080", {"panel.local:8080"}, true},
        {"http://PANEL.Local:8080", {"panel.local:8080"}, true},
        {"HTTP://panel.local:8080", {"Panel.Local:8080"}, true},
        {"http://panel.local", {"panel.local"}, true},
        {"http://panel.local:80", {"panel.local"}, true},
        {"http://panel.local", {"panel.local:80"}, true},
        {"https://panel.local", {"panel.local:443"}, true},
        {"https://panel.local", {"panel.local"}, true},
        {"https://panel.local:443", {"panel.local"}, true},
        {"https://panel.local", {"panel.local:80"}, false},
        {"http://panel.local", {"panel.local:443"}, false},
        {"http://panel.local:8081", {"panel.local:8080"}, false},
        {"http://panel.local:8080", {"panel.local"}, false},
        {"http://evil.example", {"panel.local"}, false},
        {"http://panel.local.evil.example", {"panel.local"}, false},
        {"http://evil-panel.local", {"panel.local"}, false},
        {"http://127.0.0.1:8080", {"127.0.0.1:8080"}, true},
        {"http://127.0.0.1:8080", {"localhost:8080"}, false},
        {"http://[::1]:8080", {"[::1]:8080"}, true},
        {"http://[::1]", {"[::1]"}, true},
        {"http://[::ABCD]", {"[::abcd]:80"}, true},
        {"http://[::1]:8080", {"[::2]:8080"}, false},
        {"http://[::1]:8080", {"::1:8080"}, false},
        // Behind a reverse proxy: the forwarded host is this server too.
        {"https://panel.example", {"127.0.0.1:8080", "panel.example"}, true},
        {"https://panel.example", {"127.0.0.1:8080", "garbage/", "panel.example:443"}, true},
        // Never this server.
        {"null", {"panel.local"}, false},
        {"", {"panel.local"}, false},
        {"http://panel.local", {}, false},
        {"http://panel.local", {""}, false},
        {"http://panel.local/", {"panel.local"}, false},
        {"http://panel.local:8080/api", {"panel.local:8080"}, false},
        {"http://user@panel.local", {"panel.local"}, false},
        {"http://user:pw@panel.local", {"panel.local"}, false},
        {"http://panel.local", {"user@panel.local"}, false},
        {"ftp://panel.local", {"panel.local"}, false},
        {"file://panel.local", {"panel.local"}, false},
        {"panel.local", {"panel.local"}, false},
        {"//panel.local", {"panel.local"}, false},
        {"http:/panel.local", {"panel.local"}, false},
        {"http://panel.local:", {"panel.local"}, false},
        {"http://panel.local:99999", {"panel.local:99999"}, false},
        {"http://panel.local:0", {"panel.local:0"}, false},
        {"http://panel.local:+80", {"panel.local"}, false},
        {"http://:8080", {":8080"}, false},
        {"http://panel.local?x", {"panel.local"}, false},
        {"http://panel.local#x", {"panel.local"}, false},
        {"http://panel local", {"panel local"}, false},
        {" http://panel.local", {"panel.local"}, false},
        {"http://panel.local ", {"panel.local"}, false},
        {"http://[::1", {"[::1"}, false},
        {"http://[]", {"[]"}, false},
        {"http://[::1%eth0]", {"[::1%eth0]"}, false},
        {"http://panel.local\r\nX: y", {"panel.local"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(OriginAllowed(c.origin, c.hosts), c.allowed);
    }
}

// ForeignOrigin returns true to refuse, the opposite sense of OriginAllowed, and gives the reason
// in its last argument.
TEST(HttpOrigin, ARefusalNamesTheOriginAndTheHostItWasComparedWith) {
    struct Case {
        std::string origin, site;
        std::vector<std::string> hosts;
        bool refused;
        std::vector<std::string> said;  // in the refusal, each
    };
    // Sec-Fetch-Site is judged as well as Origin: "same-site" is refused although the Origin
    // equals the host, and "cross-site" is refused with no Origin at all. With both empty, or with
    // the site "none" and no Origin, the request passes. When there are several hosts, the reason
    // names them joined by "or".
    const Case cases[] = {
        {"http://evil.example",
         "",
         {"127.0.0.1:8080"},
         true,
         {"the Origin \"http://evil.example\" is not the host \"127.0.0.1:8080\"",
          "proxy_set_header Host $http_host"}},
        // What a proxy that drops the port makes of the page's own request.
        {"http://rig.example:8443",
         "",
         {"rig.example"},
         true,
         {"\"http://rig.example:8443\"", "\"rig.example\""}},
        {"http://rig.example:8443",
         "",
         {"127.0.0.1:8080", "rig.example"},
         true,
         {"\"127.0.0.1:8080\" or \"rig.example\""}},
        {"http://evil.example", "", {}, true, {"no host"}},
        {"",
         "cross-site",
         {"127.0.0.1:8080"},
         true,
         {"to \"127.0.0.1:8080\" as cross-site (Sec-Fetch-Site)"}},
        {"http://127.0.0.1:8080", "same-site", {"127.0.0.1:8080"}, true, {"as same-site"}},
        {"http://127.0.0.1:8080", "same-origin", {"127.0.0.1:8080"}, false, {}},
        {"http://rig.example:8443", "", {"127.0.0.1:8080", "rig.example:8443"}, false, {}},
        {"", "", {"127.0.0.1:8080"}, false, {}},  // curl and scripts send no Origin
        {"", "none", {"127.0.0.1:8080"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.site);
        std::string why;
        EXPECT_EQ(ForeignOrigin(c.origin, c.site, c.hosts, why), c.refused);
        // Rows that are not refused list no parts, so nothing is asked of the reason there.
        for (const std::string& part : c.said) EXPECT_NE(why.find(part), std::string::npos) << why;
    }
}

// Makes a socket address from text. sockaddr_storage is large enough and suitably aligned for both
// families, and the family field tells a reader which one it holds.
sockaddr_storage Address(const std::string& text) {
    sockaddr_storage address{};
    // A colon occurs in every IPv6 address and in no dotted IPv4 address, so it is enough to
    // choose the family.
    if (text.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(50122);
        // inet_pton returns 1 only for a valid address; 0 means malformed text, so a typing error
        // in a table shows up here and not as a puzzling verdict.
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(50122);
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
    }
    return address;
}

HostNames Names(std::vector<std::string> serverNames, const std::string& trusted = "") {
    HostNames names;
    // The names go in as given, without ParseServerName. That is how a table can hold "fd00:0::1"
    // or even "a b" and test the comparison by itself.
    names.serverNames = std::move(serverNames);
    std::string why;
    // With no trusted text, ParseNetworks is not called and the list of proxies stays as HostNames
    // creates it.
    if (!trusted.empty()) {
        EXPECT_TRUE(ParseNetworks(trusted, names.trustedProxies, why)) << why;
    }
    return names;
}

// A page of another site whose name resolves to this machine sends its own name as Host.
TEST(HttpHost, OnlyTheNamesOfThisServerAreServed) {
    struct Case {
        const char* host;
        const char* local;  // the address the connection came in on
        std::vector<std::string> serverNames;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", {}, true},
        {"127.0.0.1", "127.0.0.1", {}, true},
        {"127.0.0.1:9999", "127.0.0.1", {}, true},  // names are compared without the port
        {"localhost:8080", "127.0.0.1", {}, true},
        {"LocalHost:8080", "127.0.0.1", {}, true},
        {"localhost.:8080", "127.0.0.1", {}, true},
        {"localhost:8080", "::1", {}, true},
        {"[::1]:8080", "::1", {}, true},
        {"[0:0::1]:8080", "::1", {}, true},
        {"192.168.1.10:8080", "192.168.1.10", {}, true},  // a listener on every address
        {"rig.example:8443", "127.0.0.1", {"rig.example"}, true},
        {"RIG.Example.", "127.0.0.1", {"rig.example"}, true},
        {"10.0.0.5", "127.0.0.1", {"10.0.0.5"}, true},
        {"[fd00::1]", "127.0.0.1", {"fd00:0::1"}, true},
        {"", "127.0.0.1", {}, true},  // HTTP/1.0 without a Host: no browser sends that
        // Refused.
        {"rebind.test:8080", "127.0.0.1", {}, false},
        {"rebind.test", "127.0.0.1", {"rig.example"}, false},
        {"rig.example.evil.test", "127.0.0.1", {"rig.example"}, false},
        {"evil.rig.example", "127.0.0.1", {"rig.example"}, false},
        {"127.0.0.2:8080", "127.0.0.1", {}, false},
        {"localhost:8080", "192.168.1.10", {}, false},  // not on loopback
        {"localhost.localdomain", "127.0.0.1", {}, false},
        {"sub.localhost", "127.0.0.1", {}, false},
        {"[::1]:8080", "127.0.0.1", {}, false},
        {"127.0.0.1:8080", "::1", {}, false},
        {"2130706433:8080", "127.0.0.1", {}, false},
        {"127.1:8080", "127.0.0.1", {}, false},
        {"a b", "127.0.0.1", {"a b"}, false},
        {"127.0.0.1:0", "127.0.0.1", {}, false},
        {"127.0.0.1:8080/x", "127.0.0.1", {}, false},
        {"user@127.0.0.1", "127.0.0.1", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " on " + c.local);
        // The forwarded host is empty and no proxy is trusted, so the verdict rests on the Host,
        // the local address and the server names.
        const HostVerdict verdict =
            CheckHost(c.host, "", Address(c.local), Address("127.0.0.1"), Names(c.serverNames));
        EXPECT_EQ(verdict.allowed, c.allowed) << verdict.why;
        if (c.allowed) {
            // The host is handed on as it was received, with its case, port and trailing dot:
            // "RIG.Example." stays so. An empty Host is allowed but gives an empty list, against
            // which OriginAllowed accepts no Origin.
            EXPECT_EQ(verdict.hosts, std::string(c.host).empty()
                                         ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.host});
        } else {
            // A refusal hands on no host, so a caller that went on regardless would have nothing
            // to match an Origin with.
            EXPECT_TRUE(verdict.hosts.empty());
            EXPECT_NE(verdict.why.find(std::string("\"") + c.host + "\""), std::string::npos)
                << verdict.why;
        }
    }
    // The full wording is checked once, because it tells the administrator which setting to
    // change.
    const HostVerdict rebound =
        CheckHost("rebind.test:8080", "", Address("127.0.0.1"), Address("127.0.0.1"), Names({}));
    EXPECT_EQ(rebound.why,
              "the Host \"rebind.test:8080\" is not a name of this server (a page of another site "
              "may reach it under a name of its own); if it is a name of this server, add it to "
              "[http] server_name");
}

TEST(HttpHost, AForwardedHostCountsOnlyFromATrustedProxy) {
    struct Case {
        const char* what;
        const char* forwarded;
        const char* peer;
        bool allowed;
        std::vector<std::string> hosts;  // allowed: what the origin rule compares with
        const char* why;                 // refused: a part of the reason
    };
    // The Host is the same in each row and comes first; a forwarded host that counts is added
    // after it and does not replace it.
    const std::vector<std::string> direct = {"127.0.0.1:8080"};
    const std::vector<std::string> proxied = {"127.0.0.1:8080", "rig.example:8443"};
    const Case cases[] = {
        {"trusted", "rig.example:8443", "127.0.0.1", true, proxied, ""},
        {"trusted, by network", "rig.example:8443", "10.1.2.3", true, proxied, ""},
        {"untrusted: not counted", "rig.example:8443", "127.0.0.9", true, direct, ""},
        {"untrusted foreign name: not counted either", "rebind.test", "127.0.0.9", true, direct,
         ""},
        {"trusted, the nearest proxy's is the last", "spoofed.test, rig.example:8443", "127.0.0.1",
         true, proxied, ""},
        {"trusted, another name",
         "rebind.test",
         "127.0.0.1",
         false,
         {},
         "the X-Forwarded-Host \"rebind.test\" from the trusted proxy 127.0.0.1 is not a name "
         "of this server"},
        {"trusted, a spoofed last",
         "rig.example, spoofed.test",
         "127.0.0.1",
         false,
         {},
         "\"spoofed.test\""},
        {"trusted, not a host",
         "rig.example/x",
         "10.1.0.1",
         false,
         {},
         "is not a host name or address"},
    };
    const HostNames names = Names({"rig.example"}, "127.0.0.1, 10.1.0.0/16");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Host equals the local address and would pass alone, so the outcome turns on the
        // forwarded host and the peer.
        const HostVerdict verdict =
            CheckHost("127.0.0.1:8080", c.forwarded, Address("127.0.0.1"), Address(c.peer), names);
        EXPECT_EQ(verdict.allowed, c.allowed) << verdict.why;
        EXPECT_EQ(verdict.hosts, c.hosts);
        // Searching for an empty string succeeds in any text, so rows with an empty reason make no
        // demand here.
        EXPECT_NE(verdict.why.find(c.why), std::string::npos) << verdict.why;
    }
}

TEST(HttpHost, ServerNamesAsTheConfigurationTakesThem) {
    struct Case {
        const char* text;
        const char* name;  // "" where refused
    };
    // Accepted names come out in one form: lower case, no trailing dot, no brackets around IPv6. A
    // port, scheme, path, wildcard, empty label or zone is refused, and so are bytes outside
    // ASCII. In the last literal the 't' is not a hex digit, so the escape before it ends where it
    // should.
    for (const Case c :
         {Case{"rig.example", "rig.example"}, Case{"Rig.Example.", "rig.example"},
          Case{"rig-7_a", "rig-7_a"}, Case{"192.168.1.5", "192.168.1.5"},
          Case{"[FD00::1]", "fd00::1"}, Case{"::1", "::1"}, Case{"", ""},
          Case{"rig.example:80", ""}, Case{"http://rig.example", ""}, Case{"rig.example/", ""},
          Case{"*.example", ""}, Case{"a..b", ""}, Case{".example", ""}, Case{"fe80::1%eth0", ""},
          Case{"a b", ""}, Case{"r\xc3\xa4t", ""}}) {
        SCOPED_TRACE(c.text);
        // A refused text must leave the caller's name untouched; this value would show a partial
        // write.
        std::string name = "kept";
        std::string why;
        const bool ok = ParseServerName(c.text, name, why);
        EXPECT_EQ(ok, std::string(c.name) != "") << why;
        EXPECT_EQ(name, ok ? c.name : "kept");
        if (!ok) {
            EXPECT_FALSE(why.empty());
        }
    }
}

// Guessing passwords from one address, and from more addresses than the table holds.
class HttpGuesses : public ::testing::Test {
protected:
    using Clock = GuessLimit::Clock;
    // Writes n in base 256 as the last three parts of an address: Nth(1023) is 10.0.3.255. Results
    // differ for all n below 2^24, far more than the tests use.
    static std::string Nth(int n) {
        return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
               std::to_string(n % 256);
    }
    // gtest builds a new fixture object for each test, so every test starts with an empty table.
    GuessLimit m_limit;  // ten a minute, locked a minute, 1024 addresses
    // Times are passed in and never read from the clock, so minutes go by without waiting.
    // Starting an hour in keeps every test time apart from the zero value of a default time_point.
    const Clock::time_point m_t0 = Clock::time_point{} + std::chrono::hours(1);
};

TEST_F(HttpGuesses, OneAddressIsLockedAfterTenWithinAMinute) {
    using namespace std::chrono_literals;
    // Nine failures, at 1 to 9 seconds, are counted without a lock.
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(m_limit.Failed("10.0.0.1", m_t0 + i * 1s), GuessLimit::Counted::Counted);
        EXPECT_FALSE(m_limit.Locked("10.0.0.1", m_t0 + i * 1s));
    }
    // The tenth failure locks at 10 s, and the lock runs for 60 s from there: still locked at 69
    // s, free at exactly 70 s. Other addresses and the lock on all stay unaffected.
    EXPECT_EQ(m_limit.Failed("10.0.0.1", m_t0 + 10s), GuessLimit::Counted::AddressLocked);
    EXPECT_TRUE(m_limit.Locked("10.0.0.1", m_t0 + 10s));
    EXPECT_TRUE(m_limit.Locked("10.0.0.1", m_t0 + 69s));
    EXPECT_FALSE(m_limit.Locked("10.0.0.2", m_t0 + 10s));
    EXPECT_FALSE(m_limit.AllLocked(m_t0 + 10s));
    EXPECT_FALSE(m_limit.Locked("10.0.0.1", m_t0 + 70s));
    // Nine within a minute and one after it: a new window, not a lock.
    for (int i = 0; i < 9; ++i) m_limit.Failed("10.0.0.3", m_t0);
    // The nine at 0 s have left the one-minute window by 61 s, so this failure counts as the first
    // of a new one.
    EXPECT_EQ(m_limit.Failed("10.0.0.3", m_t0 + 61s), GuessLimit::Counted::Counted);
    EXPECT_FALSE(m_limit.Locked("10.0.0.3", m_t0 + 61s));
}

TEST_F(HttpGuesses, ManyAddressesBelowTheTablesSizeLockNobodyElse) {
    // 9000 failures in all, but nine per address is one below the limit and 1000 addresses are
    // below the table's 1024, so neither the single lock nor the common one may start.
    for (int n = 0; n < 1000; ++n)
        for (int i = 0; i < 9; ++i) m_limit.Failed(Nth(n), m_t0);
    EXPECT_FALSE(m_limit.AllLocked(m_t0));
    EXPECT_FALSE(m_limit.Locked(Nth(0), m_t0));
    // An address that has never failed is looked up as well.
    EXPECT_FALSE(m_limit.Locked("192.168.0.1", m_t0));
}

TEST_F(HttpGuesses, AFullTableHoldsEveryAddressToTheLimitOfOne) {
    using namespace std::chrono_literals;
    // One failure each from 1023 addresses leaves a single place free.
    for (int n = 0; n < 1023; ++n)
        EXPECT_EQ(m_limit.Failed(Nth(n), m_t0), GuessLimit::Counted::Counted);
    EXPECT_EQ(m_limit.Addresses(), 1023u);
    // The table is full from the 1024th on: ten more wrong, from any addresses, lock all.
    for (int n = 1023; n < 1032; ++n) {
        // Nth(1023) takes the last place, and its failure is already the first of the common ten.
        // The loop makes nine of them, n = 1023 to 1031, so nobody is locked yet.
        EXPECT_EQ(m_limit.Failed(Nth(n), m_t0 + 1s), GuessLimit::Counted::Counted) << n;
        EXPECT_FALSE(m_limit.Locked(Nth(n + 1), m_t0 + 1s)) << n;
    }
    // The tenth comes from an address that already has a place in the table with one failure of
    // its own. It still sets off the common lock: once the table is full, known addresses count
    // towards it too.
    EXPECT_EQ(m_limit.Failed(Nth(5), m_t0 + 2s), GuessLimit::Counted::AllLocked);
    EXPECT_EQ(m_limit.Addresses(), 1024u);  // bounded
    // The lock holds for an address from the first fill, the one that filled the table, one never
    // seen, and an IPv6 address.
    for (const std::string& address : {Nth(5), Nth(1023), Nth(99999), std::string("::1")})
        EXPECT_TRUE(m_limit.Locked(address, m_t0 + 3s)) << address;
    // Locked at 2 s for 60 s: still on at 61 s, off at 62 s.
    EXPECT_TRUE(m_limit.AllLocked(m_t0 + 61s));
    EXPECT_FALSE(m_limit.AllLocked(m_t0 + 62s));
}

// Guessers on ever new addresses, one wrong password each, as fast as they are let: the
// checks they get are bounded by the table's size and the limit of one address a minute.
TEST_F(HttpGuesses, RotatingAddressesAreStillLimited) {
    using namespace std::chrono_literals;
    int checked = 0;
    int address = 0;
    const auto end = m_t0 + 10min;
    for (auto now = m_t0; now < end; now += 2ms) {
        // At 2 ms a step, 50000 addresses take 100 s to come round again, longer than the
        // one-minute window, so no address reaches ten failures by itself.
        const std::string from = Nth(address++ % 50000);
        // A locked address gets no password check, so the attempt is neither counted nor reported
        // through Failed.
        if (m_limit.Locked(from, now)) continue;
        ++checked;
        m_limit.Failed(from, now);
    }
    // Without a limit: 300,000. With it: the table's first fill, then ten a minute.
    EXPECT_LE(checked, 1024 + 10 * 11) << checked;
    // The first 1024 addresses must all be checked: before the table is full, a stranger's
    // failures may not hold up others. The upper bound allows ten checks in each of eleven
    // windows, one more than ten minutes hold.
    EXPECT_GE(checked, 1024);
    // Once the guessing stops for a lock and a window, one address has its own limit again.
    const auto later = end + 3min;
    // Three minutes exceed the one-minute lock plus the one-minute window, so the old entries no
    // longer fill the table and this failure counts for its own address alone.
    EXPECT_EQ(m_limit.Failed("192.168.0.1", later), GuessLimit::Counted::Counted);
    EXPECT_FALSE(m_limit.Locked("192.168.0.1", later));
    EXPECT_FALSE(m_limit.Locked("192.168.0.2", later));
}

}  // namespace
