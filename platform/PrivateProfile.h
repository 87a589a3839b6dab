#pragma once
// The private-profile (INI) reader that the name file is read with, after Windows'
// GetPrivateProfileStringA. Section, key, default and the returned value are code page 936
// texts, as the "A" call gives them to a program whose code page is 936.
//
// File syntax:
//   [section]            a section line; text after the closing bracket is ignored
//   key=value            a key line of the section above it; lines before any section are ignored
//   ; comment            a line whose first non-blank character is ';'
// Blanks (space, tab, CR, VT, FF) around section names, keys and values are dropped, so LF and
// CR LF line ends both work; section and key names match without regard to ASCII letter case;
// one pair of matching double or single quotes around a value is removed; a value ends at a NUL
// byte; the first key line that matches, in any section of that name, wins. Other lines, a
// line starting with '[' but without ']' among them, are ignored.
//
// Encodings: a file that starts with a UTF-8 byte order mark, or that is valid UTF-8 as a
// whole, is read as UTF-8 (as Linux editors write it) and its values are handed out in code
// page 936; any other file is read as code page 936. Both give the same values.
#include <cstddef>

#include "platform/WinTypes.h"

// Only a regular file is read, and of it only the first 1 MiB, up to the last line end within
// it. The name file is read 32 times per reload on the GUI thread, so a huge or endless file
// must not stall the window; a full name file (256 addresses of 32 names) is about 250 KiB.
constexpr std::size_t kPrivateProfileReadLimit = std::size_t{1} << 20;

// Copies the value of `lpKeyName` in section `lpAppName` of file `lpFileName` into
// `lpReturnedString`, or `lpDefault` (none: "") when the file, the section or the key is
// missing. The text is cut to nSize - 1 bytes at the last whole character and terminated.
// Returns the number of bytes copied, terminator not counted. Listing sections or keys (a
// null section or key) is not supported and gives the default.
DWORD GetPrivateProfileStringA(const char* lpAppName, const char* lpKeyName, const char* lpDefault,
                               char* lpReturnedString, DWORD nSize, const char* lpFileName);
