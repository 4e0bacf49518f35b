# Host build settings: warnings are errors, optional sanitizers.
if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

add_compile_options(-Wall -Wextra -Werror)

set(ADCSTREAM_TARGET_DIR "${CMAKE_BINARY_DIR}/firmware"
    CACHE PATH "Target build directory holding adcstream.elf and the fixture images")
set(ADCSTREAM_ELF "${ADCSTREAM_TARGET_DIR}/adcstream.elf")

find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
