/*
 * Builds the bus requests together with the reply contents that confirm them, and turns bitmaps,
 * bytes and failed transactions into text. Each builder fills a frame and sets a matching
 * BusExpect, the pair that BusTransaction takes in Begin and checks in OnFrame. DescribeFailure
 * reads a transaction back once it has ended, using the other formatters for the channels and
 * bytes it quotes. The functions keep no state between calls.
 */
#include "link/BusVocabulary.h"

#include <cstdio>

BusRequest PollRequest(std::uint8_t address) {
    BusRequest request;
    FillRequest(request.frame, address, CMD_QUERY_STATUS, 0, 0, 0, 0);
    request.expect = BusExpect::Any();
    return request;
}

BusRequest ChannelRequest(std::uint8_t address, int channel, bool on) {
    BusRequest request;
    FillRequest(request.frame, address, on ? CMD_CHANNEL_ON : CMD_CHANNEL_OFF, 0, 0, 0,
                static_cast<std::uint8_t>(channel));
    // The mask holds just this channel, so the others may be in any state. Channel 5 gives mask
    // 0x10, with bits 0x10 for on and 0 for off. The channel must be 1 to 32, since ChannelBit
    // shifts by one less.
    request.expect = BusExpect::Channels(ChannelBit(channel), on ? ChannelBit(channel) : 0);
    return request;
}

BusRequest SetAllRequest(std::uint8_t address, RelayBitmap bitmap) {
    BusRequest request;
    FillBitmapFrame(request.frame, REQUEST_HEAD, address, CMD_SET_ALL, bitmap);
    // With every channel in the mask, one differing relay is enough for a Mismatch.
    request.expect = BusExpect::Channels(kAllChannels, bitmap);
    return request;
}

BusRequest ReadAddressRequest() {
    BusRequest request;
    FillRequest(request.frame, CONFIG_ADDRESS, CMD_READ_ADDRESS, 0, 0, 0, 0);
    request.expect = BusExpect::Any();
    return request;
}

BusRequest WriteAddressRequest(std::uint8_t newAddress) {
    BusRequest request;
    FillRequest(request.frame, CONFIG_ADDRESS, CMD_WRITE_ADDRESS, 0, 0, 0, newAddress);
    // Address 0 is a real expectation here, as only a negative value accepts any address.
    request.expect = BusExpect::Address(newAddress);
    return request;
}

bool IsConfigRequest(const RelayFrame& request) {
    return request[kFrameAddress] == CONFIG_ADDRESS &&
           (request[kFrameCommand] == CMD_READ_ADDRESS ||
            request[kFrameCommand] == CMD_WRITE_ADDRESS);
}

// Walks the bitmap run by run: 0xF5 has channels 1, 3 and 5 to 8 set and gives "1,3,5-8".
std::string FormatChannelList(RelayBitmap bitmap) {
    std::string text;
    for (int c = 1; c <= kChannelCount; ++c) {
        if (!(bitmap & ChannelBit(c))) continue;
        // The bound is tested first, so ChannelBit is not asked for channel 33, which the bitmap
        // does not have.
        int last = c;
        while (last < kChannelCount && (bitmap & ChannelBit(last + 1))) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(c);
        // A run of two is written "1,2", a run of three "1-3".
        if (last > c) text += (last == c + 1 ? "," : "-") + std::to_string(last);
        c = last;
    }
    return text.empty() ? "none" : text;
}

std::string FormatBitmap(RelayBitmap bitmap) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", bitmap);
    return text;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Just room for a space, two digits and the terminating zero.
    char hex[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, text.empty() ? "%02x" : " %02x", b);
        text += hex;
    }
    return text;
}

std::string DescribeFailure(const BusTransaction& transaction) {
    const RelayFrame& request = transaction.Request();
    const int attempts = transaction.Attempts();
    const std::string tries = std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    const std::string board =
        IsConfigRequest(request) ? std::string("any board")
                                 : "the board at address " + std::to_string(request[kFrameAddress]);
    switch (transaction.Outcome()) {
        case BusOutcome::Ok:
        case BusOutcome::Pending:
            return "";
        case BusOutcome::Mismatch: {
            const RelayFrame& reply = transaction.Reply();
            if (ClassifyReply(reply) == ReplyKind::Status)
                return "not confirmed after " + tries + "; the board reports on " +
                       FormatChannelList(transaction.Bitmap()) + " (" +
                       FormatBitmap(transaction.Bitmap()) + ")";
            return "not confirmed after " + tries + "; the board reports address " +
                   std::to_string(transaction.ReplyAddress());
        }
        case BusOutcome::Silent:
            return "no reply from " + board + " (" + tries + ", " +
                   std::to_string(transaction.Timing().timeout.count()) + " ms each)";
        case BusOutcome::Garbled: {
            std::vector<std::uint8_t> bytes = transaction.Received();
            // Quotes at most 24 bytes, three frames' worth: 30 received bytes show the first 24
            // and then " ...". Resizing affects only this copy.
            const bool cut = bytes.size() > 24;
            if (cut) bytes.resize(24);
            const std::string received = "received " + HexBytes(bytes) + (cut ? " ..." : "");
            // -1 means no other board was noted, so 0 counts as an address.
            if (transaction.OtherAddress() >= 0)
                return "no reply from " + board + " in " + tries + "; a reply came from address " +
                       std::to_string(transaction.OtherAddress()) + " (" + received +
                       "): is that board set to the address asked?";
            return "no valid reply in " + tries + " (" + received +
                   "); two or more boards may share the address, or the line is noisy";
        }
        case BusOutcome::Interrupted:
            return "interrupted";
        case BusOutcome::Gone:
            return "the line went away";
        case BusOutcome::Expired:
            return "its deadline passed before it could go out";
    }
    return "";
}
