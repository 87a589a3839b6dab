// Who may use the HTTP face: the password file, Basic credentials, the check of a password
// against crypt(3) hashes, and the same-origin rule.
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
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
    EXPECT_TRUE(out != nullptr && out[0] == '$') << setting;
    return out != nullptr ? out : "";
}

std::string Yescrypt(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    return Hash(password, setting);
}

// What the documentation tells people to run: openssl's own hash, bounded in time.
std::string OpensslHash(const std::string& password) {
    const std::string command = "timeout 20 openssl passwd -6 -salt Tz8kQ2 " + password;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    EXPECT_TRUE(read && status == 0) << command;
    std::string hash = line;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

class HttpUsersFile : public TempDirTest {
protected:
    // The file, written with `mode`; its full path.
    std::string Write(const std::string& content, mode_t mode = 0600) {
        const std::string path = Dir() + "/web.passwd";
        WriteFile(path, content);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(HttpUsersFile, UsersWithHashesOfSeveralMethods) {
    const std::string anna = OpensslHash("anna-secret");
    ASSERT_EQ(anna.rfind("$6$Tz8kQ2$", 0), 0u) << anna;
    const std::string bob = Hash("bob-secret", "$5$rounds=1000$saltsalt$");
    const std::string carl = Yescrypt("carl-secret");
    const std::string path = Write("# who may switch relays\n\nanna:" + anna + "\r\n   \n" +
                                   "  # indented comment\nbob:" + bob + "\ncarl:" + carl);
    std::vector<HttpUser> users;
    std::string error;
    ASSERT_TRUE(ReadHttpUsers(path, users, error)) << error;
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
    for (const Case c : {Case{0600, true}, Case{0640, true}, Case{0400, true}, Case{0644, false},
                         Case{0606, false}, Case{0602, false}}) {
        SCOPED_TRACE(c.mode);
        const std::string path = Write(line, c.mode);
        std::vector<HttpUser> users;
        std::string error;
        EXPECT_EQ(ReadHttpUsers(path, users, error), c.accepted) << error;
        if (!c.accepted) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(error, "the HTTP password file " + path +
                                 " may be read or written by any user (mode " + mode +
                                 "); allow its owner and group only: chmod 640 " + path);
            EXPECT_TRUE(users.empty());
        }
    }
}

TEST_F(HttpUsersFile, MissingFolderAndEmptyFiles) {
    std::vector<HttpUser> users;
    std::string error;
    EXPECT_FALSE(ReadHttpUsers(Dir() + "/none", users, error));
    EXPECT_EQ(error.rfind("cannot read the HTTP password file " + Dir() + "/none: ", 0), 0u)
        << error;
    EXPECT_FALSE(ReadHttpUsers(Dir(), users, error));
    EXPECT_EQ(error, "the HTTP password file " + Dir() + " is not a regular file (a folder)");
    for (const char* content : {"", "\n\n", "# only a comment\n", "  \r\n"}) {
        const std::string path = Write(content);
        EXPECT_FALSE(ReadHttpUsers(path, users, error));
        EXPECT_NE(error.find("the HTTP password file " + path + " names no user"),
                  std::string::npos)
            << error;
    }
}

TEST_F(HttpUsersFile, BadLinesAreNamedWithTheirNumber) {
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
        std::vector<HttpUser> users{{"kept", "h"}};
        std::string error;
        EXPECT_FALSE(ReadHttpUsers(path, users, error));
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
        ASSERT_TRUE(credentials.has_value());
        EXPECT_EQ(credentials->user, c.user);
        EXPECT_EQ(credentials->password, c.password);
    }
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

class HttpCredentials : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        users = new std::vector<HttpUser>{{"anna", Hash("anna-secret", "$6$annasalt$")},
                                          {"bob", Hash("bob:secret", "$5$bobsalt$")},
                                          {"carl", Yescrypt("carl-secret")},
                                          {"dora", Hash("dora-secret", "$1$dorasalt$")}};
    }
    static void TearDownTestSuite() {
        delete users;
        users = nullptr;
    }
    static std::vector<HttpUser>* users;
};
std::vector<HttpUser>* HttpCredentials::users = nullptr;

TEST_F(HttpCredentials, OnlyTheRightPasswordOfAKnownUser) {
    struct Case {
        const char* user;
        std::string password;
        bool accepted;
    };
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
    EXPECT_FALSE(CheckCredentials({}, {"anna", "anna-secret"}));
}

// An unknown user costs a hash as a known one does: a client cannot time out who exists.
TEST_F(HttpCredentials, AnUnknownUserTakesAsLongAsAWrongPassword) {
    const std::vector<HttpUser> slow{{"anna", Hash("x", "$6$rounds=100000$annasalt$")}};
    const auto median = [&](const char* user) {
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(CheckCredentials(slow, {user, "wrong"}));
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[2];
    };
    const double known = median("anna");
    const double unknown = median("nobody");
    // A skipped hash would take microseconds against tens of milliseconds.
    ASSERT_GT(known, 5.0);
    EXPECT_GT(unknown, known / 3) << "known " << known << " ms, unknown " << unknown << " ms";
}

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

}  // namespace
