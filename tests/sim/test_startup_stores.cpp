// The start-up's stores before main, checked against what the image owns in
// SRAM: the rule on a core with hand-made segments, then images on the board.
#include <gtest/gtest.h>

#include "board/startup_stores.h"
#include "board_run.h"
#include "chip/memory_map.h"

namespace boardsim {
namespace {

using simtest::runImage;

// The one address fills both address members, so no case here has a load address apart from its
// run address.
ElfSegment segment(uint32_t address, uint32_t memSize, uint32_t flags) {
    return ElfSegment{address, memSize, flags, {}, address};
}

constexpr uint32_t kRw = 6;  // PF_R | PF_W
// 5 lacks the write bit (value 2) that 6 has, and the read-only row turns on that bit: its segment
// covers 0x20000104, yet a write there is still stray.
constexpr uint32_t kRx = 5;

TEST(StartupStores, OnlyWordsOutsideWhatTheImageOwnsAreStray) {
    struct Case {
        const char *name;
        std::vector<ElfSegment> segments;
        // In the rows with a stack segment, that segment ends at this address. In the rows without
        // one, SRAM from its base up to this address is expected to be owned instead, so with
        // 0x20001000 a write to 0x20000000 passes.
        uint32_t initialSp;
        std::vector<uint32_t> writes;  // words the start-up writes
        std::vector<uint32_t> stray;   // the words the diagnosis names
    };
    // The rows sit on the edges of the ranges, ends exclusive: a segment at 0x20000100 of 0x10
    // bytes owns 0x2000010C as its last word, and 0x20000110 is the first stray one.
    const Case cases[] = {
        {"inside .data/.bss and the stack segment", {segment(0x20000000, 0x100, kRw), segment(0x20000100, 0x10, kRw)},
         0x20000100, {0x20000000, 0x200000FC, 0x20000100, 0x2000010C}, {}},
        {"a word past .bss", {segment(0x20000000, 0x100, kRw), segment(0x20000100, 0x10, kRw)},
         0x20000100, {0x20000110}, {0x20000110}},
        {"a word before the static data, above the stack",
         {segment(0x20000000, 0x100, kRw), segment(0x20000200, 0x10, kRw)}, 0x20000100,
         {0x200001FC, 0x20000100}, {0x20000100, 0x200001FC}},
        {"the top word of SRAM", {segment(0x20000000, 0x100, kRw)}, 0x20000100, {0x20007FFC},
         {0x20007FFC}},
        {"no stack segment: SRAM below the initial sp is owned",
         {segment(0x20000000, 0x10, kRw)}, 0x20008000, {0x20000010, 0x20007FFC}, {}},
        {"... and nothing above it but the data",
         {segment(0x20004000, 0x10, kRw)}, 0x20001000, {0x20000000, 0x20003FFC, 0x20004010},
         {0x20003FFC, 0x20004010}},
        {"a read-only segment in SRAM is not owned", {segment(0x20000000, 0x100, kRw), segment(0x20000100, 0x10, kRx)},
         0x20000100, {0x20000104}, {0x20000104}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cpu cpu;
        cpu.mapMemory(kSramBase, kSramSize, kRead | kWrite);
        // The writes below store 0, so every byte starts as something else and each write shows as
        // a change.
        std::vector<uint8_t> paint(kSramSize, 0xDE);
        ASSERT_TRUE(cpu.writeMemory(kSramBase, paint));
        ElfImage image{};
        image.segments = c.segments;
        StartupStores stores;
        // Arming has to come after the paint and before the writes, because a store is found by
        // comparing SRAM with what it held at this point.
        stores.arm(cpu, image, c.initialSp);
        for (uint32_t address : c.writes) ASSERT_TRUE(cpu.writeWord(address, 0));
        const std::optional<std::string> diagnosis = stores.check(cpu);
        if (c.stray.empty()) {
            // The message is evaluated only when the expectation fails, that is when a diagnosis
            // exists, so the dereference never meets an empty optional.
            EXPECT_FALSE(diagnosis) << *diagnosis;
            continue;
        }
        ASSERT_TRUE(diagnosis);
        // The text stops at "word" so that it matches both one word and several.
        EXPECT_NE(diagnosis->find("wrote " + std::to_string(c.stray.size()) + " word"), std::string::npos)
            << *diagnosis;
        // Each address is searched for on its own, so the order in which the diagnosis lists them
        // is not pinned.
        for (uint32_t address : c.stray) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x = ", address);
            EXPECT_NE(diagnosis->find(text), std::string::npos) << text << " not in:\n" << *diagnosis;
        }
        // The stray words are still in memory, so an empty second answer shows that the check is
        // spent after its first call.
        EXPECT_FALSE(stores.check(cpu)) << "checked once, at main's entry";
    }
}

TEST(StartupStores, AStoreOfTheValueAlreadyThereGoesUnseen) {
    // The limit of a comparison, pinned so that it is known: SRAM starts
    // painted, and a start-up's zeros and copies differ from the paint.
    Cpu cpu;
    cpu.mapMemory(kSramBase, kSramSize, kRead | kWrite);
    // This value is in place before arming and lies outside the segment and above the stack
    // pointer, so a different value stored there later would be stray.
    ASSERT_TRUE(cpu.writeWord(0x20000200, 0x12345678));
    ElfImage image{};
    image.segments = {segment(0x20000000, 0x100, kRw)};
    StartupStores stores;
    stores.arm(cpu, image, 0x20000100);
    ASSERT_TRUE(cpu.writeWord(0x20000200, 0x12345678));
    EXPECT_FALSE(stores.check(cpu));
}

ElfImage targetImage(const std::string &path) { return readElf(std::string(ADCSTREAM_TARGET_DIR) + "/" + path); }

TEST(StartupStores, AStartUpThatZeroesAWordPastBssFailsTheRun) {
    struct Case {
        const char *image;
        bool stray;
    };
    const Case cases[] = {
        {"tests/fixtures/startup_bss_overrun.elf", true},
        {"tests/fixtures/startup_bss_exact.elf", false},
        {"adcstream.elf", false},
        {"adcstream-debug.elf", false},  // its start-up uses the stack
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const ElfImage image = targetImage(c.image);
        BoardOptions options;
        // Both limits are 10 ms of simulated time.
        options.duration = kPicosPerSecond / 100;
        options.hangTimeout = kPicosPerSecond / 100;
        const simtest::SimRun run = runImage(image, options);
        // Only this wording counts, so a run that ends with some other diagnosis is not taken for
        // a stray store.
        const bool diagnosed = run.result.diagnosis.find("the start-up wrote") != std::string::npos;
        EXPECT_EQ(diagnosed, c.stray) << run.result.diagnosis;
        if (!c.stray) continue;
        EXPECT_EQ(run.result.reason, StopReason::Fault);
        EXPECT_EQ(run.result.exitCode, kExitFirmware);
        // The word just past .bss, as the program headers place it.
        const ElfSegment *bss = nullptr;
        // Takes the last writable segment (flag value 2) that starts strictly above the SRAM base;
        // one starting at the base itself, as the stack does in the hand-made rows, is passed
        // over.
        for (const ElfSegment &s : image.segments) {
            if (s.runAddress > kSramBase && (s.flags & 2)) bss = &s;
        }
        ASSERT_NE(bss, nullptr);
        char text[64];
        // The end address is exclusive, so start plus size is itself the first word outside, at
        // distance 0, and it holds the zero the start-up stored.
        std::snprintf(text, sizeof text, "0x%08x = 0x00000000 (0 bytes past the end of",
                      bss->runAddress + bss->memSize);
        EXPECT_NE(run.result.diagnosis.find(text), std::string::npos) << text << " not in:\n"
                                                                      << run.result.diagnosis;
        EXPECT_EQ(run.result.diagnosis.find("more"), std::string::npos) << "one word only";
    }
}

}  // namespace
}  // namespace boardsim
