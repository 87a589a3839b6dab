# tervolt_install_man_page(<page, e.g. tervoltctl.1> COMPONENT <component>)
# Configures the page (@PROJECT_VERSION@ and @TERVOLT_MAN_DATE@ in its .TH line) and installs
# it gzipped, as Debian keeps man pages; -n leaves out the name and time, so the same source
# gives the same bytes.
include(GNUInstallDirs)

# The pages' date: SOURCE_DATE_EPOCH when set (scripts/package sets it from the changelog),
# else the date of the newest entry of packaging/changelog, so a page's date moves with a
# release and not with the day it was built. ISO form, which mandoc and man both read.
set(tervolt_man_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${tervolt_man_changelog})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP TERVOLT_MAN_DATE "%Y-%m-%d" UTC)
else()
    file(STRINGS ${tervolt_man_changelog} tervolt_signoffs REGEX "^ -- ")
    list(GET tervolt_signoffs 0 tervolt_signoff)
    if(NOT tervolt_signoff MATCHES
       "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "packaging/changelog: no date in \"${tervolt_signoff}\"")
    endif()
    set(tervolt_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND tervolt_months ${CMAKE_MATCH_2} tervolt_month)
    if(tervolt_month LESS 0)
        message(FATAL_ERROR "packaging/changelog: no month \"${CMAKE_MATCH_2}\"")
    endif()
    math(EXPR tervolt_month "${tervolt_month} + 1" OUTPUT_FORMAT DECIMAL)
    string(LENGTH "${tervolt_month}" tervolt_length)
    if(tervolt_length EQUAL 1)
        set(tervolt_month 0${tervolt_month})
    endif()
    set(tervolt_day ${CMAKE_MATCH_1})
    string(LENGTH "${tervolt_day}" tervolt_length)
    if(tervolt_length EQUAL 1)
        set(tervolt_day 0${tervolt_day})
    endif()
    set(TERVOLT_MAN_DATE ${CMAKE_MATCH_3}-${tervolt_month}-${tervolt_day})
endif()

# Every configured page, for the lint test.
set_property(GLOBAL PROPERTY TERVOLT_MAN_PAGES "")

function(tervolt_install_man_page page)
    cmake_parse_arguments(M "" "COMPONENT" "" ${ARGN})
    if(NOT page MATCHES "\\.([1-9])$")
        message(FATAL_ERROR "man page ${page}: name it <name>.<section>")
    endif()
    set(section ${CMAKE_MATCH_1})
    set(configured ${CMAKE_CURRENT_BINARY_DIR}/${page})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${configured} @ONLY)
    set_property(GLOBAL APPEND PROPERTY TERVOLT_MAN_PAGES ${configured})
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND gzip -9nc ${configured} > ${gz}
        DEPENDS ${configured}
        COMMENT "Compressing man page ${page}")
    add_custom_target(man_${page} ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${M_COMPONENT})
endfunction()
