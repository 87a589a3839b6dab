# tervolt_add_test(<name> LABEL <label> [QT] [SERIAL] [TIMEOUT s] SOURCES ... [LIBS ...])
# One GoogleTest executable, named <piece>_tests; each test case becomes a CTest test with a
# deadline and the label. QT gives the executable a main() that creates a QApplication on the
# offscreen platform. SERIAL keeps other tests from running beside these (for tests that
# measure time).
function(tervolt_add_test name)
    cmake_parse_arguments(T "QT;SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT name MATCHES "_tests$")
        message(FATAL_ERROR "test executable ${name}: name it <piece>_tests")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    # Tests include their fixtures by path from the source root: "tests/support/...".
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    if(T_QT)
        target_link_libraries(${name} PRIVATE tervolt_qt_test_main Qt6::Widgets)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${T_LIBS})
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${T_SERIAL})
endfunction()

# tervolt_add_version_test(<program target> LABEL <label>)
# The program run with --version prints "<name> <project version>" alone and exits 0.
function(tervolt_add_version_test program)
    cmake_parse_arguments(T "" "LABEL" "" ${ARGN})
    add_test(NAME ${program}.version
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
                     -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/CheckVersion.cmake)
    set_tests_properties(${program}.version PROPERTIES LABELS "${T_LABEL}" TIMEOUT 30)
endfunction()
