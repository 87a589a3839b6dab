/*
 * Binds libmicrohttpd at run time and offers one direct send through GnuTLS. One macro list
 * defines the function pointers and later fills them, so the two steps cover the same names. Load
 * must return true before a pointer is called; the opened handle then stays in a static. TlsSend
 * depends on the server's TLS library being in the process already.
 */
#include "service/http/Microhttpd.h"

#include <dlfcn.h>

namespace mhd {

#define TERVOLT_MHD_DEFINE(name) decltype(&::name) name = nullptr;
TERVOLT_MHD_FUNCTIONS(TERVOLT_MHD_DEFINE)
#undef TERVOLT_MHD_DEFINE

namespace {
constexpr const char* kLibrary = "libmicrohttpd.so.12";
constexpr const char* kTlsLibrary = "libgnutls.so.30";  // what Debian's libmicrohttpd12 uses
}  // namespace

bool Load(std::string& error) {
    static void* library = nullptr;
    // The handle is stored only after a complete load, so a failed call leaves it null and the
    // next call tries again.
    if (library != nullptr) return true;
    // Kept open for the life of the process: the server's callbacks run inside it.
    void* opened = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
        const char* why = ::dlerror();
        error = std::string("the HTTP face needs ") + kLibrary +
                " (Debian's libmicrohttpd12): " + (why != nullptr ? why : "it cannot be loaded");
        return false;
    }
    // Lookup runs through the whole list, but only the first missing name reaches the error text.
    bool complete = true;
#define TERVOLT_MHD_LOOKUP(name)                                                                 \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(opened, #name));                          \
    if (name == nullptr && complete) {                                                           \
        complete = false;                                                                        \
        error = std::string(kLibrary) + " lacks " #name ": it is older than this program needs"; \
    }
    TERVOLT_MHD_FUNCTIONS(TERVOLT_MHD_LOOKUP)
#undef TERVOLT_MHD_LOOKUP
    if (!complete) {
        ::dlclose(opened);
        return false;
    }
    library = opened;
    return true;
}

bool TlsSend(void* session, const std::string& data) {
    using RecordSend = ssize_t (*)(void*, const void*, std::size_t);
    // Looked up on the first call and kept, whatever the result.
    static RecordSend send = [] {
        // Already loaded with the server: looked up, never loaded a second time.
        void* tls = ::dlopen(kTlsLibrary, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
        return tls != nullptr ? reinterpret_cast<RecordSend>(::dlsym(tls, "gnutls_record_send"))
                              : nullptr;
    }();
    if (send == nullptr || session == nullptr) return false;
    // A short count or a negative GnuTLS error code both compare unequal and give false.
    return send(session, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

}  // namespace mhd
