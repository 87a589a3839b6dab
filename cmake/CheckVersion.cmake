# cmake -DPROGRAM=path -DNAME=name -DVERSION=x.y.z -P CheckVersion.cmake
# Fails unless `PROGRAM --version` prints exactly "NAME VERSION" and a line end, nothing on
# standard error, and exits 0.
execute_process(COMMAND ${PROGRAM} --version
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${PROGRAM} --version: exit status ${status}, standard error: ${err}")
endif()
if(NOT out STREQUAL "${NAME} ${VERSION}\n")
    message(FATAL_ERROR "${PROGRAM} --version printed \"${out}\", not \"${NAME} ${VERSION}\"")
endif()
if(NOT err STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --version wrote to standard error: ${err}")
endif()
