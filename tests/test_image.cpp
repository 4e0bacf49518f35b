// The built target image, read from adcstream.elf itself: vector table,
// memory layout and the console's symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/elf_file.h"

namespace {

// Lowest SRAM address: the stack area is measured up from here, and loaded bytes must lie below
// it.
constexpr uint32_t kSramStart = 0x20000000;

// The function-local static reads the file on first use and keeps it until exit, so symbol
// pointers taken from it stay usable in every test.
const boardsim::ElfImage &Image() {
    static const boardsim::ElfImage image = boardsim::readElf(ADCSTREAM_ELF);
    return image;
}

// A missing name is recorded as a failure but does not stop the test; the caller carries on with
// 0.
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
        // All four bytes must lie inside one segment's stored bytes, so a word that straddles the
        // end is not matched.
        if (address >= segment.address && address + 4 <= segment.address + segment.bytes.size()) {
            const uint8_t *p = &segment.bytes[address - segment.address];
            // Assembles the word little-endian: bytes 00 01 00 20 give 0x20000100. The top byte is
            // widened to unsigned first, because shifting a promoted int by 24 could reach the
            // sign bit.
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
    // With 256 bytes of stack the top is 0x20000100. The stack grows down from there, away from
    // the static data above it.
    EXPECT_EQ(Symbol("__STACK_TOP"), kSramStart + Symbol("__STACK_SIZE"));
}

TEST(Image, VectorTableAtAddressZero) {
    const uint32_t vectorCount = Symbol("__VECTOR_COUNT");
    const boardsim::ElfSymbol *table = Image().findSymbol("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 0u);
    // 155 entries of 4 bytes make 620 bytes.
    EXPECT_EQ(table->size, vectorCount * 4);

    const std::set<uint32_t> zero = ZeroEntries();
    // A number listed twice would collapse in the set and show up here as a smaller count.
    ASSERT_EQ(zero.size(), 37u);
    // Cortex-M handler addresses carry bit 0 set to select Thumb state; the OR changes nothing if
    // the symbol value already has it. Entry 0 is the initial stack pointer, so it is compared
    // without the bit.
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
    // Both sections can start at the same address only if one of them takes no space. g_ui32Base
    // then sits directly above the stack.
    EXPECT_EQ(Symbol("__bss_start__"), stackTop);
    EXPECT_EQ(Symbol("__data_start__"), stackTop);
    EXPECT_EQ(Symbol("g_ui32Base"), stackTop);
    // Nothing in the image carries initial bytes for the stack.
    for (const auto &segment : Image().segments) {
        // Segments with no stored bytes are skipped, as they only reserve memory; one that has
        // bytes must start below SRAM.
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
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (symbol.name.rfind("UART", 0) == 0 || symbol.name.rfind("ADCClockConfigSet", 0) == 0) {
            // Derived copies carry a dotted suffix, as in UARTwrite.part.0, so a dot in the name
            // gives one away.
            EXPECT_EQ(symbol.name.find('.'), std::string::npos) << symbol.name;
        }
    }
}

// Another image of the target build, read once.
const boardsim::ElfImage &TargetImage(const std::string &name) {
    // Map elements do not move when others are added, so a reference returned for one image
    // survives loading the next.
    static std::map<std::string, boardsim::ElfImage> images;
    auto found = images.find(name);
    if (found == images.end()) {
        found = images.emplace(name, boardsim::readElf(std::string(ADCSTREAM_TARGET_DIR) + "/" + name))
                    .first;
    }
    return found->second;
}

// Same lookup and byte order as FlashWord, but for the image passed in.
uint32_t WordOf(const boardsim::ElfImage &image, uint32_t address) {
    for (const auto &segment : image.segments) {
        if (address >= segment.address && address + 4 <= segment.address + segment.bytes.size()) {
            const uint8_t *p = &segment.bytes[address - segment.address];
            return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        }
    }
    ADD_FAILURE() << "nothing loaded at " << address;
    return 0;
}

// A found handler is returned with the Thumb bit, as the table stores it; a missing one gives 0,
// which no found handler can equal.
uint32_t FunctionOf(const boardsim::ElfImage &image, const char *name) {
    const boardsim::ElfSymbol *symbol = image.findSymbol(name);
    if (symbol == nullptr) {
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    return symbol->value | 1;
}

// An image that defines a handler by its name gets it in that handler's
// entry, and only there; every other entry keeps the default (or 0).
TEST(Image, AnImageDefinesItsHandlersByName) {
    struct Case {
        const char *image;
        std::map<uint32_t, const char *> own;  // exception number: handler the image defines
    };
    // From 16 up the key is the interrupt line plus 16: IntLine40ISR is at 56, and IntLine138ISR
    // at 154 is the last of the 155 entries.
    const Case cases[] = {
        {"tests/fixtures/handlers_by_name.elf",
         {{2, "NmiSR"}, {3, "FaultISR"}, {4, "MemManageISR"}, {6, "UsageFaultISR"},
          {11, "SVCallISR"}, {12, "DebugMonitorISR"}, {14, "PendSVISR"}, {15, "SysTickISR"},
          {16, "GPIOPortAISR"}, {19, "IntLine3ISR"}, {20, "GPIOPortEISR"}, {21, "UART0ISR"},
          {22, "UART1ISR"}, {30, "ADC0Seq0ISR"}, {33, "ADC0Seq3ISR"}, {49, "UART2ISR"},
          {56, "IntLine40ISR"}, {59, "IntLine43ISR"}, {87, "IntLine71ISR"},
          {108, "IntLine92ISR"}, {132, "IntLine116ISR"}, {154, "IntLine138ISR"}}},
        {"adcstream-irq.elf", {{15, "SysTickISR"}, {21, "UART0ISR"}, {31, "ADC0Seq1ISR"}}},
    };
    const std::set<uint32_t> zero = ZeroEntries();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const boardsim::ElfImage &image = TargetImage(c.image);
        const uint32_t defaultHandler = FunctionOf(image, "IntDefaultHandler");
        std::set<uint32_t> handlers;
        // Starts at 2 because entries 0 and 1 hold the stack top and the reset handler. The count
        // comes from the main image, not from the one under test.
        for (uint32_t entry = 2; entry < Symbol("__VECTOR_COUNT"); entry++) {
            const uint32_t word = WordOf(image, entry * 4);
            const auto own = c.own.find(entry);
            if (own != c.own.end()) {
                EXPECT_EQ(word, FunctionOf(image, own->second)) << "entry " << entry;
                // If the name were merely an alias of the default handler, the comparison above
                // would still pass; this one would not.
                EXPECT_NE(word, defaultHandler) << "entry " << entry;
                // Insertion fails for an address already seen, so two names sharing one handler
                // are caught.
                EXPECT_TRUE(handlers.insert(word).second) << "entry " << entry;
            } else if (entry >= 4) {
                // Entries 2 and 3 are left unchecked when the case does not list them, since the
                // main image fills them with NmiSR and FaultISR rather than the default.
                EXPECT_EQ(word, zero.count(entry) ? 0 : defaultHandler) << "entry " << entry;
            }
        }
    }
}

}  // namespace
