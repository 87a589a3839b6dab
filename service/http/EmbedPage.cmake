# cmake -DINPUT=page.html -DOUTPUT=WebPage.cpp -P EmbedPage.cmake
# Writes a C++ source whose WebPage() returns the input's bytes unchanged, and whose
# WebPageScriptHashes() names the hashes of its inline scripts. Read as hex, so any byte
# (UTF-8, quotes, backslashes) passes as it is; no tool beyond CMake is needed.
cmake_minimum_required(VERSION 3.25)
if(NOT INPUT OR NOT OUTPUT)
    message(FATAL_ERROR "EmbedPage.cmake: give -DINPUT=<file> and -DOUTPUT=<source>")
endif()
# Base64 of the bytes that `hex` writes (as string(SHA256) gives them).
function(hex_to_base64 hex out)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" digits)
    set(text "")
    set(at 0)
    while(at LESS digits)
        math(EXPR left "${digits} - ${at}")
        if(left GREATER 6)
            set(left 6)
        endif()
        string(SUBSTRING "${hex}" ${at} ${left} group)
        math(EXPR chars "${left} / 2 + 1")  # 1 to 3 bytes make 2 to 4 characters
        while(left LESS 6)
            string(APPEND group "0")
            math(EXPR left "${left} + 1")
        endwhile()
        math(EXPR value "0x${group}")
        foreach(shift 18 12 6 0)
            if(chars GREATER 0)
                math(EXPR index "(${value} >> ${shift}) & 63")
                string(SUBSTRING "${alphabet}" ${index} 1 char)
                string(APPEND text "${char}")
                math(EXPR chars "${chars} - 1")
            else()
                string(APPEND text "=")
            endif()
        endforeach()
        math(EXPR at "${at} + 6")
    endwhile()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The page's inline scripts, each as 'sha256-...' for the Content-Security-Policy, so the
# policy allows exactly them and no script injected beside them. A browser hashes a script's
# text after HTML's parser made every line end LF; a <script> with src= is no inline script.
file(READ "${INPUT}" page)
string(TOLOWER "${page}" lower)
set(script_hashes "")
set(from 0)
while(TRUE)
    string(SUBSTRING "${lower}" ${from} -1 rest)
    string(REGEX MATCH "<script[ \t\r\n/>]" opening "${rest}")
    if(NOT opening)
        break()
    endif()
    string(FIND "${rest}" "${opening}" at)
    math(EXPR tag_start "${from} + ${at}")
    string(SUBSTRING "${lower}" ${tag_start} -1 rest)
    string(FIND "${rest}" ">" close)
    if(close EQUAL -1)
        message(FATAL_ERROR "EmbedPage.cmake: ${INPUT}: a <script tag without its >")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} tag)
    math(EXPR body_start "${tag_start} + ${close} + 1")
    string(SUBSTRING "${lower}" ${body_start} -1 rest)
    string(FIND "${rest}" "</script" body_length)
    if(body_length EQUAL -1)
        message(FATAL_ERROR "EmbedPage.cmake: ${INPUT}: a <script> without </script>")
    endif()
    if(NOT tag MATCHES "[ \t\r\n/]src[ \t\r\n]*=")
        string(SUBSTRING "${page}" ${body_start} ${body_length} script)
        string(REPLACE "\r\n" "\n" script "${script}")
        string(REPLACE "\r" "\n" script "${script}")
        string(SHA256 digest "${script}")
        hex_to_base64("${digest}" digest64)
        if(script_hashes)
            string(APPEND script_hashes " ")
        endif()
        string(APPEND script_hashes "'sha256-${digest64}'")
    endif()
    math(EXPR from "${body_start} + ${body_length}")
endwhile()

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

std::string_view WebPageScriptHashes() { return \"${script_hashes}\"; }
")
# Only a changed page touches the source, so the library is not rebuilt for nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
