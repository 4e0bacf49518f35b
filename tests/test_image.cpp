// The built target image, read from adcstream.elf itself: vector table,
// memory layout and the console's symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/elf_file.h"

namespace {

constexpr uint32_t kSramStart = 0x20000000;

const boardsim::ElfImage &Image() {
    static const boardsim::ElfImage image = boardsim::readElf(ADCSTREAM_ELF);
    return image;
}

uint32_t Symbol(const char *name) {
    const boardsim::ElfSymbol *symbol = Image().findSymbol(name);
    if (symbol == nullptr) {
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    return symbol->value;
}

// The word the image puts at flash address `address`.
uint32_t FlashWord(uint32_t address) {
    for (const auto &segment : Image().segments) {
        if (address >= segment.address && address + 4 <= segment.address + segment.bytes.size()) {
            const uint8_t *p = &segment.bytes[address - segment.address];
            return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        }
    }
    ADD_FAILURE() << "nothing loaded at " << address;
    return 0;
}

// Reserved positions and peripheral interrupts with nothing behind them.
std::set<uint32_t> ZeroEntries() {
    std::set<uint32_t> zero = {7, 8, 9, 10, 13, 57, 58, 68, 69, 123, 124, 130, 131};
    for (uint32_t entry = 80; entry <= 83; entry++) zero.insert(entry);
    for (uint32_t entry = 88; entry <= 107; entry++) zero.insert(entry);
    return zero;
}

// The layout the linker description states once, read back from the image.
TEST(Image, LayoutIsTheDocumentedOne) {
    EXPECT_EQ(Symbol("__VECTOR_COUNT"), 155u);
    EXPECT_EQ(Symbol("__STACK_SIZE"), 256u);
    EXPECT_EQ(Symbol("__STACK_TOP"), kSramStart + Symbol("__STACK_SIZE"));
}

TEST(Image, VectorTableAtAddressZero) {
    const uint32_t vectorCount = Symbol("__VECTOR_COUNT");
    const boardsim::ElfSymbol *table = Image().findSymbol("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 0u);
    EXPECT_EQ(table->size, vectorCount * 4);

    const std::set<uint32_t> zero = ZeroEntries();
    ASSERT_EQ(zero.size(), 37u);
    const uint32_t defaultHandler = Symbol("IntDefaultHandler") | 1;
    EXPECT_EQ(FlashWord(0), Symbol("__STACK_TOP"));
    EXPECT_EQ(FlashWord(4), Symbol("ResetISR") | 1);
    EXPECT_EQ(FlashWord(8), Symbol("NmiSR") | 1);
    EXPECT_EQ(FlashWord(12), Symbol("FaultISR") | 1);
    for (uint32_t entry = 4; entry < vectorCount; entry++) {
        const uint32_t expected = zero.count(entry) ? 0 : defaultHandler;
        EXPECT_EQ(FlashWord(entry * 4), expected) << "entry " << entry;
    }
    EXPECT_EQ(Image().entry, Symbol("ResetISR") | 1);
}

TEST(Image, StackFirstInSramThenStaticData) {
    const uint32_t stackTop = Symbol("__STACK_TOP");
    EXPECT_EQ(Symbol("__bss_start__"), stackTop);
    EXPECT_EQ(Symbol("__data_start__"), stackTop);
    EXPECT_EQ(Symbol("g_ui32Base"), stackTop);
    // Nothing in the image carries initial bytes for the stack.
    for (const auto &segment : Image().segments) {
        if (!segment.bytes.empty()) {
            EXPECT_LT(segment.address, kSramStart);
        }
    }
}

TEST(Image, ConsoleAndLinkedDriverFunctionsStayWholeUnderTheirNames) {
    for (const char *name : {"UARTStdioConfig", "UARTwrite", "UARTprintf", "UARTvprintf",
                             "ConfigureUART", "main", "ADCClockConfigSet"}) {
        const boardsim::ElfSymbol *symbol = Image().findSymbol(name);
        ASSERT_NE(symbol, nullptr) << name;
        EXPECT_TRUE(symbol->isFunction) << name;
        EXPECT_GT(symbol->size, 0u) << name;
    }
    // No clone or split-off part of a console function or of the linked
    // driver operation.
    for (const auto &symbol : Image().symbols) {
        if (symbol.name.rfind("UART", 0) == 0 || symbol.name.rfind("ADCClockConfigSet", 0) == 0) {
            EXPECT_EQ(symbol.name.find('.'), std::string::npos) << symbol.name;
        }
    }
}

}  // namespace
