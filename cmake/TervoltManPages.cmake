# tervolt_install_man_page(<page, e.g. tervoltctl.1> COMPONENT <component>)
# Installs the page gzipped, as Debian keeps man pages; -n leaves out the name and time, so
# the same source gives the same bytes.
include(GNUInstallDirs)

function(tervolt_install_man_page page)
    cmake_parse_arguments(M "" "COMPONENT" "" ${ARGN})
    if(NOT page MATCHES "\\.([1-9])$")
        message(FATAL_ERROR "man page ${page}: name it <name>.<section>")
    endif()
    set(section ${CMAKE_MATCH_1})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND gzip -9nc ${source} > ${gz}
        DEPENDS ${source}
        COMMENT "Compressing man page ${page}")
    add_custom_target(man_${page} ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${M_COMPONENT})
endfunction()
