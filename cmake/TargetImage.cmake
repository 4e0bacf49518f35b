# add_target_image(NAME SOURCES... [LINKER_SCRIPT file] [LIBRARIES libs...])
#
# Builds NAME.elf for the target with its .bin and .map beside it.
set(TARGET_COMPILE_OPTIONS
    ${TARGET_CPU_FLAGS}
    -Os -g
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -fstack-usage
    -Wall -Wextra -Werror)

set(TARGET_LINK_OPTIONS
    ${TARGET_CPU_FLAGS}
    -nostartfiles -Wl,--gc-sections -Wl,--no-warn-rwx-segments)

function(add_target_image name)
    cmake_parse_arguments(IMG "NOSTDLIB" "LINKER_SCRIPT" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT IMG_LINKER_SCRIPT)
        set(IMG_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware/adcstream.ld)
    endif()
    add_executable(${name} ${IMG_SOURCES})
    set_target_properties(${name} PROPERTIES
        SUFFIX .elf
        LINK_DEPENDS ${IMG_LINKER_SCRIPT})
    target_compile_options(${name} PRIVATE ${TARGET_COMPILE_OPTIONS})
    target_link_options(${name} PRIVATE ${TARGET_LINK_OPTIONS}
        -T${IMG_LINKER_SCRIPT}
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
