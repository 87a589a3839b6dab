#pragma once
// Where a request's body ends, as its headers tell it. Two readers of one stream (a proxy in
// front and this server) must agree on it, or what one takes for a body the other takes for the
// next request: so a request whose framing could be read two ways is refused, never guessed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The request's headers as sent (name, value), in order. The fault when its framing is not
// one plain reading: Content-Length twice (even with one value), Content-Length together
// with Transfer-Encoding, a Transfer-Encoding other than one "chunked", a Content-Length that
// is not a decimal number. Nothing when the framing is sound.
std::optional<std::string> FramingFault(
    const std::vector<std::pair<std::string, std::string>>& headers);
