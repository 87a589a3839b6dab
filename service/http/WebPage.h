#pragma once
// The page served at "/", built into the program from service/http/page/index.html when the
// program is built: the service needs no files beside it to serve its page.
#include <string_view>

// The page's bytes (UTF-8 HTML with its styles and script inline), as they are in the file.
std::string_view WebPage();
