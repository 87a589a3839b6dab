// Why a connection to the broker failed or ended, from the number libmosquitto gives: its own
// error codes and the broker's reason codes share one int, and must not be read as each other.
#include "mqtt/ConnectFailure.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>

#include "tests/support/CaseName.h"

namespace {

// One row is what the library reported together with what must be made of it. The same code can
// need different causes: MOSQ_ERR_PROTOCOL is NotMqtt before the broker has accepted the
// connection and Library afterwards.
struct FailureCase {
    const char* what;
    int code;
    bool accepted;
    // An errno value that matters with MOSQ_ERR_ERRNO: before acceptance ECONNRESET means closed
    // before an answer, ECONNREFUSED a system error, and 0 an answer that was not MQTT.
    int systemError;
    ConnectFailure::Cause cause;
    // An empty string is found in any text, so such a row checks the cause and the banned words
    // below, but no wording of its own.
    const char* words;  // part of them
};

class ConnectFailures : public ::testing::TestWithParam<FailureCase> {};

// Broker reasons for ending a connection start at 0x80, as 0x87 (135) and 0x8E (142) do, while the
// library's codes in the table lie below that.
TEST_P(ConnectFailures, AreToldByWhatTheLibrarySaid) {
    const FailureCase& c = GetParam();
    const ConnectFailure failure = ClassifyConnectFailure(c.code, c.accepted, c.systemError);
    EXPECT_EQ(failure.cause, c.cause);
    // MOSQ_ERR_PROTOCOL, for example, is 2, which as an MQTT reason code reads "Granted QoS 2".
    EXPECT_NE(failure.words.find(c.words), std::string::npos) << failure.words;
    // Library codes read as MQTT reasons gave these words: never again.
    EXPECT_EQ(failure.words.find("Granted QoS"), std::string::npos) << failure.words;
    EXPECT_EQ(failure.words.find("Unknown reason"), std::string::npos) << failure.words;
    // This is the library's text for a code it does not know. For 99 the words must give the
    // number instead.
    EXPECT_EQ(failure.words.find("Unknown error"), std::string::npos) << failure.words;
}

using Cause = ConnectFailure::Cause;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailures,
    ::testing::Values(
        FailureCase{"server closes at once", MOSQ_ERR_CONN_LOST, false, 0, Cause::ClosedBeforeAnswer, "closed the connection before answering"},
        FailureCase{"server resets at once", MOSQ_ERR_ERRNO, false, ECONNRESET, Cause::ClosedBeforeAnswer, "closed the connection before answering"},
        FailureCase{"an HTTP answer", MOSQ_ERR_PROTOCOL, false, 0, Cause::NotMqtt, "not an MQTT broker"},
        FailureCase{"a short answer cut off by the close", MOSQ_ERR_ERRNO, false, 0, Cause::NotMqtt, "not an MQTT broker"},
        FailureCase{"a malformed first packet", MOSQ_ERR_MALFORMED_PACKET, false, 0, Cause::NotMqtt, "not an MQTT broker"},
        FailureCase{"nothing listens", MOSQ_ERR_ERRNO, false, ECONNREFUSED, Cause::System, "Connection refused"},
        FailureCase{"TLS before the answer", MOSQ_ERR_TLS, false, 0, Cause::Tls, "TLS"},
        FailureCase{"a name that is not found", MOSQ_ERR_EAI, false, 0, Cause::Library, ""},
        FailureCase{"the broker ends it: session taken over", 0x8E, true, 0, Cause::BrokerReason, "(142)"},
        FailureCase{"the broker ends it: not authorized", 0x87, true, 0, Cause::BrokerReason, "Not authorized (135)"},
        FailureCase{"a clean disconnect", 0, true, 0, Cause::Disconnected, "disconnected"},
        FailureCase{"an accepted connection lost", MOSQ_ERR_CONN_LOST, true, 0, Cause::Lost, "the connection was lost"},
        FailureCase{"an accepted connection reset", MOSQ_ERR_ERRNO, true, ECONNRESET, Cause::Lost, "the connection was lost"},
        FailureCase{"a protocol error once accepted is the library's", MOSQ_ERR_PROTOCOL, true, 0, Cause::Library, "protocol error"},
        FailureCase{"the keep-alive ran out", MOSQ_ERR_KEEPALIVE, true, 0, Cause::Lost, "keep-alive"},
        FailureCase{"a code the library has no words for", 99, true, 0, Cause::Library, "libmosquitto error 99"}),
    CaseName{});
// clang-format on

}  // namespace
