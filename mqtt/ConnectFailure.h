#pragma once
// Why a connection to the broker failed or ended, from the one number libmosquitto gives: its
// own error code (from a loop call, or passed to the disconnect callback) or, in the disconnect
// callback, the reason code of the broker's DISCONNECT. The two share one int: a broker's
// reasons for ending a connection are 0 or 0x80 and above, the library's codes lie between.
#include <string>

struct ConnectFailure {
    enum class Cause {
        ClosedBeforeAnswer,  // the server closed the connection before it answered the CONNECT
        NotMqtt,             // it answered, but not in MQTT (an HTTP server, say)
        Tls,                 // TLS failed: ReadTlsFailure tells why
        System,              // the system's error (refused, unreachable, timed out, reset)
        BrokerReason,        // the broker ended the connection with a reason code
        Lost,                // an accepted connection went away without a word
        Disconnected,        // an accepted connection ended normally
        Library,             // another of the library's errors
    };
    Cause cause = Cause::Library;
    std::string words;  // "closed the connection before answering", "Not authorized (135)"
};

// `code`: the library's error code or the broker's reason code; `accepted`: the broker had
// accepted the connection (CONNACK success) before it ended; `systemError`: errno when the
// library says MOSQ_ERR_ERRNO.
ConnectFailure ClassifyConnectFailure(int code, bool accepted, int systemError);
