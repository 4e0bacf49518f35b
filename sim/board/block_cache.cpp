#include "board/block_cache.h"

#include <algorithm>
#include <span>

#include "board/faults.h"
#include "core/bytes.h"
#include "core/cpu.h"

namespace boardsim {

static_assert(kFlashBase == 0, "BlockCache::at finds flash blocks by address from 0");

BlockCache::BlockCache(Cpu &cpu) : cpu_(cpu), sramCode_(kSramSize / 2) {}

BlockCache::~BlockCache() = default;

const BlockCache::Block &BlockCache::decode(uint32_t address, uint32_t size,
                                            const CoreConfig &config) {
    Block *slot = nullptr;
    if (MemoryMap::inFlash(address)) {
        // A page of the table at a time, as code runs there: a board that
        // runs a little code builds a little table.
        auto &page = flash_[address / kPage];
        if (!page) page = std::make_unique<Block[]>(kPage / 2);
        slot = &page[(address % kPage) / 2];
    } else {
        auto found = others_.find(static_cast<uint64_t>(address) << 32 | size);
        if (found != others_.end()) return found->second;
    }
    std::vector<uint8_t> bytes(size + 4);
    cpu_.readMemory(address, std::span<uint8_t>(bytes.data(), size));
    const BlockShape shape = decodeBlock(bytes.data(), size);
    // The instructions the core must check before they run, under the
    // current configuration. A check added now stops the core before the
    // block runs, and the block is translated again with it.
    for (uint32_t offset = 0; offset < size;) {
        const uint16_t first = halfwordAt(&bytes[offset]);
        const uint16_t second = halfwordAt(&bytes[offset + 2]);
        const InstructionCheck check = decodeCheck(first, second, config);
        if (check.kind != InstructionCheck::Kind::None) cpu_.check(address + offset);
        offset += isThumb32(first) ? 4 : 2;
    }
    const Block block{size, shape.instructions, shape.selfLoop};
    if (slot) return *slot = block;
    if (MemoryMap::inSram(address, size)) {
        const uint32_t first = (address - kSramBase) / 2;
        std::fill_n(sramCode_.begin() + first, size / 2, true);
    }
    return others_.emplace(static_cast<uint64_t>(address) << 32 | size, block).first->second;
}

void BlockCache::clear() {
    for (auto &page : flash_) page.reset();
    others_.clear();
}

bool BlockCache::stored(uint32_t address) {
    if (!MemoryMap::inSram(address, 4)) return false;
    const uint32_t halfword = (address - kSramBase) / 2;
    if (!sramCode_[halfword] && !sramCode_[halfword + 1]) return false;
    others_.clear();
    return true;
}

}  // namespace boardsim
