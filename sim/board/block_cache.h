// The block cache: what each block the engine translates holds (its
// instruction count, whether it is a self-loop), decoded once from the
// code under it, and the instructions in it that the core must check
// marked on the engine. A block in SRAM is dropped when a store changes
// the code under it; every block when the checks' configuration changes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "chip/memory_map.h"

namespace boardsim {

class Cpu;
struct CoreConfig;

class BlockCache {
public:
    struct Block {
        uint32_t size = 0;  // 0: not decoded yet
        uint32_t instructions = 0;
        bool selfLoop = false;
    };

    explicit BlockCache(Cpu &cpu);
    ~BlockCache();

    // The block of `size` bytes at `address`, decoded now if it is new; a
    // check it needs under `config` is marked on the engine (which stops
    // the core, to translate the block again with it). Flash blocks, the
    // every-block case, are found without a call.
    const Block &at(uint32_t address, uint32_t size, const CoreConfig &config) {
        const Block *block = known(address, size);
        return block ? *block : decode(address, size, config);
    }
    // The flash block of `size` bytes at `address` if it is decoded already;
    // nullptr for any other.
    const Block *known(uint32_t address, uint32_t size) const {
        if (address >= kFlashSize) return nullptr;
        const auto &page = flash_[address / kPage];
        if (!page) return nullptr;
        const Block &block = page[(address % kPage) / 2];
        return block.size == size ? &block : nullptr;
    }
    // Drops every block: what needs checking changed.
    void clear();
    // A store of 4 bytes at `address` has changed memory: true when it hit
    // code a block came from (the SRAM blocks are dropped then).
    bool stored(uint32_t address);

private:
    const Block &decode(uint32_t address, uint32_t size, const CoreConfig &config);

    Cpu &cpu_;
    // Flash blocks by halfword, a page of flash at a time.
    static constexpr uint32_t kPage = 1024;
    std::array<std::unique_ptr<Block[]>, kFlashSize / kPage> flash_;
    // The rest (code in SRAM), keyed by address and size.
    std::unordered_map<uint64_t, Block> others_;
    std::vector<bool> sramCode_;  // SRAM halfwords translated blocks came from
};

}  // namespace boardsim
