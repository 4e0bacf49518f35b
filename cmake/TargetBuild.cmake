# The target images, built from the host build.
#
# ExternalProject configures ADCSTREAM_TARGET_DIR once with the cross
# toolchain; its build step runs on every build (BUILD_ALWAYS), so an edit to
# any firmware source rebuilds the image before a test or the simulator reads
# it. Three targets, each building only its part of the target build:
#   firmware      the product image, adcstream.elf (.bin, .map beside it)
#   fixtures      the small guest images of tests/fixtures and the debug image
#                 (in all: tests read them)
#   debug_image   the debug image alone, adcstream-debug.elf (make debug)
#   bench_images  the benchmark images of bench/images (bench_run, and the
#                 end-to-end test that runs the comparison images)
# Several host builds (the sanitizer and fuzz presets) may share one target
# build: it is always configured with the same arguments.
include(ExternalProject)

# A Makefile generator hands its job server down through $(MAKE); another
# generator's inner build takes CMAKE_BUILD_PARALLEL_LEVEL from the environment.
if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(target_build "$(MAKE)")
else()
    set(target_build ${CMAKE_COMMAND} --build ${ADCSTREAM_TARGET_DIR} --target)
endif()

ExternalProject_Add(firmware
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${ADCSTREAM_TARGET_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/CMakeFiles/firmware
    CMAKE_ARGS --toolchain ${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
    BUILD_COMMAND ${target_build} firmware
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)

function(add_target_build_part name)
    cmake_parse_arguments(PART "ALL" "" "" ${ARGN})
    set(all)
    if(PART_ALL)
        set(all ALL)
    endif()
    add_custom_target(${name} ${all}
        COMMAND ${target_build} ${name}
        WORKING_DIRECTORY ${ADCSTREAM_TARGET_DIR}
        USES_TERMINAL
        VERBATIM)
    add_dependencies(${name} firmware)
endfunction()
add_target_build_part(fixtures ALL)
add_target_build_part(bench_images)
add_target_build_part(debug_image)
# One inner build at a time: two in one tree at once would share its
# progress files (and, with Ninja, its logs).
add_dependencies(fixtures bench_images)
