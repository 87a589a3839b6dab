# Debian packages of the suite, made by CPack (scripts/package): one package per install
# component.
#   panel   -> tervolt     the window, its desktop entry, icons and man page
#   ctl     -> tervoltctl  tervoltctl and tervolt-board with their man pages
#   service -> tervoltd    the bus service, its man page, the template unit, the sysusers.d
#                          file, the example configuration and udev rule
# With TERVOLT_PACKAGE on, each package also gets the Debian copyright file and changelog; a
# plain `cmake --install` has no use for them.

option(TERVOLT_PACKAGE "Install the Debian copyright and changelog files with each component" OFF)
set(TERVOLT_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages (the part after -)")

set(tervolt_packages panel tervolt ctl tervoltctl service tervoltd)
set(tervolt_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)

# The newest changelog entry names the version the packages carry, and its sign-off line the
# maintainer: one place for both, checked against the project version.
file(STRINGS ${tervolt_changelog} tervolt_changelog_lines)
list(GET tervolt_changelog_lines 0 tervolt_changelog_top)
set(tervolt_deb_version ${PROJECT_VERSION}-${TERVOLT_PACKAGE_RELEASE})
set(tervolt_maintainer "")
foreach(line IN LISTS tervolt_changelog_lines)
    if(line MATCHES "^ -- (.+ <[^>]+>)  ")
        set(tervolt_maintainer ${CMAKE_MATCH_1})
        break()
    endif()
endforeach()
if(TERVOLT_PACKAGE)
    if(NOT tervolt_changelog_top MATCHES "^tervolt \\(${tervolt_deb_version}\\) ")
        message(FATAL_ERROR "packaging/changelog: the newest entry is \"${tervolt_changelog_top}\", "
                            "but the packages are ${tervolt_deb_version}: add an entry for it")
    endif()
    if(NOT tervolt_maintainer)
        message(FATAL_ERROR "packaging/changelog: no \" -- Name <address>  date\" line")
    endif()

    set(tervolt_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
    add_custom_command(OUTPUT ${tervolt_changelog_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
        COMMAND gzip -9nc ${tervolt_changelog} > ${tervolt_changelog_gz}
        DEPENDS ${tervolt_changelog}
        COMMENT "Compressing the Debian changelog")
    add_custom_target(tervolt_debian_changelog ALL DEPENDS ${tervolt_changelog_gz})
    while(tervolt_packages)
        list(POP_FRONT tervolt_packages component package)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tervolt_changelog_gz}
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    endwhile()
    # The service is supervised only under systemd: said where Debian admins look.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.Debian
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tervoltd COMPONENT service)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tervolt)
set(CPACK_PACKAGE_VENDOR "Tervolt")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/StripSections.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL panel ctl service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TERVOLT_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${tervolt_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SOURCE tervolt)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies as dpkg-shlibdeps finds them from the binaries' libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PANEL_PACKAGE_NAME tervolt)
set(CPACK_DEBIAN_PANEL_DESCRIPTION
    "test panel for 32-channel relay boards on a serial bus
A Qt window that shows the 32 relay states a board on an addressed serial bus
(9600 baud, 8N1) reports ten times a second, switches single relays or all 32,
and reads and sets a board's bus address. Channel captions come from name.txt
(GBK or UTF-8); COM1 to COM255 map to the serial devices as on Windows.")
# Qt finds its window system (xcb, wayland) in plugins that no library links; the captions
# and buttons are Chinese.
set(CPACK_DEBIAN_PANEL_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PANEL_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk | fonts-arphic-uming")

set(CPACK_DEBIAN_CTL_PACKAGE_NAME tervoltctl)
set(CPACK_DEBIAN_CTL_DESCRIPTION
    "command line for Tervolt relay boards on a serial bus
tervoltctl switches, checks and watches 32-channel relay boards from scripts
and test rigs: channel lists, pulses, status in text, shell or JSON form, bus
scans, a decoder of the frames on the line, and sequence files, on the serial
line or through the MQTT broker of the tervoltd service that holds it. Every
switch is confirmed by the board's reply.
.
tervolt-board simulates relay boards on a pseudo-terminal, with noise, lost
and corrupted bytes and the line's real pace, for rigs without hardware.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tervoltd)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "Tervolt relay bus service, with MQTT and Home Assistant discovery
tervoltd owns one serial bus of 32-channel relay boards and serves it: every
command confirmed by the boards' replies, each board's state polled, commands
of several clients served in turn. Today it serves the bus on an MQTT broker:
retained states and availability, answers to requests, Home Assistant device
discovery, TLS and a password file.
.
The template unit tervoltd@.service runs one instance per bus, each with its
own configuration /etc/tervolt/BUS.ini, as the system user tervoltd. This
package replaces tervolt-mqtt, the earlier name of the service.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
# useradd and usermod make the service user where systemd-sysusers is missing (postinst); the
# shared libraries' packages are added by dpkg-shlibdeps.
# libmicrohttpd is opened when the HTTP face starts, so shlibdeps does not see it.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "passwd, libmicrohttpd12")
# The service was packaged as tervolt-mqtt up to 1.2: installing tervoltd removes that package
# (apt does so for Breaks), and postinst carries its enabled instances over. The bound stays at
# the version of the rename; any later tervolt-mqtt would be a transitional package.
set(CPACK_DEBIAN_SERVICE_PACKAGE_REPLACES "tervolt-mqtt (<< 1.3.0~)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_BREAKS "tervolt-mqtt (<< 1.3.0~)")
# CPack takes maintainer scripts by their plain names.
foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/tervoltd.${script}
                   ${CMAKE_BINARY_DIR}/packaging/tervoltd/${script} COPYONLY)
    list(APPEND CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
         ${CMAKE_BINARY_DIR}/packaging/tervoltd/${script})
endforeach()

include(CPack)
