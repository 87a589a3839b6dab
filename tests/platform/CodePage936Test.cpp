#include "platform/CodePage936.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/GbkText.h"

namespace {

struct Utf8Check {
    std::string text;
    bool valid;
};

TEST(CodePage936, StrictUtf8Validation) {
    // clang-format off
    const Utf8Check cases[] = {
        {"", true},
        {"plain ascii, longer than one block of eight", true},
        {"abcdefg水", true},                       // a sequence across the eight-byte block
        {"😀", true},
        {"\xf4\x8f\xbf\xbf", true},                // U+10FFFF
        {"abcdefgh\xff", false},
        {"\xc0\xaf", false},                       // overlong '/'
        {"\xe0\x80\xaf", false},                   // overlong, three bytes
        {"\xed\xa0\x80", false},                   // a surrogate
        {"\xf4\x90\x80\x80", false},               // above U+10FFFF
        {"\xe6\xb0", false},                       // cut off
        {"\x80", false},                           // lone continuation byte
        {GBK_DIZHIMA, false},
        {"\xc1\xaa\xcd\xa8", false},               // 联通 in code page 936
    };
    // clang-format on
    for (const Utf8Check& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

struct Conversion {
    std::string from;
    std::string to;
};

TEST(CodePage936, DecodesAndMarksBadBytes) {
    // clang-format off
    const Conversion cases[] = {
        {"", ""},
        {"ascii", "ascii"},
        {"1" GBK_HAO GBK_SHUI GBK_BENG, "1号水泵"},
        {"\x80", "€"},                           // the one single-byte character of the page
        {"\x81 x", "\uFFFD x"},                 // a lead byte without a trail
        {"a" GBK_SHUI "\xcb", "a水\uFFFD"},      // a lead byte at the end
        {"\xff" "A", "\uFFFD" "A"},
    };
    // clang-format on
    for (const Conversion& c : cases) EXPECT_EQ(Cp936ToUtf8(c.from), c.to) << c.from;
}

TEST(CodePage936, EncodesAndMarksWhatItLacks) {
    // clang-format off
    const Conversion cases[] = {
        {"", ""},
        {"1号水泵", "1" GBK_HAO GBK_SHUI GBK_BENG},
        {"a😀b", "a?b"},
        {"a\xff" "b", "a?b"},
        {"a\xe6\xb0", "a?"},
    };
    // clang-format on
    for (const Conversion& c : cases) EXPECT_EQ(Utf8ToCp936(c.from), c.to) << c.from;
}

struct Prefix {
    std::string text;
    std::size_t limit;
    std::size_t expected;
};

TEST(CodePage936, WholeCharacterPrefixes) {
    // clang-format off
    const Prefix cp936[] = {
        {"ab", 5, 2},
        {"a" GBK_SHUI, 2, 1},
        {"a" GBK_SHUI, 3, 3},
        {GBK_SHUI GBK_SHUI, 3, 2},
        {"\x81\x81\x81\x40", 3, 2},  // 81 81 | 81 40: the third byte is a lead, not a trail
        {"\x81\x81\x81\x40", 2, 2},
        {"\xff\xff\xff", 2, 2},      // bytes that start no character count one each
    };
    // clang-format on
    for (const Prefix& c : cp936) {
        EXPECT_EQ(Cp936WholePrefix(c.text, c.limit), c.expected) << c.text << " " << c.limit;
    }
    // clang-format off
    const Prefix utf8[] = {
        {"a水", 2, 1},
        {"a水", 3, 1},
        {"a水", 4, 4},
        {"é\x80z", 2, 2},             // whole "é", then a stray continuation byte
        {"😀x", 3, 0},
        {"\x80\x80\x80\x80\x80", 3, 3},
    };
    // clang-format on
    for (const Prefix& c : utf8) {
        EXPECT_EQ(Utf8WholePrefix(c.text, c.limit), c.expected) << c.text << " " << c.limit;
    }
}

}  // namespace
