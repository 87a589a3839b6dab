#pragma once
// Code page 936, the code page of the program's own texts and of name.txt as the Windows tools
// write it, converted with iconv's "GBK". Everything else in the program is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

// Length of the character that starts at text[pos] in code page 936: 2 for a lead byte
// (0x81..0xFE) followed by a trail byte (0x40..0xFE but 0x7F), else 1. pos < text.size().
std::size_t Cp936CharLength(std::string_view text, std::size_t pos);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a
// double-byte character.
std::size_t Cp936WholePrefix(std::string_view text, std::size_t limit);

// The longest prefix of UTF-8 `text` of at most `limit` bytes that does not end inside a
// multi-byte sequence.
std::size_t Utf8WholePrefix(std::string_view text, std::size_t limit);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Code page 936 to UTF-8. A byte, or a lead and trail pair, that decodes to nothing becomes
// U+FFFD, so bad bytes show instead of vanishing.
std::string Cp936ToUtf8(std::string_view cp936);

// UTF-8 to code page 936. A character that code page 936 lacks, or a byte that is not UTF-8,
// becomes '?', as Windows' own conversion does.
std::string Utf8ToCp936(std::string_view utf8);
