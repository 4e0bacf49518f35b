# Instrumented host builds.
#
#   ADCSTREAM_SANITIZE  a -fsanitize= list for every host target, e.g.
#                       "address,undefined"; any report aborts the program.
#   ADCSTREAM_FUZZ      also instrument for libFuzzer (clang only) and build
#                       the fuzzers in tests/fuzz as libFuzzer executables.
set(ADCSTREAM_SANITIZE "" CACHE STRING "Sanitizers for the host build (-fsanitize= list)")
option(ADCSTREAM_FUZZ "Build the fuzzers with libFuzzer (needs clang)" OFF)

if(ADCSTREAM_SANITIZE)
    add_compile_options(-fsanitize=${ADCSTREAM_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${ADCSTREAM_SANITIZE} -fno-sanitize-recover=all)
    # GCC's instrumentation makes -Wmaybe-uninitialized report false positives
    # inside libstdc++ (std::regex, std::function); the plain build keeps it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()

if(ADCSTREAM_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ADCSTREAM_FUZZ needs clang: configure with CXX=clang++ CC=clang")
    endif()
    # Coverage feedback everywhere but where it says nothing about an input;
    # only the fuzzers link libFuzzer's main. Every other program of the tree
    # (the simulator, the tests) links the coverage callbacks alone, so the
    # whole tree builds, with or without the sanitizers.
    set(ignorelist ${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignore.txt)
    add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${ignorelist})
    # The compiler does not name the list among an object's dependencies: a
    # digest of it in the flags builds everything again when it changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ignorelist})
    file(MD5 ${ignorelist} ignorelist_digest)
    add_compile_definitions(ADCSTREAM_FUZZ_IGNORELIST=${ignorelist_digest})
    add_link_options(-fsanitize=fuzzer-no-link)
endif()
