// Reader for the firmware image: a 32-bit little-endian ARM executable ELF file.
//
// The reader is meant to be safe on arbitrary input: every offset and size is
// checked against the buffer before use, and the amount of memory it allocates
// is bounded (see the limits in elf_file.cpp). Anything it cannot use is refused
// with an ElfError carrying a short lowercase reason.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

struct ElfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A PT_LOAD segment with a non-zero memory size. `address` is the physical
// (load) address p_paddr: for initialised data that is where its bytes sit in
// flash, not the SRAM address the program uses. `bytes` holds the file bytes;
// memSize may be larger (the rest is zero-filled by whoever loads it).
struct ElfSegment {
    uint32_t address;
    uint32_t memSize;
    uint32_t flags;  // p_flags: PF_X 1, PF_W 2, PF_R 4
    std::vector<uint8_t> bytes;
    uint32_t runAddress = 0;  // p_vaddr: where the program uses it (SRAM for .data)
};

struct ElfSymbol {
    std::string name;
    uint32_t value;  // as in the file: functions carry the Thumb bit
    uint32_t size;
    bool isFunction;
};

struct ElfImage {
    uint32_t entry;
    std::vector<ElfSegment> segments;
    // Named FUNC, OBJECT and NOTYPE symbols of any binding from .symtab:
    // global ones first, then weak ones (so a function's own name wins over
    // a weak alias at its address), then locals, each in file order. Empty when
    // the file has no symbol table. Undefined symbols and the ARM mapping
    // symbols ($a, $t, $d) are left out.
    std::vector<ElfSymbol> symbols;

    // The first symbol with this name (so a global wins over a local static
    // of the same name).
    const ElfSymbol *findSymbol(std::string_view name) const;
    // The function symbol whose range [value & ~1, + size) contains address
    // (a zero-size function covers just its first byte); the innermost one
    // when ranges nest; nullptr when none does.
    const ElfSymbol *symbolAt(uint32_t address) const;
};

// Parses an image held in memory. A malformed symbol table is an error too
// (it throws rather than quietly dropping the symbols).
ElfImage parseElf(std::span<const uint8_t> bytes);

// Reads and parses a file; the message of the ElfError starts with the path.
ElfImage readElf(const std::string &path);

}  // namespace boardsim
