// The cause of a failed TLS connection, from the lines libmosquitto logged while it failed.
#include "mqtt/TlsFailure.h"

#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

namespace {

struct TlsCase {
    const char* what;
    std::vector<std::string> lines;
    TlsFailure::Cause cause;
};

class TlsCauses : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsCauses, AreReadFromTheLibrarysLines) {
    const TlsCase& c = GetParam();
    const TlsFailure failure = ReadTlsFailure(c.lines);
    EXPECT_EQ(failure.cause, c.cause);
    for (const std::string& line : c.lines) EXPECT_NE(failure.said.find(line), std::string::npos);
}

using Cause = TlsFailure::Cause;
INSTANTIATE_TEST_SUITE_P(
    Table, TlsCauses,
    ::testing::Values(
        TlsCase{"unknown CA",
                {"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
                Cause::Certificate},
        // OpenSSL reports a wrong host name as a verify failure too: the host wins.
        TlsCase{"host name",
                {"OpenSSL Error[0]: host name verification failed",
                 "OpenSSL Error[1]: error:0A000086:SSL routines::certificate verify failed"},
                Cause::HostName},
        TlsCase{"plain listener",
                {"OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number"},
                Cause::NotTls},
        TlsCase{
            "closed at once", {"OpenSSL Error[0]: unexpected eof while reading"}, Cause::NotTls},
        TlsCase{"nothing said", {}, Cause::Other},
        TlsCase{"something else", {"OpenSSL Error[0]: no cipher match"}, Cause::Other}),
    CaseName{});

}  // namespace
