/*
 * Loads in two passes: the first checks all segments and throws before anything is written, so a
 * refused image leaves the CPU's memory as it was; the second copies the bytes.
 */
#include "board/loader.h"

#include <cstdio>
#include <string>

#include "core/cpu.h"
#include "core/elf_file.h"
#include "chip/memory_map.h"

namespace boardsim {

void loadImage(Cpu &cpu, const ElfImage &image) {
    bool vectors = false;
    for (const ElfSegment &segment : image.segments) {
        const uint32_t size = segment.memSize;
        if (size == 0) continue;
        if (!MemoryMap::inFlash(segment.address, size) && !MemoryMap::inSram(segment.address, size)) {
            char reason[96];
            std::snprintf(reason, sizeof reason,
                          "segment at 0x%08x (%u bytes) does not fit in flash or SRAM",
                          segment.address, size);
            throw LoadError(reason);
        }
        // Eight bytes hold the first two vectors, the initial stack pointer and the reset handler.
        // Zero-filled memory at address 0 does not count.
        if (segment.address == 0 && segment.bytes.size() >= 8) vectors = true;
    }
    if (!vectors) throw LoadError("no vector table at address 0");
    for (const ElfSegment &segment : image.segments) {
        if (!segment.bytes.empty()) cpu.writeMemory(segment.address, segment.bytes);
    }
}

}  // namespace boardsim
