# cmake -DINPUT=page.html -DOUTPUT=WebPage.cpp -P EmbedPage.cmake
# Writes a C++ source whose WebPage() returns the input's bytes unchanged. Read as hex, so any
# byte (UTF-8, quotes, backslashes) passes as it is; no tool beyond CMake is needed.
if(NOT INPUT OR NOT OUTPUT)
    message(FATAL_ERROR "EmbedPage.cmake: give -DINPUT=<file> and -DOUTPUT=<source>")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Made by service/http/EmbedPage.cmake from ${INPUT} at build time: edit the page, not this.
#include \"service/http/WebPage.h\"

namespace {

// One byte more than the page, so that an empty page is still a valid array.
const unsigned char kPage[${size} + 1] = {
    ${bytes}0x00};

}  // namespace

std::string_view WebPage() { return {reinterpret_cast<const char*>(kPage), ${size}}; }
")
# Only a changed page touches the source, so the library is not rebuilt for nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
