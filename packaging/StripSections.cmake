# Run by CPack after staging: strips the sections that stripping left in the binaries and that
# nothing reads at run time (.comment, the compilers' names; .note), as Debian's own tools do.
file(GLOB_RECURSE binaries LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(binary IN LISTS binaries)
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${binary}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "strip ${binary}: exit status ${status}")
    endif()
endforeach()
