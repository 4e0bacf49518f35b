// The ELF reader on the real firmware image and on corrupted copies of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/elf_file.h"
#include "../scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the image once, on the first call, and hands out a const reference, so a test that alters
// bytes has to copy them first. A file that cannot be opened raises nothing here: the iterators
// meet at once and the result is empty, which the parser refuses as "empty file".
const Bytes &ImageBytes() {
    static const Bytes bytes = [] {
        std::ifstream in(ADCSTREAM_ELF, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// Assembles a little-endian word: 78 56 34 12 gives 0x12345678. The top byte is cast before its
// shift because a uint8_t promotes to int, where 0x80 or more shifted by 24 would not fit. at()
// turns a bad offset into an exception instead of a read past the end.
uint32_t Get32(const Bytes &b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
uint16_t Get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
// Lowest byte first, the inverse of Get32. Callers may pass a size_t such as b.size() - 16, which
// narrows to 32 bits here.
void Put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// Offsets of header fields in the 32-bit ELF header and its tables.
constexpr size_t kType = 16, kMachine = 18, kPhoff = 28, kShoff = 32, kPhnum = 44, kShnum = 48;
// The helpers step by these standard sizes and not by the entry sizes stored in the ELF header
// (offsets 42 and 46).
constexpr size_t kPhdrSize = 32, kShdrSize = 40;

// Gives a file offset, not an index. The table's start is read from the header each time, so it
// follows whatever the given copy says.
size_t ProgramHeader(const Bytes &b, size_t index) { return Get32(b, kPhoff) + index * kPhdrSize; }
// Type 1 is PT_LOAD. Callers add field offsets to the result: 4 file offset, 8 virtual address, 12
// physical address, 16 file size, 20 memory size.
size_t FirstLoadHeader(const Bytes &b) {
    for (size_t i = 0; i < Get16(b, kPhnum); i++) {
        if (Get32(b, ProgramHeader(b, i)) == 1) return ProgramHeader(b, i);
    }
    throw std::runtime_error("image has no PT_LOAD");
}
// Section type 2 is SHT_SYMTAB. From the returned header, +16 is the table's file offset, +20 its
// size, +24 the index of its string table's section and +36 its entry size.
size_t SymtabHeader(const Bytes &b) {
    for (size_t i = 0; i < Get16(b, kShnum); i++) {
        const size_t header = Get32(b, kShoff) + i * kShdrSize;
        if (Get32(b, header + 4) == 2) return header;
    }
    throw std::runtime_error("image has no .symtab");
}

// Parsed once and shared by the tests that leave the image unaltered. If parsing throws, the
// static stays uninitialised and the next caller tries again.
const boardsim::ElfImage &Image() {
    static const boardsim::ElfImage image = boardsim::parseElf(ImageBytes());
    return image;
}

TEST(ElfImage, EntryIsTheResetHandler) {
    const boardsim::ElfSymbol *reset = Image().findSymbol("ResetISR");
    ASSERT_NE(reset, nullptr);
    EXPECT_TRUE(reset->isFunction);
    EXPECT_EQ(Image().entry, reset->value);
    // Bit 0 is the Thumb marker of a code address, and both the entry and the symbol's value keep
    // it.
    EXPECT_EQ(Image().entry & 1, 1u) << "Thumb entry";
}

TEST(ElfImage, VectorTableIsAtAddressZeroInTheFirstSegment) {
    const boardsim::ElfSymbol *table = Image().findSymbol("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 0u);
    EXPECT_EQ(table->size, 620u);
    EXPECT_FALSE(table->isFunction);

    ASSERT_FALSE(Image().segments.empty());
    const boardsim::ElfSegment &flash = Image().segments.front();
    EXPECT_EQ(flash.address, 0u);
    // Get32 below reads bytes 4 to 7, so the segment must hold at least two words.
    ASSERT_GE(flash.bytes.size(), 8u);
    // Word 1 of the vector table is the reset vector, the same as the entry.
    EXPECT_EQ(Get32(flash.bytes, 4), Image().entry);
}

TEST(ElfImage, SegmentsHoldNoMoreFileBytesThanMemory) {
    for (const boardsim::ElfSegment &segment : Image().segments) {
        EXPECT_GT(segment.memSize, 0u);
        EXPECT_LE(segment.bytes.size(), segment.memSize);
    }
    // The stack's segment is in SRAM with no file bytes at all.
    bool stackSeen = false;
    for (const boardsim::ElfSegment &segment : Image().segments) {
        if (segment.address == 0x20000000) {
            stackSeen = true;
            EXPECT_TRUE(segment.bytes.empty());
            EXPECT_EQ(segment.memSize, 0x100u);
        }
    }
    // Without this flag the test would pass when no segment starts at that address, since the
    // checks inside the loop would not run.
    EXPECT_TRUE(stackSeen);
}

TEST(ElfImage, SegmentAddressIsThePhysicalAddress) {
    Bytes bytes = ImageBytes();
    const size_t header = FirstLoadHeader(bytes);
    const uint32_t physical = Get32(bytes, header + 12);
    // Only the virtual address changes, so a parser that used it would report 0x20004000 below.
    Put32(bytes, header + 8, 0x20004000);  // p_vaddr somewhere in SRAM
    const boardsim::ElfImage image = boardsim::parseElf(bytes);
    EXPECT_EQ(image.segments.front().address, physical);
}

TEST(ElfImage, SymbolAtFindsTheContainingFunction) {
    const boardsim::ElfSymbol *main = Image().findSymbol("main");
    ASSERT_NE(main, nullptr);
    ASSERT_GT(main->size, 4u);
    // A function symbol's value has the Thumb bit set; its first instruction is at the even
    // address.
    const uint32_t start = main->value & ~1u;
    struct Case {
        uint32_t address;
        const char *expected;  // nullptr: no function, or a different one
    };
    // The range is half open: size - 1 is the last byte that counts as main, and start + size is
    // checked separately below.
    const Case cases[] = {
        {start, "main"},
        {start + 2, "main"},
        {start | 1, "main"},  // a Thumb address
        {start + main->size - 1, "main"},
        {0x20000100, nullptr},  // static data: objects are not functions
        {0xFFFFFFFF, nullptr},
    };
    for (const Case &c : cases) {
        const boardsim::ElfSymbol *found = Image().symbolAt(c.address);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(found, nullptr) << std::hex << c.address;
            EXPECT_EQ(found->name, c.expected) << std::hex << c.address;
        }
    }
    // Just past the end belongs to whatever follows, never to main.
    const boardsim::ElfSymbol *after = Image().symbolAt(start + main->size);
    // Null is fine too: a gap or a non-function may follow main.
    if (after != nullptr) {
        EXPECT_NE(after->name, "main");
    }
}

TEST(ElfImage, UnknownNamesAndMappingSymbolsAreNotFound) {
    EXPECT_EQ(Image().findSymbol("no_such_symbol"), nullptr);
    EXPECT_EQ(Image().findSymbol(""), nullptr);
    // Names starting with '$' are ARM's mapping symbols, which mark code and data ranges. Reading
    // name[0] of an empty name is defined and gives NUL, so the first expectation need not stop
    // the test.
    for (const boardsim::ElfSymbol &symbol : Image().symbols) {
        EXPECT_FALSE(symbol.name.empty());
        EXPECT_NE(symbol.name[0], '$') << symbol.name;
    }
}

TEST(ElfImage, AGlobalWinsOverALocalOfTheSameName) {
    // Give the first named local object the name of the global "main", as a
    // file-local static of that name in another translation unit would.
    Bytes bytes = ImageBytes();
    const size_t symtab = Get32(bytes, SymtabHeader(bytes) + 16);
    // A 32-bit symbol entry is 16 bytes: name offset at 0, value at 4, size at 8, info at 12,
    // section index at 14.
    const size_t count = Get32(bytes, SymtabHeader(bytes) + 20) / 16;
    const uint32_t mainValue = Image().findSymbol("main")->value;
    uint32_t mainName = 0;
    size_t local = 0;
    // Entry 0 is the reserved null symbol.
    for (size_t i = 1; i < count; i++) {
        const size_t entry = symtab + i * 16;
        const uint8_t info = bytes[entry + 12];
        // The high nibble of info is the binding and the low one the type, so 0x12 is a global
        // function. Matching by value finds main's entry without reading the string table.
        if ((info >> 4) == 1 && (info & 0xf) == 2 && Get32(bytes, entry + 4) == mainValue) {
            mainName = Get32(bytes, entry);
        }
        // Info 0x01 is a local object. Offset 0 can stand for "none yet" because the ELF header
        // lies there.
        if (local == 0 && (info >> 4) == 0 && (info & 0xf) == 1 && Get32(bytes, entry) != 0) local = entry;
    }
    ASSERT_NE(mainName, 0u);
    ASSERT_NE(local, 0u);
    // Both entries now point at the same string, so the string table itself needs no change.
    Put32(bytes, local, mainName);

    const boardsim::ElfImage image = boardsim::parseElf(bytes);
    const boardsim::ElfSymbol *main = image.findSymbol("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->value, mainValue);
    EXPECT_TRUE(main->isFunction);
}

TEST(ElfImage, NestedFunctionRangesGiveTheInnermost) {
    // With bit 0 cleared from the values, outer covers 0x100 to 0x1FF and inner 0x140 to 0x14F. At
    // 0x150 data is passed over as no function, which leaves outer. A function of size 0 matches
    // its own address alone: 0x180 gives empty, while 0x181 gives outer, so the address asked for
    // keeps its bit 0.
    boardsim::ElfImage image{0, {}, {{"outer", 0x101, 0x100, true}, {"inner", 0x141, 0x10, true},
                                     {"data", 0x150, 0x10, false}, {"empty", 0x181, 0, true}}};
    EXPECT_EQ(image.symbolAt(0x100)->name, "outer");
    EXPECT_EQ(image.symbolAt(0x14F)->name, "inner");
    EXPECT_EQ(image.symbolAt(0x150)->name, "outer");
    EXPECT_EQ(image.symbolAt(0x180)->name, "empty");
    EXPECT_EQ(image.symbolAt(0x181)->name, "outer");
    EXPECT_EQ(image.symbolAt(0x200), nullptr);
}

TEST(ElfImage, WithoutSectionHeadersThereAreNoSymbols) {
    // Either field at zero is enough to mean no section headers. Segments come from the program
    // headers, so their number must not change.
    for (const size_t field : {kShoff, kShnum}) {
        Bytes bytes = ImageBytes();
        if (field == kShoff) Put32(bytes, kShoff, 0);
        else Put16(bytes, kShnum, 0);
        const boardsim::ElfImage image = boardsim::parseElf(bytes);
        EXPECT_TRUE(image.symbols.empty());
        EXPECT_EQ(image.segments.size(), Image().segments.size());
    }
}

// One way to damage a copy of the image. The reason is compared as the whole message, and what
// only labels a failure.
struct Corruption {
    const char *what;
    std::function<void(Bytes &)> apply;
    const char *reason;
};

TEST(ElfImage, CorruptedImagesAreRefusedWithAReason) {
    // The cases also pin the order of checks: three bytes of text are "not an elf file", but the
    // bare magic is a truncated header. Cutting to 51 bytes leaves the 52-byte header one short.
    // Offsets near 4 GiB catch sums done in 32 bits: 0xFFFFFFF0 plus one 32-byte entry would wrap
    // to 0x10 and look in range. Dropping the last byte hits the section header table because it
    // ends the file.
    const Corruption cases[] = {
        {"empty", [](Bytes &b) { b.clear(); }, "empty file"},
        {"bad magic", [](Bytes &b) { b[1] = 'X'; }, "not an elf file"},
        {"text file", [](Bytes &b) { b.assign({'h', 'i', '\n'}); }, "not an elf file"},
        {"magic only", [](Bytes &b) { b.resize(4); }, "truncated elf header"},
        {"ELFCLASS64", [](Bytes &b) { b[4] = 2; }, "not a 32-bit elf file"},
        {"big-endian", [](Bytes &b) { b[5] = 2; }, "not a little-endian elf file"},
        {"ET_REL", [](Bytes &b) { Put16(b, kType, 1); }, "not an executable"},
        {"EM_386", [](Bytes &b) { Put16(b, kMachine, 3); }, "not an arm executable"},
        {"header cut", [](Bytes &b) { b.resize(51); }, "truncated elf header"},
        {"program headers cut", [](Bytes &b) { b.resize(Get32(b, kPhoff) + kPhdrSize + 3); },
         "truncated program header table"},
        {"program header table past the end", [](Bytes &b) { Put32(b, kPhoff, b.size() - 16); },
         "truncated program header table"},
        {"program header offset near 4 GiB", [](Bytes &b) { Put32(b, kPhoff, 0xFFFFFFF0); },
         "truncated program header table"},
        {"e_phnum huge", [](Bytes &b) { Put16(b, kPhnum, 0xFFFF); }, "truncated program header table"},
        {"short program header entries", [](Bytes &b) { Put16(b, 42, 16); }, "bad program header entry size"},
        {"segment data past the end",
         [](Bytes &b) { Put32(b, FirstLoadHeader(b) + 4, b.size() - 4); }, "truncated segment data"},
        {"segment offset near 4 GiB",
         [](Bytes &b) { Put32(b, FirstLoadHeader(b) + 4, 0xFFFFFF00); }, "truncated segment data"},
        {"segment data cut", [](Bytes &b) { b.resize(Get32(b, FirstLoadHeader(b) + 4) + 16); },
         "truncated segment data"},
        {"file size above memory size",
         [](Bytes &b) { Put32(b, FirstLoadHeader(b) + 20, Get32(b, FirstLoadHeader(b) + 16) - 1); },
         "segment file size exceeds memory size"},
        {"segment wraps",
         [](Bytes &b) { Put32(b, FirstLoadHeader(b) + 12, 0xFFFFFF00); }, "segment wraps around the address space"},
        {"no PT_LOAD",
         [](Bytes &b) {
             // Type 0 is PT_NULL. The table keeps its place and length, so its own checks still
             // pass and only the lack of a loadable segment is left to report.
             for (size_t i = 0; i < Get16(b, kPhnum); i++) Put32(b, ProgramHeader(b, i), 0);
         },
         "no loadable segments"},
        {"no program headers", [](Bytes &b) { Put16(b, kPhnum, 0); }, "no loadable segments"},
        {"section header table past the end", [](Bytes &b) { Put32(b, kShoff, b.size() - 8); },
         "truncated section header table"},
        {"section headers cut", [](Bytes &b) { b.pop_back(); }, "truncated section header table"},
        {"e_shnum huge", [](Bytes &b) { Put16(b, kShnum, 0xFFFF); }, "truncated section header table"},
        {"short section header entries", [](Bytes &b) { Put16(b, 46, 8); }, "bad section header entry size"},
        {"symbol table past the end", [](Bytes &b) { Put32(b, SymtabHeader(b) + 20, 0xFFFFFFF0); },
         "truncated symbol table"},
        {"symbol entries too short", [](Bytes &b) { Put32(b, SymtabHeader(b) + 36, 8); }, "bad symbol entry size"},
        {"string table link out of range", [](Bytes &b) { Put32(b, SymtabHeader(b) + 24, 0xFFFF); },
         "bad string table link"},
        {"string table link to the symbol table",
         [](Bytes &b) {
             const size_t header = SymtabHeader(b);
             // Turns the header's offset back into a section index: 200 bytes into the table is
             // section 5. The link is in range but names a section of the wrong type.
             Put32(b, header + 24, (header - Get32(b, kShoff)) / kShdrSize);
         },
         "bad string table link"},
        {"string table past the end",
         [](Bytes &b) {
             // The link at +24 is a section index, so it is scaled by the header size to reach the
             // string table's header.
             const size_t strtab = Get32(b, kShoff) + Get32(b, SymtabHeader(b) + 24) * kShdrSize;
             // Starting at the file's very end, a table of even one byte does not fit.
             Put32(b, strtab + 16, b.size());
         },
         "truncated string table"},
        {"symbol name outside the string table",
         [](Bytes &b) {
             // The first entry past the null symbol that names something.
             const size_t symtab = Get32(b, SymtabHeader(b) + 16);
             // Ends at the first match. Should none exist, the at() inside Get32 throws once the
             // walk leaves the file.
             for (size_t entry = symtab + 16;; entry += 16) {
                 // Picks a symbol with a name, a section (index not 0) and a type of none, object
                 // or function.
                 if (Get32(b, entry) != 0 && Get16(b, entry + 14) != 0 && (b[entry + 12] & 0xf) <= 2) {
                     Put32(b, entry, 0x7FFFFFFF);
                     return;
                 }
             }
         },
         "symbol name outside string table"},
        {"string table without its final NUL",
         [](Bytes &b) {
             const size_t strtab = Get32(b, kShoff) + Get32(b, SymtabHeader(b) + 24) * kShdrSize;
             const uint32_t offset = Get32(b, strtab + 16), size = Get32(b, strtab + 20);
             // The table's size stays the same, so its bounds check passes, but no name in it ends
             // before the table does.
             for (uint32_t i = 0; i < size; i++) b[offset + i] = 'a';
         },
         "unterminated symbol name"},
    };
    for (const Corruption &c : cases) {
        // A fresh copy for each case keeps one corruption from adding to the next.
        Bytes bytes = ImageBytes();
        c.apply(bytes);
        // Damage is applied outside the try, and only ElfError is caught: any other exception
        // fails the test instead of counting as a refusal.
        try {
            boardsim::parseElf(bytes);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const boardsim::ElfError &error) {
            EXPECT_STREQ(error.what(), c.reason) << c.what;
        }
    }
}

TEST(ReadElf, ReadsTheFileAndNamesItInErrors) {
    EXPECT_EQ(boardsim::readElf(ADCSTREAM_ELF).entry, Image().entry);

    const std::filesystem::path dir = testutil::scratchDirectory("boardsim_elf_");
    const std::string missing = (dir / "no-such-image.elf").string();
    const std::string text = (dir / "not-an-image.elf").string();
    {
        // The inner scope closes the stream, so the text is on disk before readElf opens it.
        std::ofstream out(text);
        out << "not an image\n";
    }
    struct Case {
        std::string path;
        std::string message;
    };
    // The directory's entry stops after the path and colon, leaving the reason open.
    const Case cases[] = {
        {missing, missing + ": cannot open file"},
        {text, text + ": not an elf file"},
        {dir.string(), dir.string() + ": "},
    };
    for (const Case &c : cases) {
        try {
            boardsim::readElf(c.path);
            ADD_FAILURE() << c.path << ": accepted";
        } catch (const boardsim::ElfError &error) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

}  // namespace
