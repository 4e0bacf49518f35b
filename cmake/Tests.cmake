# Test registration: every CTest test carries one label and a timeout.
#
#   adcstream_test(<gtest-executable> LABEL <label> [TIMEOUT <seconds>])
#       each GoogleTest case of the executable becomes a test
#   adcstream_test(NAME <name> COMMAND <command> [<arg>...] LABEL <label>
#                  [TIMEOUT <seconds>] [WORKING_DIRECTORY <dir>]
#                  [PROPERTIES <property> <value>...])
#       one command; exit status 0 passes
#
# Labels (`ctest -L <label>` runs one kind, `-LE` leaves it out):
#   unit     one piece on its own: a function, a device model, a reader
#   e2e      a built image on the simulated board, or boardsim as a program
#   browser  a page in a headless browser
#   fuzz     a fuzzer: its seed corpus replayed, or a timed libFuzzer run
#   lint     static analysis (cppcheck, clang-tidy)
#
# The timeout is the label's unless given; sanitizer builds multiply it by
# ADCSTREAM_TIMEOUT_SCALE, as instrumented code runs several times slower.
set(ADCSTREAM_TEST_LABELS unit e2e browser fuzz lint)
set(ADCSTREAM_TIMEOUT_unit 30)
set(ADCSTREAM_TIMEOUT_e2e 120)
set(ADCSTREAM_TIMEOUT_browser 120)
set(ADCSTREAM_TIMEOUT_fuzz 120)
set(ADCSTREAM_TIMEOUT_lint 600)
if(ADCSTREAM_SANITIZE OR ADCSTREAM_FUZZ)
    set(scale 3)
else()
    set(scale 1)
endif()
set(ADCSTREAM_TIMEOUT_SCALE ${scale} CACHE STRING "Factor on every test's timeout")
unset(scale)

function(adcstream_test)
    cmake_parse_arguments(PARSE_ARGV 0 T "" "NAME;LABEL;TIMEOUT;WORKING_DIRECTORY"
                          "COMMAND;PROPERTIES")
    if(NOT T_LABEL IN_LIST ADCSTREAM_TEST_LABELS)
        message(FATAL_ERROR "adcstream_test: LABEL must be one of ${ADCSTREAM_TEST_LABELS}, "
                            "not '${T_LABEL}'")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${ADCSTREAM_TIMEOUT_${T_LABEL}})
    endif()
    math(EXPR timeout "${T_TIMEOUT} * ${ADCSTREAM_TIMEOUT_SCALE}")
    if(NOT T_WORKING_DIRECTORY)
        set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()

    if(T_NAME)
        if(NOT T_COMMAND OR T_UNPARSED_ARGUMENTS)
            message(FATAL_ERROR "adcstream_test(NAME ${T_NAME}): give COMMAND and no target")
        endif()
        add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
        set_tests_properties(${T_NAME} PROPERTIES
            LABELS ${T_LABEL} TIMEOUT ${timeout} ${T_PROPERTIES})
    else()
        list(LENGTH T_UNPARSED_ARGUMENTS count)
        if(NOT count EQUAL 1 OR T_COMMAND)
            message(FATAL_ERROR "adcstream_test: give one GoogleTest executable, or NAME and COMMAND")
        endif()
        # Built after the images it may read.
        add_dependencies(${T_UNPARSED_ARGUMENTS} firmware fixtures)
        gtest_discover_tests(${T_UNPARSED_ARGUMENTS}
            WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
            DISCOVERY_TIMEOUT ${timeout}
            PROPERTIES LABELS ${T_LABEL} TIMEOUT ${timeout} ${T_PROPERTIES})
    endif()
endfunction()
