/*
 * Resolves a host name while the caller keeps running, then hands back its addresses as numeric
 * text. Start fills a heap Request and gives it to getaddrinfo_a; Notify makes the Request's
 * eventfd readable when the lookup ends, and the caller's next Done sees that and runs Finish,
 * which collects the result and frees the Request. A lookup given up early goes through Cancel,
 * which frees it at once or parks it, until glibc has signalled, in a list shared by all
 * NameLookup objects.
 */
#include "mqtt/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

struct NameLookup::Request {
    std::string host;
    addrinfo hints{};
    gaicb block{};
    // Points into this same object, and glibc works on the block after Start has returned, so a
    // Request must stay at one address: it lives on the heap and is never copied or moved.
    gaicb* list[1] = {&block};
    sigevent event{};
    int fd = -1;  // written by glibc's notification thread once the lookup ended
};

namespace {

void Notify(sigval value) {
    const std::uint64_t one = 1;
    (void)!::write(value.sival_int, &one, sizeof one);
}

bool Signalled(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Looks without waiting and without reading the counter, so the descriptor stays readable and
    // a later call gives the same answer.
    return ::poll(&p, 1, 0) > 0;
}

// Lookups given up while glibc still worked on them: their memory and descriptor stay until
// glibc has said it is done with them, then go.
std::mutex g_abandonedMutex;
std::vector<NameLookup::Request*>* g_abandoned = nullptr;

}  // namespace

NameLookup::~NameLookup() { Cancel(); }

void NameLookup::Cancel() {
    if (m_request == nullptr) return;
    Request* request = m_request;
    m_request = nullptr;
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    // Never deleted, so no static destructor removes the list while a NameLookup destroyed late
    // may still need it.
    if (g_abandoned == nullptr) g_abandoned = new std::vector<Request*>();
    // Cancelled before it started: glibc never notifies. Otherwise freed once it did.
    if (gai_cancel(&request->block) == EAI_CANCELED) {
        ::close(request->fd);
        delete request;
    } else {
        g_abandoned->push_back(request);
    }
    // The sweep covers earlier leftovers too, and the Request just added if its signal is already
    // there.
    auto& list = *g_abandoned;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](Request* r) {
                                  if (!Signalled(r->fd)) return false;
                                  if (r->block.ar_result != nullptr)
                                      freeaddrinfo(r->block.ar_result);
                                  ::close(r->fd);
                                  delete r;
                                  return true;
                              }),
               list.end());
}

void NameLookup::Start(const std::string& host) {
    Cancel();
    m_host = host;
    m_done = false;
    m_addresses.clear();
    m_error.clear();
    // A numeric address needs no resolver.
    in6_addr any{};
    if (::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), &any) == 1) {
        m_addresses.push_back(host);
        m_done = true;
        return;
    }
    auto request = std::make_unique<Request>();
    request->host = host;
    request->hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing an address once per type.
    request->hints.ai_socktype = SOCK_STREAM;
    request->block.ar_name = request->host.c_str();
    request->block.ar_request = &request->hints;
    request->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (request->fd < 0) {
        m_error = std::string("cannot look the name up: eventfd: ") + std::strerror(errno);
        m_done = true;
        return;
    }
    request->event.sigev_notify = SIGEV_THREAD;
    request->event.sigev_notify_function = Notify;
    request->event.sigev_value.sival_int = request->fd;
    const int rc = getaddrinfo_a(GAI_NOWAIT, request->list, 1, &request->event);
    if (rc != 0) {
        m_error = std::string("cannot look the name up: ") + gai_strerror(rc);
        ::close(request->fd);
        m_done = true;
        return;
    }
    // From here on m_request owns the Request; on the failure paths above, the unique_ptr still
    // frees it.
    m_request = request.release();
}

int NameLookup::Fd() const { return m_request != nullptr ? m_request->fd : -1; }

bool NameLookup::Done() {
    if (m_request != nullptr && Signalled(m_request->fd)) Finish();
    return m_done;
}

void NameLookup::Finish() {
    Request* request = m_request;
    m_request = nullptr;
    m_done = true;
    const int rc = gai_error(&request->block);
    if (rc != 0) {
        m_error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
    }
    for (const addrinfo* a = request->block.ar_result; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        if (std::find(m_addresses.begin(), m_addresses.end(), text) == m_addresses.end())
            m_addresses.emplace_back(text);
    }
    if (request->block.ar_result != nullptr) freeaddrinfo(request->block.ar_result);
    if (rc == 0 && m_addresses.empty()) m_error = "the name has no address";
    ::close(request->fd);
    delete request;
}
