# add_target_image(NAME [NOSTDLIB] [DEBUG] SOURCES... [LINKER_SCRIPT file]
#                  [LIBRARIES libs...])
#
# Builds NAME.elf for the target with its .bin and .map beside it. DEBUG
# builds it for a debugger instead of for size: -Og, full debug information
# and the ROM operations as functions of their own (driverlib.h), so each
# line's code stays on that line.
#
# -fno-jump-tables: at these sizes a switch's compare chain is smaller than its
# table (32 bytes off the product image, 4 instructions more a report pass).
set(TARGET_COMPILE_OPTIONS
    ${TARGET_CPU_FLAGS}
    -Os -g -fno-jump-tables
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -fstack-usage -fcallgraph-info=su
    -Wall -Wextra -Werror)

set(TARGET_LINK_OPTIONS
    ${TARGET_CPU_FLAGS}
    -nostartfiles -Wl,--gc-sections -Wl,--no-warn-rwx-segments)

# The chip's memory and the shared section layout, which the image scripts
# INCLUDE from firmware/.
set(TARGET_LAYOUT_SCRIPTS
    ${PROJECT_SOURCE_DIR}/firmware/memory.ld
    ${PROJECT_SOURCE_DIR}/firmware/sections.ld)

function(add_target_image name)
    cmake_parse_arguments(IMG "NOSTDLIB;DEBUG" "LINKER_SCRIPT" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT IMG_LINKER_SCRIPT)
        set(IMG_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware/adcstream.ld)
    endif()
    add_executable(${name} ${IMG_SOURCES})
    set_target_properties(${name} PROPERTIES
        SUFFIX .elf
        LINK_DEPENDS "${IMG_LINKER_SCRIPT};${TARGET_LAYOUT_SCRIPTS}")
    set(options ${TARGET_COMPILE_OPTIONS})
    if(IMG_DEBUG)
        list(TRANSFORM options REPLACE "^-Os$" "-Og")
        list(TRANSFORM options REPLACE "^-g$" "-g3")
    endif()
    target_compile_options(${name} PRIVATE ${options})
    if(IMG_DEBUG)
        target_compile_definitions(${name} PRIVATE ADCSTREAM_DEBUG_IMAGE)
    endif()
    target_link_options(${name} PRIVATE ${TARGET_LINK_OPTIONS}
        -L${PROJECT_SOURCE_DIR}/firmware -T${IMG_LINKER_SCRIPT}
        -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
    if(IMG_NOSTDLIB)
        target_link_options(${name} PRIVATE -nostdlib)
        target_link_libraries(${name} PRIVATE gcc)
    endif()
    target_link_libraries(${name} PRIVATE ${IMG_LIBRARIES})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}>
                $<TARGET_FILE_DIR:${name}>/${name}.bin
        VERBATIM)
endfunction()

# add_stack_bound(NAME [LIMIT bytes] [ROM_SOURCES files...])
#
# After NAME.elf is built, prints the worst-case stack of its deepest call
# chain (tools/stack_bound.py, from the -fcallgraph-info=su files beside its
# objects) and fails the build when it exceeds LIMIT (by default the stack the
# image reserves, its __STACK_SIZE) or cannot be bounded.
# Calls through a pointer made in ROM_SOURCES (or by functions defined there)
# call into the ROM, which counts as 0.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TARGET_OBJDUMP arm-none-eabi-objdump REQUIRED)

function(add_stack_bound name)
    cmake_parse_arguments(BOUND "" "LIMIT" "ROM_SOURCES" ${ARGN})
    set(bound_args)
    if(BOUND_LIMIT)
        list(APPEND bound_args --limit ${BOUND_LIMIT})
    endif()
    foreach(source IN LISTS BOUND_ROM_SOURCES)
        list(APPEND bound_args --rom-source ${source})
    endforeach()
    add_custom_target(${name}_stack_bound ALL
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/stack_bound.py
                --elf $<TARGET_FILE:${name}>
                --objdump ${TARGET_OBJDUMP} ${bound_args} $<TARGET_OBJECTS:${name}>
        DEPENDS ${name}
        COMMENT ""
        COMMAND_EXPAND_LISTS
        VERBATIM)
endfunction()
