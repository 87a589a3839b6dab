#pragma once
// A broker's name looked up without blocking the caller's loop: glibc's getaddrinfo_a runs
// the lookup on a thread of its own and signals an eventfd that the caller polls. A resolver
// that does not answer then costs the loop nothing; the caller gives up at its own deadline.
#include <memory>
#include <string>
#include <vector>

class NameLookup {
public:
    NameLookup() = default;
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Starts looking `host` up (a lookup under way is given up). A numeric address, or a
    // lookup that cannot start, is done at once.
    void Start(const std::string& host);
    // Gives up the lookup under way.
    void Cancel();
    // Readable once the lookup under way has ended; -1 when none is under way.
    int Fd() const;
    // True once the lookup has ended (its fd was readable, or it was done at once).
    bool Done();
    // What it gave: the addresses as numeric text, in the resolver's order, each once; or why
    // there are none.
    const std::vector<std::string>& Addresses() const { return m_addresses; }
    const std::string& Error() const { return m_error; }

    struct Request;  // one getaddrinfo_a call and what it owns

private:
    void Finish();

    std::string m_host;
    Request* m_request = nullptr;  // under way
    bool m_done = false;
    std::vector<std::string> m_addresses;
    std::string m_error;
};
