// The block cache on its own, on a core whose memory the test writes: a
// block's instruction count and self-loop are decoded once, from the code
// there when it first runs, and a block in SRAM is decoded again only after
// a store changes the code under it.
#include <gtest/gtest.h>

#include <vector>

#include "board/block_cache.h"
#include "core/cpu.h"
#include "core/exceptions.h"

namespace boardsim {
namespace {

constexpr uint16_t kAdds = 0x3001;     // adds r0, #1
constexpr uint16_t kSelfLoop = 0xE7FE;  // b .
constexpr uint16_t kBlFirst = 0xF000;   // bl (32-bit): first halfword
constexpr uint16_t kBlSecond = 0xF800;

struct Rig {
    Cpu cpu;
    CoreConfig config{};
    BlockCache cache{cpu};

    Rig() {
        cpu.mapMemory(kFlashBase, kFlashSize, kRead | kWrite | kExec);
        cpu.mapMemory(kSramBase, kSramSize, kRead | kWrite | kExec);
    }
    void write(uint32_t address, const std::vector<uint16_t> &code) {
        std::vector<uint8_t> bytes;
        for (uint16_t halfword : code) {
            bytes.push_back(static_cast<uint8_t>(halfword));
            bytes.push_back(static_cast<uint8_t>(halfword >> 8));
        }
        ASSERT_TRUE(cpu.writeMemory(address, bytes));
    }
    BlockCache::Block at(uint32_t address, uint32_t size) { return cache.at(address, size, config); }
};

struct ShapeCase {
    const char *name;
    std::vector<uint16_t> code;
    uint32_t instructions;
    bool selfLoop;
};

TEST(BlockCache, DecodesTheInstructionCountAndSelfLoop) {
    const ShapeCase cases[] = {
        {"16-bit instructions", {kAdds, kAdds, kAdds}, 3, false},
        {"a 32-bit one counts once", {kAdds, kBlFirst, kBlSecond}, 2, false},
        {"b .", {kSelfLoop}, 1, true},
        {"b . at the end of a longer block", {kAdds, kSelfLoop}, 2, false},
    };
    for (const uint32_t base : {kFlashBase + 0x400, kSramBase + 0x100}) {
        for (const ShapeCase &c : cases) {
            SCOPED_TRACE(c.name);
            Rig rig;
            rig.write(base, c.code);
            const auto size = static_cast<uint32_t>(2 * c.code.size());
            const BlockCache::Block block = rig.at(base, size);
            EXPECT_EQ(block.size, size);
            EXPECT_EQ(block.instructions, c.instructions);
            EXPECT_EQ(block.selfLoop, c.selfLoop);
        }
    }
}

// Decoded once: what is there when the block first runs stands until the
// cache is cleared (the engine keeps its translation as long).
TEST(BlockCache, AFlashBlockIsDecodedOnceUntilCleared) {
    Rig rig;
    rig.write(0x400, {kSelfLoop});
    ASSERT_TRUE(rig.at(0x400, 2).selfLoop);
    rig.write(0x400, {kAdds});
    EXPECT_TRUE(rig.at(0x400, 2).selfLoop);
    rig.cache.clear();
    EXPECT_FALSE(rig.at(0x400, 2).selfLoop);
}

// The same address with another size is another block (the engine ends a
// block early at a check or a stop).
TEST(BlockCache, AnotherSizeAtTheSameAddressIsAnotherBlock) {
    Rig rig;
    rig.write(0x400, {kAdds, kAdds, kSelfLoop});
    EXPECT_EQ(rig.at(0x400, 6).instructions, 3u);
    EXPECT_EQ(rig.at(0x400, 2).instructions, 1u);
    EXPECT_EQ(rig.at(0x404, 2).selfLoop, true);
}

TEST(BlockCache, AStoreOverSramCodeDropsItsBlockAndOnlyThen) {
    struct StoreCase {
        const char *name;
        uint32_t address;
        bool hitsCode;
    };
    constexpr uint32_t kCode = kSramBase + 0x100;  // 4 bytes of code
    const StoreCase cases[] = {
        {"over the code", kCode, true},
        {"over its last halfword", kCode + 2, true},
        {"the word before, last halfword overlapping", kCode - 2, true},
        {"the word before", kCode - 4, false},
        {"the word after", kCode + 4, false},
        {"flash", 0x100, false},
        {"outside memory", kSramBase + kSramSize, false},
    };
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.write(kCode, {kAdds, kAdds});
        ASSERT_EQ(rig.at(kCode, 4).instructions, 2u);
        rig.write(kCode, {kBlFirst, kBlSecond});  // what the store wrote
        EXPECT_EQ(rig.cache.stored(c.address), c.hitsCode);
        // Dropped: decoded again from what is there now; kept otherwise.
        EXPECT_EQ(rig.at(kCode, 4).instructions, c.hitsCode ? 1u : 2u);
    }
}

}  // namespace
}  // namespace boardsim
