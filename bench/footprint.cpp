/*
 * Works out an image's flash and SRAM use from its loadable segments and the symbols its linker
 * script defines. Code size has no symbol of its own here, so it is what remains of the flash
 * bytes once the other parts are known.
 */
#include "footprint.h"

#include <stdexcept>
#include <string>

namespace bench {

namespace {

uint32_t symbolValue(const boardsim::ElfImage &image, const char *name) {
    const boardsim::ElfSymbol *symbol = image.findSymbol(name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("image has no symbol ") + name);
    }
    return symbol->value;
}

// `end` must not lie below `start`, or the unsigned difference wraps.
uint32_t symbolSpan(const boardsim::ElfImage &image, const char *start, const char *end) {
    return symbolValue(image, end) - symbolValue(image, start);
}

}  // namespace

Footprint measureFootprint(const boardsim::ElfImage &image) {
    Footprint footprint;

    // Every loadable byte of the file is stored in flash: the segments carry
    // their load addresses, so initialised data is counted where it sits.
    uint32_t fileBytes = 0;
    for (const boardsim::ElfSegment &segment : image.segments) {
        fileBytes += static_cast<uint32_t>(segment.bytes.size());
    }

    const boardsim::ElfSymbol *vectors = image.findSymbol("g_pfnVectors");
    if (vectors == nullptr) {
        throw std::runtime_error("image has no symbol g_pfnVectors");
    }
    footprint.vectorBytes = vectors->size;
    footprint.dataBytes = symbolSpan(image, "__data_start__", "__data_end__");
    footprint.bssBytes = symbolSpan(image, "__bss_start__", "__bss_end__");
    // With 1976 bytes in the file, 620 of vectors and no initialised data, 1356 are left for code
    // and constants.
    footprint.codeBytes = fileBytes - footprint.vectorBytes - footprint.dataBytes;
    // The symbol's value is the size itself, not an address.
    footprint.stackBytes = symbolValue(image, "__STACK_SIZE");
    // The heap is optional: without this symbol the figure stays 0.
    if (image.findSymbol("__heap_start__") != nullptr) {
        footprint.heapBytes = symbolSpan(image, "__heap_start__", "__heap_end__");
    }
    return footprint;
}

}  // namespace bench
