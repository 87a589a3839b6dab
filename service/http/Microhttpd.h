#pragma once
// libmicrohttpd, loaded when the configuration asks for the HTTP face. With it come GnuTLS and
// the libraries beneath it, some 2 MiB of resident memory that a service without HTTP should
// not carry, so the library is opened at the face's start rather than linked.
//
// The functions keep their names in the namespace `mhd` (mhd::MHD_run, ...), each calling the
// loaded library's own.
#include <microhttpd.h>

#include <string>

namespace mhd {

// Opens the library once; false with the reason (the file, the loader's words).
bool Load(std::string& error);

// Sends `data` as one TLS record on a connection's session (MHD_CONNECTION_INFO_GNUTLS_SESSION)
// through the TLS library the server itself loaded; true when all of it went. For an answer
// the server can no longer queue, on a connection about to be closed.
bool TlsSend(void* session, const std::string& data);

#define TERVOLT_MHD_FUNCTIONS(X)         \
    X(MHD_start_daemon)                  \
    X(MHD_stop_daemon)                   \
    X(MHD_get_daemon_info)               \
    X(MHD_run)                           \
    X(MHD_get_timeout)                   \
    X(MHD_suspend_connection)            \
    X(MHD_resume_connection)             \
    X(MHD_create_response_from_buffer)   \
    X(MHD_create_response_from_callback) \
    X(MHD_add_response_header)           \
    X(MHD_queue_response)                \
    X(MHD_destroy_response)              \
    X(MHD_lookup_connection_value)       \
    X(MHD_get_connection_values)         \
    X(MHD_add_connection)                \
    X(MHD_get_connection_info)           \
    X(MHD_set_connection_option)

// The loaded functions; valid once Load returned true.
#define TERVOLT_MHD_DECLARE(name) extern decltype(&::name) name;
TERVOLT_MHD_FUNCTIONS(TERVOLT_MHD_DECLARE)
#undef TERVOLT_MHD_DECLARE

}  // namespace mhd
