#include "mqtt/ConnectFailure.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

ConnectFailure ClassifyConnectFailure(int code, bool accepted, int systemError) {
    using Cause = ConnectFailure::Cause;
    const bool closed =
        code == MOSQ_ERR_CONN_LOST ||
        (code == MOSQ_ERR_ERRNO && (systemError == ECONNRESET || systemError == EPIPE));
    if (code == 0) return {Cause::Disconnected, "disconnected"};
    if (code >= 0x80)
        return {Cause::BrokerReason,
                std::string(mosquitto_reason_string(code)) + " (" + std::to_string(code) + ")"};
    if (code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) return {Cause::Tls, "TLS failed"};
    if (!accepted) {
        if (closed) return {Cause::ClosedBeforeAnswer, "closed the connection before answering"};
        // A packet the library cannot take as the broker's first: what answered speaks
        // another protocol. An answer cut off by the close (errno 0) is none either.
        if (code == MOSQ_ERR_PROTOCOL || code == MOSQ_ERR_MALFORMED_PACKET ||
            code == MOSQ_ERR_MALFORMED_UTF8 || code == MOSQ_ERR_DUPLICATE_PROPERTY ||
            code == MOSQ_ERR_OVERSIZE_PACKET || code == MOSQ_ERR_PAYLOAD_SIZE ||
            (code == MOSQ_ERR_ERRNO && systemError == 0))
            return {Cause::NotMqtt, "not an MQTT broker: it answered in another protocol"};
    } else if (closed) {
        return {Cause::Lost, "the connection was lost"};
    }
    if (code == MOSQ_ERR_KEEPALIVE)
        return {Cause::Lost, "the broker did not answer within the keep-alive time"};
    if (code == MOSQ_ERR_ERRNO)
        return {Cause::System, systemError != 0 ? std::strerror(systemError) : "system error"};
    // Some codes have no words in the library: its number then, not "Unknown error.".
    const std::string said = mosquitto_strerror(code);
    if (said.rfind("Unknown error", 0) == 0)
        return {Cause::Library, "libmosquitto error " + std::to_string(code)};
    return {Cause::Library, said};
}
