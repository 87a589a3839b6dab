#include "platform/CodePage936.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool IsCp936Lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsCp936Trail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// The UTF-8 sequence at text[pos]: its length when well-formed (`valid`), else the length of
// its longest start that could still have become one (at least 1), which is replaced as a unit.
struct Utf8Unit {
    std::size_t length;
    bool valid;
};

Utf8Unit ReadUtf8Unit(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c == 0xE0) {
        length = 3, low = 0xA0;  // no overlong forms
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        length = 3;
    } else if (c == 0xED) {
        length = 3, high = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
        length = 4, low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        length = 4;
    } else if (c == 0xF4) {
        length = 4, high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) return {k, false};
        const auto next = static_cast<unsigned char>(text[pos + k]);
        if (next < low || next > high) return {k, false};
        low = 0x80, high = 0xBF;
    }
    return {length, true};
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
    const Utf8Unit unit = ReadUtf8Unit(text, pos);
    return unit.valid ? unit.length : 0;
}

bool IsAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Converts with iconv; each unit that iconv refuses (`skip` tells its length) is replaced.
template <typename Skip>
std::string Convert(const char* to, const char* from, std::string_view in,
                    std::string_view replacement, Skip skip) {
    if (IsAscii(in)) return std::string(in);  // ASCII is the same in both

    std::string out;
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter installed: keep what is ASCII rather than fail the whole text.
        for (std::size_t pos = 0; pos < in.size();) {
            const auto c = static_cast<unsigned char>(in[pos]);
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos;
            } else {
                out += replacement;
                pos += skip(in, pos);
            }
        }
        return out;
    }

    out.resize(in.size() * 2 + 16);
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::size_t used = 0;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        used = out.size() - outLeft;
        if (result != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL: one bad or unmappable unit, or a cut-off one at the end.
        const std::size_t pos = in.size() - inLeft;
        const std::size_t length = skip(in, pos);
        if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
        inPtr += length;
        inLeft -= length;
    }
    iconv_close(cd);
    out.resize(used);
    return out;
}

}  // namespace

std::size_t Cp936CharLength(std::string_view text, std::size_t pos) {
    if (pos + 1 < text.size() && IsCp936Lead(static_cast<unsigned char>(text[pos])) &&
        IsCp936Trail(static_cast<unsigned char>(text[pos + 1]))) {
        return 2;
    }
    return 1;
}

std::size_t Cp936WholePrefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // Not self-synchronising: a trail byte can look like a lead, so walk from the start.
    std::size_t pos = 0;
    while (pos < limit) {
        const std::size_t length = Cp936CharLength(text, pos);
        if (pos + length > limit) break;
        pos += length;
    }
    return pos;
}

std::size_t Utf8WholePrefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[limit] is the first byte left out; if it continues a sequence that starts before
    // the limit, drop that whole sequence.
    std::size_t pos = limit;
    for (int back = 0; back < 3 && pos > 0; ++back) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) break;
        --pos;
    }
    if (pos == limit) return limit;
    const std::size_t length = Utf8SequenceLength(text, pos);
    return length != 0 && pos + length > limit ? pos : limit;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t pos = 0;
    const std::size_t size = text.size();
    while (pos < size) {
        // Eight ASCII bytes at a time: most files are mostly ASCII by byte count.
        if (size - pos >= 8) {
            std::uint64_t block;
            std::memcpy(&block, text.data() + pos, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        // Common CJK characters (E1..EC and two continuation bytes) without the general path.
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0xE1 && c <= 0xEC && size - pos >= 3 &&
            (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(text[pos + 2]) & 0xC0) == 0x80) {
            pos += 3;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string Cp936ToUtf8(std::string_view cp936) {
    return Convert(
        "UTF-8", "GBK", cp936, "\xEF\xBF\xBD",
        [](std::string_view text, std::size_t pos) { return Cp936CharLength(text, pos); });
}

std::string Utf8ToCp936(std::string_view utf8) {
    return Convert("GBK", "UTF-8", utf8, "?", [](std::string_view text, std::size_t pos) {
        return ReadUtf8Unit(text, pos).length;
    });
}
