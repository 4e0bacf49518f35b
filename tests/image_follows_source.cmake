# An edit to a firmware source reaches the image the host build hands to its
# tests: in a copy of the source tree, build the host build's firmware target,
# run the image, change a format string, build again, and the board sends the
# new bytes.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBOARDSIM=... -DGENERATOR=... -P image_follows_source.cmake
foreach(variable SOURCE_DIR WORK_DIR BOARDSIM GENERATOR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()

set(source ${WORK_DIR}/src)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${source})

# Everything but history, packages and build trees.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
    if(entry MATCHES "^(\\.git|build|node_modules)$" OR EXISTS ${SOURCE_DIR}/${entry}/CMakeCache.txt)
        continue()
    endif()
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${source})
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}: ${status}\n${out}")
    endif()
endfunction()

# execute_process hands the serial stream over with its CR LF line ends as LF.
function(expect_lines expected)
    execute_process(
        COMMAND ${BOARDSIM} --ain0 0V --ain1 3.3V --lines 2 --pace fast ${build}/firmware/adcstream.elf
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
        message(FATAL_ERROR "boardsim exit ${status}, sent [${out}], expected [${expected}]\n${err}")
    endif()
endfunction()

run(${CMAKE_COMMAND} -G ${GENERATOR} -S ${source} -B ${build})
run(${CMAKE_COMMAND} --build ${build} --target firmware)
expect_lines("AIN0: 0\nAIN1: 4095\n")

file(READ ${source}/firmware/main.cpp text)
string(REPLACE "\"AIN0: " "\"ain0= " edited "${text}")
if(edited STREQUAL text)
    message(FATAL_ERROR "firmware/main.cpp has no \"AIN0: format string to change")
endif()
file(WRITE ${source}/firmware/main.cpp "${edited}")

run(${CMAKE_COMMAND} --build ${build} --target firmware)
expect_lines("ain0= 0\nAIN1: 4095\n")
file(REMOVE_RECURSE ${WORK_DIR})
