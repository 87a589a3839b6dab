#pragma once
// The page served at "/", built into the program from service/http/page/index.html when the
// program is built: the service needs no files beside it to serve its page.
#include <string_view>

// The page's bytes (UTF-8 HTML with its styles and script inline), as they are in the file.
std::string_view WebPage();

// The page's inline scripts as Content-Security-Policy sources, computed from the page when
// the program is built: "'sha256-BASE64' ..." (one per script), "" when it has none.
std::string_view WebPageScriptHashes();
