#pragma once
// The answering logic of one or more relay boards on one bus, without any input or output:
// request bytes in, reply bytes out. tervolt-board serves it on a pseudo-terminal; tests and
// benchmarks use it in-process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "link/RelayFrame.h"

struct BusFaults {
    double corruptRate = 0;  // chance that a reply byte is replaced by another value
    double dropRate = 0;     // chance that a reply byte is left out
    bool silent = false;     // no board answers
    // Boards at one address answer at once: their reply bytes mix on the line, one from each in
    // turn. Otherwise they answer one after the other. A second board at an address then starts
    // with all relays pulled in, so the two replies differ.
    bool collide = false;
    std::uint32_t seed = 1;
};

class RelayBus {
public:
    explicit RelayBus(std::vector<std::uint8_t> addresses = {1}, BusFaults faults = {});

    // Takes received bytes; returns the replies they complete, faults applied, in order.
    std::vector<std::uint8_t> Feed(const std::uint8_t* data, std::size_t size);
    // Called with every request received whole and with a valid checksum, before it is
    // answered (whether any board answers or not).
    void OnRequest(std::function<void(const RelayFrame&)> handler) {
        m_onRequest = std::move(handler);
    }
    // Forgets a partly received frame (the line fell silent in the middle of one).
    void ResetFrame() { m_frame.clear(); }
    // `count` random bytes, for noise on the line.
    std::vector<std::uint8_t> Noise(std::size_t count);

    // Requests heard whole (checksum valid), to any address, since the start.
    std::uint64_t RequestsHeard() const { return m_requests; }

    std::size_t BoardCount() const { return m_boards.size(); }
    std::uint8_t Address(std::size_t board) const { return m_boards[board].address; }
    RelayBitmap Bitmap(std::size_t board) const { return m_boards[board].bitmap; }

private:
    struct Board {
        std::uint8_t address;
        RelayBitmap bitmap = 0;
    };
    struct Reply {
        std::uint8_t address;
        std::vector<std::uint8_t> bytes;
    };
    void Answer(const RelayFrame& request, std::vector<std::uint8_t>& out);
    Reply Emit(std::uint8_t address, std::uint8_t command, RelayBitmap data);
    void PutOnLine(const std::vector<Reply>& replies, std::vector<std::uint8_t>& out) const;

    std::vector<Board> m_boards;
    BusFaults m_faults;
    std::mt19937 m_random;
    std::vector<std::uint8_t> m_frame;
    std::function<void(const RelayFrame&)> m_onRequest;
    std::uint64_t m_requests = 0;
};
