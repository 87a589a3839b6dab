/*
 * Joins the library's log lines into one text and picks the cause of the failure from known
 * phrases in it.
 */
#include "mqtt/TlsFailure.h"

TlsFailure ReadTlsFailure(const std::vector<std::string>& libraryLines) {
    TlsFailure failure;
    for (const std::string& line : libraryLines)
        failure.said += (failure.said.empty() ? "" : "; ") + line;
    auto saw = [&](const char* text) { return failure.said.find(text) != std::string::npos; };
    // The first match wins: a host name failure is reported as such even when a later phrase also
    // occurs.
    if (saw("host name verification failed"))
        failure.cause = TlsFailure::Cause::HostName;
    else if (saw("certificate verify failed"))
        failure.cause = TlsFailure::Cause::Certificate;
    else if (saw("wrong version number") || saw("unexpected eof") ||
             saw("packet length too long") || saw("record layer failure"))
        failure.cause = TlsFailure::Cause::NotTls;
    return failure;
}
