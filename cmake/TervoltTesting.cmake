# tervolt_add_test(<name> LABEL <label> [QT] SOURCES ... [LIBS ...])
# One GoogleTest executable; each test case becomes a CTest test with a deadline.
# QT gives the executable a main() that creates a QApplication on the offscreen platform.
# SERIAL keeps other tests from running beside these (for tests that measure time).
function(tervolt_add_test name)
    cmake_parse_arguments(T "QT;SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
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
