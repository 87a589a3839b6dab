#pragma once
// A line for the service's core on a fake clock: simulated boards (RelayBus) answer each
// request a frame's time after it went out, and bytes arrive only when the test's clock says.
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "service/core/BusCore.h"
#include "tools/board/RelayBus.h"

class FakeLine final : public CoreLine {
public:
    explicit FakeLine(std::vector<std::uint8_t> boards) : bus(std::move(boards)) {}

    bool Open(std::string&) override {
        open = true;
        return true;
    }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    int Fd() const override { return -1; }
    bool Send(const std::uint8_t* data, std::size_t size) override {
        if (gone) return false;
        RelayFrame frame{};
        std::copy(data, data + std::min<std::size_t>(size, frame.size()), frame.begin());
        sent.push_back({now, frame});
        if (deaf) return true;
        std::vector<std::uint8_t> reply = bus.Feed(data, size);
        const auto garble = garbleNextPoll.find(frame[kFrameAddress]);
        if (garble != garbleNextPoll.end() && frame[kFrameCommand] == CMD_QUERY_STATUS &&
            reply.size() == frame.size()) {
            // Bytes changed on the line so that the 8-bit sum still holds.
            RelayFrame forged{};
            FillBitmapFrame(forged, REPLY_HEAD, frame[kFrameAddress], CMD_QUERY_STATUS,
                            garble->second);
            reply.assign(forged.begin(), forged.end());
            garbleNextPoll.erase(garble);
        }
        if (!silent && !reply.empty()) pending.push_back({now + kExchangeTime, std::move(reply)});
        return true;
    }
    bool Receive(std::vector<std::uint8_t>& bytes) override {
        while (!pending.empty() && pending.front().first <= now) {
            bytes.insert(bytes.end(), pending.front().second.begin(), pending.front().second.end());
            pending.pop_front();
        }
        return !gone;
    }
    std::string ErrorText() const override { return gone ? "the fake line went away" : ""; }
    std::string Describe() const override { return "the fake line"; }
    BusClock::time_point NextArrival() const {
        return pending.empty() ? BusClock::time_point::max() : pending.front().first;
    }
    // Someone else on the line switches a board directly.
    void SwitchBehindTheCore(std::uint8_t address, RelayBitmap bitmap) {
        const RelayFrame frame = SetAllRequest(address, bitmap).frame;
        bus.Feed(frame.data(), frame.size());
    }

    struct Sent {
        BusClock::time_point at;
        RelayFrame frame;
    };
    RelayBus bus;
    BusClock::time_point now{};
    bool open = false;
    bool silent = false;  // the boards obey, their replies are lost
    bool deaf = false;    // the boards hear nothing
    bool gone = false;
    // By address: the board's next poll is answered with this bitmap, with a checksum that
    // fits it.
    std::map<std::uint8_t, RelayBitmap> garbleNextPoll;
    std::vector<Sent> sent;
    std::deque<std::pair<BusClock::time_point, std::vector<std::uint8_t>>> pending;
};
