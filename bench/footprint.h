// Memory footprint of a target image, read from its ELF file.
#pragma once

#include <cstdint>

#include "core/elf_file.h"

namespace bench {

struct Footprint {
    uint32_t vectorBytes = 0;  // the vector table
    uint32_t codeBytes = 0;    // code and constants
    uint32_t dataBytes = 0;    // initial values of static data, copied to SRAM at reset
    uint32_t bssBytes = 0;     // zeroed static data
    uint32_t stackBytes = 0;   // stack reserved by the linker script
    uint32_t heapBytes = 0;    // heap reserved by the linker script (0: none)

    // Everything the image puts in flash: vector table, code, constants and
    // the initial values of static data.
    uint32_t flashBytes() const { return vectorBytes + codeBytes + dataBytes; }
    // Static data in SRAM, stack and heap reserves excluded.
    uint32_t staticRamBytes() const { return dataBytes + bssBytes; }
};

// Throws std::runtime_error when a symbol the linker scripts define is missing.
Footprint measureFootprint(const boardsim::ElfImage &image);

}  // namespace bench
