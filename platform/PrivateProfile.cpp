#include "platform/PrivateProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CodePage936.h"

namespace {

enum class Encoding { Cp936, Utf8 };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// In code page 936 a trail byte can be an ASCII letter or a bracket, so both the search and
// the case folding step over double-byte characters whole.
std::size_t FindChar(std::string_view text, char wanted, Encoding encoding) {
    if (encoding == Encoding::Utf8) return text.find(wanted);
    for (std::size_t pos = 0; pos < text.size(); pos += Cp936CharLength(text, pos)) {
        if (text[pos] == wanted) return pos;
    }
    return std::string_view::npos;
}

bool NamesEqual(std::string_view a, std::string_view b, Encoding encoding) {
    if (a.size() != b.size()) return false;
    for (std::size_t pos = 0; pos < a.size();) {
        if (static_cast<unsigned char>(a[pos]) < 0x80) {
            if (LowerAscii(a[pos]) != LowerAscii(b[pos])) return false;
            ++pos;
            continue;
        }
        const std::size_t length = encoding == Encoding::Cp936 ? Cp936CharLength(a, pos) : 1;
        if (a.compare(pos, length, b, pos, length) != 0) return false;
        pos += length;
    }
    return true;
}

// The file's text: a regular file only, at most kPrivateProfileReadLimit bytes of it.
std::optional<std::string> ReadProfileFile(const char* path) {
    // Looked at before opening: opening a FIFO blocks and opening a device can act on it.
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }

    const bool larger = static_cast<std::size_t>(info.st_size) > kPrivateProfileReadLimit;
    std::string text(std::min(static_cast<std::size_t>(info.st_size), kPrivateProfileReadLimit),
                     '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    close(fd);
    text.resize(filled);

    // A line cut by the limit is dropped whole rather than read as a shorter value.
    if (larger && filled == kPrivateProfileReadLimit) {
        const std::size_t lastEnd = text.rfind('\n');
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }
    return text;
}

// The raw value text of `key` in `section`, in the file's own encoding.
std::optional<std::string_view> FindValue(std::string_view body, Encoding encoding,
                                          std::string_view section, std::string_view key) {
    bool inSection = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
        // '\n' is never part of a double-byte character, so lines split the same in both.
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = Trim(body.substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::string_view rest = line.substr(1);
            const std::size_t close = FindChar(rest, ']', encoding);
            if (close != std::string_view::npos) {
                inSection = NamesEqual(Trim(rest.substr(0, close)), section, encoding);
            }
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = FindChar(line, '=', encoding);
        if (equals == std::string_view::npos) continue;
        if (!NamesEqual(Trim(line.substr(0, equals)), key, encoding)) continue;

        std::string_view value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value.substr(0, value.find('\0'));  // the caller gets a C string
    }
    return std::nullopt;
}

DWORD CopyOut(std::string_view cp936, char* buffer, DWORD size) {
    // Cut at a whole character: half of a double-byte character would show as a wrong glyph.
    const std::size_t count = Cp936WholePrefix(cp936, size - 1);
    std::memcpy(buffer, cp936.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

}  // namespace

DWORD GetPrivateProfileStringA(const char* lpAppName, const char* lpKeyName, const char* lpDefault,
                               char* lpReturnedString, DWORD nSize, const char* lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) return 0;
    const std::string_view fallback = lpDefault != nullptr ? lpDefault : "";
    if (lpAppName == nullptr || lpKeyName == nullptr || lpFileName == nullptr) {
        return CopyOut(fallback, lpReturnedString, nSize);
    }

    const std::optional<std::string> text = ReadProfileFile(lpFileName);
    if (!text) return CopyOut(fallback, lpReturnedString, nSize);

    std::string_view body = *text;
    Encoding encoding = Encoding::Cp936;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
        encoding = Encoding::Utf8;  // a BOM says UTF-8 even where a byte is bad
    } else if (IsValidUtf8(body)) {
        encoding = Encoding::Utf8;
    }

    if (encoding == Encoding::Cp936) {
        const auto value = FindValue(body, encoding, lpAppName, lpKeyName);
        return CopyOut(value ? *value : fallback, lpReturnedString, nSize);
    }

    const auto value = FindValue(body, encoding, Cp936ToUtf8(lpAppName), Cp936ToUtf8(lpKeyName));
    if (!value) return CopyOut(fallback, lpReturnedString, nSize);
    // Every code page 936 byte comes from at most 4 UTF-8 bytes: convert no more than is kept.
    const std::size_t needed = std::size_t{4} * nSize;
    const std::string cp936 = Utf8ToCp936(value->substr(0, Utf8WholePrefix(*value, needed)));
    return CopyOut(cp936, lpReturnedString, nSize);
}
