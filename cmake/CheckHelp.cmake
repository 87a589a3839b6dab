# cmake -DPROGRAM=path -DNAME=name -P CheckHelp.cmake
# Fails unless `PROGRAM --help` prints a text starting "Usage: NAME", nothing on standard
# error, and exits 0.
execute_process(COMMAND ${PROGRAM} --help
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${PROGRAM} --help: exit status ${status}, standard error: ${err}")
endif()
string(FIND "${out}" "Usage: ${NAME} " at)
if(NOT at EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help printed \"${out}\", not a usage of ${NAME}")
endif()
if(NOT err STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help wrote to standard error: ${err}")
endif()
