// Fuzzes the simulator's ELF reader: any bytes either parse or are refused
// with ElfError (any other exception escapes and is reported). What parses
// must hold together: every symbol is found by its name, and the function
// symbol lookups stay within what was parsed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/elf_file.h"

namespace {

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "fuzz_elf: %s\n", what);
    std::abort();
}

bool Within(const boardsim::ElfImage &image, const boardsim::ElfSymbol *symbol) {
    return symbol == nullptr ||
           (symbol >= image.symbols.data() && symbol < image.symbols.data() + image.symbols.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    boardsim::ElfImage image;
    try {
        image = boardsim::parseElf(std::span<const uint8_t>(bytes));
    } catch (const boardsim::ElfError &) {
        return 0;
    }
    if (image.segments.empty()) {
        Fail("an image without loadable segments was accepted");
    }
    for (const auto &symbol : image.symbols) {
        const boardsim::ElfSymbol *found = image.findSymbol(symbol.name);
        if (found == nullptr || found->name != symbol.name) {
            Fail("findSymbol misses a parsed symbol");
        }
        const boardsim::ElfSymbol *at = image.symbolAt(symbol.value & ~1u);
        if (!Within(image, at) || (symbol.isFunction && at == nullptr)) {
            Fail("symbolAt misses a function's first byte");
        }
        if (at != nullptr && !at->isFunction) {
            Fail("symbolAt found a symbol that is no function");
        }
    }
    if (!Within(image, image.symbolAt(image.entry))) {
        Fail("symbolAt points outside the symbol table");
    }
    return 0;
}
