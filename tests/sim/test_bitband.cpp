// Bit-banding: which byte and bit an alias address names, and a fixture
// that reaches SRAM and ADC0's registers through their aliases and shows
// what the firmware sees.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "board/board.h"
#include "chip/memory_map.h"
#include "core/elf_file.h"

namespace boardsim {
namespace {

TEST(BitBand, AnAliasAddressNamesAByteOfItsRegion) {
    struct AliasCase {
        uint32_t alias;
        std::optional<uint32_t> byte;
    };
    const AliasCase cases[] = {
        {0x22000000, 0x20000000},
        {0x2200001C, 0x20000000},  // bit 7 of the same byte
        {0x22000020, 0x20000001},
        {0x220FFFFC, 0x20007FFF},  // the last bit of the 32 KiB of SRAM
        {0x22100000, std::nullopt},  // past the SRAM the chip has
        {0x21FFFFFC, std::nullopt},
        {0x42000000, 0x40000000},
        {0x42000000 + 32 * 0xC018, 0x4000C018},  // UART0's FR
        {0x43FFFFFC, 0x400FFFFF},
        {0x44000000, std::nullopt},
        {0x40000000, std::nullopt},  // the region itself is no alias
    };
    for (const AliasCase &c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(MemoryMap::bitBandTarget(c.alias), c.byte);
    }
}

struct BitBandRun {
    RunResult result;
    std::vector<uint32_t> results;
    std::string trace;
};

BitBandRun runBitBand() {
    const ElfImage image = readElf(std::string(FIXTURE_DIR) + "/bitband.elf");
    BitBandRun run;
    std::ostringstream trace;
    BoardOptions options;
    options.duration = kPicosPerSecond / 10;
    options.trace = &trace;
    options.traceRom = false;
    options.warn = [](const std::string &) {};
    Board board(options);
    board.load(image);
    run.result = board.run();
    const ElfSymbol *results = image.findSymbol("g_results");
    for (uint32_t i = 0; results && i < 12; ++i) {
        uint32_t word = 0;
        board.cpu().readWord(results->value + 4 * i, word);
        run.results.push_back(word);
    }
    run.trace = trace.str();
    return run;
}

TEST(BitBand, TheFirmwareSeesSramAndRegistersThroughTheAliases) {
    static const BitBandRun run = runBitBand();
    struct ResultCase {
        const char *what;
        unsigned index;
        uint32_t value;
    };
    const ResultCase cases[] = {
        {"a word write sets its bit", 0, 0x20},
        {"a write of an even value clears it", 1, 0x7FFFFFFF},
        {"reads give the bit in bit 0", 2, 0x101},
        {"a byte write sets its bit", 3, 0x1000},
        {"a halfword read", 4, 1},
        {"a write-only register: the write of one bit starts one sequencer", 5, 0x8},
        {"a write-one-to-clear register: every bit that read as one is written back", 6, 0},
        {"a register's bit read through the alias", 7, 1},
        {"code in SRAM before its bit is changed", 8, 1},
        {"the changed code runs, not its old translation", 9, 3},
        {"every case ran", 10, 0xD0E},
    };
    ASSERT_EQ(run.results.size(), 12u);
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run.results[c.index], c.value);
    }
    // The aliased register sees a word read and a word write, in the trace
    // as the firmware's own accesses.
    EXPECT_NE(run.trace.find("read adc0.ISC = 0xc\n"), std::string::npos) << run.trace;
    EXPECT_NE(run.trace.find("write adc0.ISC = 0xc\n"), std::string::npos);
}

TEST(BitBand, AnAliasOfABlockWhoseClockIsOffFaults) {
    static const BitBandRun run = runBitBand();
    EXPECT_EQ(run.result.reason, StopReason::Fault);
    for (const char *part : {"load from uart2 while its clock is off", "BFAR 0x421c0300"}) {
        EXPECT_NE(run.result.diagnosis.find(part), std::string::npos) << run.result.diagnosis;
    }
}

}  // namespace
}  // namespace boardsim
