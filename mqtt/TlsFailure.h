#pragma once
// Why a TLS connection to the broker failed, read from what libmosquitto logged while it
// failed (its return code says only "TLS error").
#include <string>
#include <vector>

struct TlsFailure {
    enum class Cause {
        HostName,     // the certificate is not made out to the host asked for
        Certificate,  // not signed by a trusted CA, expired or not yet valid
        NotTls,       // the port did not answer in TLS (a plain MQTT listener)
        Other,
    };
    Cause cause = Cause::Other;
    std::string said;  // the library's lines, joined with "; "
};

TlsFailure ReadTlsFailure(const std::vector<std::string>& libraryLines);
