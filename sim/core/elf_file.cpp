/*
 * Turns the bytes of an ELF executable into an ElfImage holding the entry point, loadable segments
 * and named symbols, and looks symbols up by name or address. readElf gathers a file into memory
 * for parseElf, which wraps the bytes in a bounds-checked view, then checks the header before the
 * segment and symbol readers follow its table offsets. Those readers share only that view and copy
 * out what they keep, so an image outlives its input buffer. A refused input ends in an ElfError,
 * to which readElf adds the path.
 */
#include "core/elf_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/bytes.h"

namespace boardsim {

namespace {

// Limits on what one image may make the reader allocate. A firmware image for
// this family has a handful of segments, well under a megabyte of bytes and a
// few thousand symbols; these leave generous room while bounding hostile input.
constexpr size_t kMaxLoadSegments = 64;
// A sum over segments, because several program headers may name the same file bytes and each would
// get its own copy.
constexpr uint64_t kMaxSegmentBytes = 16u << 20;  // file bytes over all segments
constexpr size_t kMaxSymbols = 1u << 20;
// Symbols may share one long name in the string table, so the copies can outgrow the file itself.
constexpr uint64_t kMaxSymbolNameBytes = 16u << 20;  // over all symbol names
constexpr uint64_t kMaxFileBytes = 256u << 20;       // what readElf will read

constexpr size_t kElfHeaderSize = 52;
constexpr size_t kIdentSize = 16;
// This and the next two sizes are minimums: the tables are walked with the entry size the file
// states.
constexpr size_t kProgramHeaderSize = 32;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 16;

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfData2Lsb = 1;
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint16_t kShnUndef = 0;
constexpr uint8_t kStbLocal = 0;
constexpr uint8_t kStbWeak = 2;
constexpr uint8_t kSttNotype = 0;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;

[[noreturn]] void fail(const char *reason) { throw ElfError(reason); }

// Little-endian field access on a buffer. Every read is bounds-checked, so a
// missed check elsewhere still cannot read past the end.
class Bytes {
public:
    // Keeps a view, not a copy, so the buffer must outlive this object.
    explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint64_t size() const { return bytes_.size(); }

    // True when [offset, offset + length) lies within the buffer. Offsets and
    // lengths come from 32-bit fields (or products of 16-bit ones), so their
    // sum cannot overflow 64 bits.
    bool contains(uint64_t offset, uint64_t length) const {
        // The first test keeps the subtraction from wrapping. In a 100-byte buffer, offset 96
        // passes with length 4 but not 5, and offset 100 passes only with length 0.
        return offset <= size() && length <= size() - offset;
    }

    uint8_t u8(uint64_t offset) const {
        check(offset, 1);
        return bytes_[offset];
    }
    uint16_t u16(uint64_t offset) const {
        check(offset, 2);
        return halfwordAt(&bytes_[offset]);
    }
    uint32_t u32(uint64_t offset) const {
        check(offset, 4);
        return wordAt(&bytes_[offset]);
    }
    std::span<const uint8_t> slice(uint64_t offset, uint64_t length) const {
        check(offset, length);
        return bytes_.subspan(offset, length);
    }

private:
    void check(uint64_t offset, uint64_t length) const {
        if (!contains(offset, length)) fail("read past the end of file");
    }

    std::span<const uint8_t> bytes_;
};

void checkHeader(const Bytes &file) {
    static constexpr uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
    if (file.size() == 0) fail("empty file");
    // Compares only the bytes present: a file cut off inside the magic is reported as truncated,
    // one that starts differently as not ELF.
    for (uint64_t i = 0; i < sizeof kMagic && i < file.size(); i++) {
        if (file.u8(i) != kMagic[i]) fail("not an elf file");
    }
    if (file.size() < kIdentSize) fail("truncated elf header");
    if (file.u8(4) != kElfClass32) fail("not a 32-bit elf file");
    if (file.u8(5) != kElfData2Lsb) fail("not a little-endian elf file");
    // Class and byte order need only the identification bytes, so a short 64-bit file is still
    // refused for its class. Past this check, every fixed header field read here or by the table
    // readers is in bounds.
    if (file.size() < kElfHeaderSize) fail("truncated elf header");
    if (file.u16(16) != kEtExec) fail("not an executable");
    if (file.u16(18) != kEmArm) fail("not an arm executable");
}

std::vector<ElfSegment> readSegments(const Bytes &file) {
    const uint64_t tableOffset = file.u32(28);
    const uint64_t entrySize = file.u16(42);
    const uint64_t count = file.u16(44);
    // Larger entries are accepted and their extra bytes skipped: with 40-byte entries, header 2
    // starts at tableOffset + 80.
    if (count != 0 && entrySize < kProgramHeaderSize) fail("bad program header entry size");
    if (!file.contains(tableOffset, count * entrySize)) fail("truncated program header table");

    std::vector<ElfSegment> segments;
    uint64_t totalBytes = 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t header = tableOffset + i * entrySize;
        if (file.u32(header) != kPtLoad) continue;
        const uint32_t offset = file.u32(header + 4);
        const uint32_t virtualAddress = file.u32(header + 8);
        const uint32_t physicalAddress = file.u32(header + 12);
        const uint32_t fileSize = file.u32(header + 16);
        const uint32_t memSize = file.u32(header + 20);
        const uint32_t flags = file.u32(header + 24);
        // Comes before the empty-segment skip, so a segment with file bytes but no memory size is
        // refused rather than ignored.
        if (fileSize > memSize) fail("segment file size exceeds memory size");
        if (memSize == 0) continue;
        // Widened to 64 bits because a 32-bit sum would wrap. Ending exactly at the top is
        // allowed: 0xFFFFF000 + 0x1000 passes, 0xFFFFF000 + 0x1001 does not.
        if (uint64_t{physicalAddress} + memSize > (uint64_t{1} << 32) ||
            uint64_t{virtualAddress} + memSize > (uint64_t{1} << 32)) {
            fail("segment wraps around the address space");
        }
        if (!file.contains(offset, fileSize)) fail("truncated segment data");
        if (segments.size() == kMaxLoadSegments) fail("too many loadable segments");
        // Added and tested before the copy below, so the bytes copied stay within the limit.
        totalBytes += fileSize;
        if (totalBytes > kMaxSegmentBytes) fail("segment data too large");

        const std::span<const uint8_t> data = file.slice(offset, fileSize);
        // Filled by position: the physical address goes first and the virtual one last. Both are
        // uint32_t, so swapping them would still compile.
        segments.push_back({physicalAddress, memSize, flags, {data.begin(), data.end()}, virtualAddress});
    }
    if (segments.empty()) fail("no loadable segments");
    return segments;
}

struct Section {
    uint32_t offset;
    uint32_t size;
    uint32_t link;
    uint32_t entrySize;
};

// ARM ELF mapping symbols mark where code or data starts ($a, $t, $d, maybe
// followed by ".something"); they name nothing.
bool isMappingSymbol(std::string_view name) {
    // "$t" and "$d.1" match; "$data" does not, as its third character is not a dot.
    return name.size() >= 2 && name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
           (name.size() == 2 || name[2] == '.');
}

std::vector<ElfSymbol> readSymbols(const Bytes &file) {
    const uint64_t tableOffset = file.u32(32);
    const uint64_t entrySize = file.u16(46);
    const uint64_t count = file.u16(48);
    // Having no section headers is not an error, so this comes before the entry size check.
    if (tableOffset == 0 || count == 0) return {};
    if (entrySize < kSectionHeaderSize) fail("bad section header entry size");
    if (!file.contains(tableOffset, count * entrySize)) fail("truncated section header table");

    auto sectionType = [&](uint64_t index) { return file.u32(tableOffset + index * entrySize + 4); };
    auto section = [&](uint64_t index) {
        const uint64_t header = tableOffset + index * entrySize;
        return Section{file.u32(header + 16), file.u32(header + 20), file.u32(header + 24),
                       file.u32(header + 36)};
    };

    // The first symbol table found is used; later ones are ignored.
    uint64_t symtabIndex = 0;
    while (symtabIndex < count && sectionType(symtabIndex) != kShtSymtab) symtabIndex++;
    if (symtabIndex == count) return {};

    const Section symtab = section(symtabIndex);
    // Also keeps the division that gives symbolCount from dividing by zero.
    if (symtab.entrySize < kSymbolSize) fail("bad symbol entry size");
    if (!file.contains(symtab.offset, symtab.size)) fail("truncated symbol table");
    // The range test must come first, since sectionType relies on an index below count to stay
    // inside the checked table.
    if (symtab.link >= count || sectionType(symtab.link) != kShtStrtab) {
        fail("bad string table link");
    }
    const Section strtab = section(symtab.link);
    if (!file.contains(strtab.offset, strtab.size)) fail("truncated string table");
    const std::span<const uint8_t> strings = file.slice(strtab.offset, strtab.size);

    // A trailing partial entry is dropped: 50 bytes of 16-byte entries give 3 symbols.
    const uint64_t symbolCount = symtab.size / symtab.entrySize;
    std::vector<ElfSymbol> globals;
    std::vector<ElfSymbol> weaks;
    std::vector<ElfSymbol> locals;
    uint64_t nameBytes = 0;
    for (uint64_t i = 0; i < symbolCount; i++) {
        const uint64_t entry = uint64_t{symtab.offset} + i * symtab.entrySize;
        const uint32_t nameOffset = file.u32(entry);
        const uint8_t info = file.u8(entry + 12);
        const uint16_t sectionIndex = file.u16(entry + 14);
        // The low four bits are the type and the high four the binding: 0x12 is a function with
        // binding 1, which lands in globals.
        const uint8_t type = info & 0xf;
        const uint8_t binding = info >> 4;
        if (nameOffset == 0 || sectionIndex == kShnUndef) continue;
        if (type != kSttFunc && type != kSttObject && type != kSttNotype) continue;

        // Leaves room of at least one byte for the search, which stops at the end of the string
        // table, not of the file.
        if (nameOffset >= strings.size()) fail("symbol name outside string table");
        const auto *start = reinterpret_cast<const char *>(strings.data()) + nameOffset;
        const size_t room = strings.size() - nameOffset;
        const auto *end = static_cast<const char *>(std::memchr(start, 0, room));
        if (end == nullptr) fail("unterminated symbol name");
        const std::string_view name(start, static_cast<size_t>(end - start));
        // Skipped before the counters, so mapping symbols use up neither limit.
        if (isMappingSymbol(name)) continue;

        nameBytes += name.size();
        if (nameBytes > kMaxSymbolNameBytes) fail("symbol names too large");
        if (globals.size() + weaks.size() + locals.size() == kMaxSymbols) fail("too many symbols");
        auto &list = binding == kStbLocal ? locals : binding == kStbWeak ? weaks : globals;
        list.push_back({std::string(name), file.u32(entry + 4), file.u32(entry + 8), type == kSttFunc});
    }
    // Both lookups settle ties in favour of the earlier symbol, so this order decides which name
    // wins.
    globals.insert(globals.end(), std::make_move_iterator(weaks.begin()),
                   std::make_move_iterator(weaks.end()));
    globals.insert(globals.end(), std::make_move_iterator(locals.begin()),
                   std::make_move_iterator(locals.end()));
    return globals;
}

}  // namespace

const ElfSymbol *ElfImage::findSymbol(std::string_view name) const {
    const auto found = std::find_if(symbols.begin(), symbols.end(),
                                    [&](const ElfSymbol &symbol) { return symbol.name == name; });
    // Points into symbols, so it is valid only while that vector is alive and unchanged.
    return found == symbols.end() ? nullptr : &*found;
}

const ElfSymbol *ElfImage::symbolAt(uint32_t address) const {
    const ElfSymbol *best = nullptr;
    uint32_t bestStart = 0;
    for (const ElfSymbol &symbol : symbols) {
        if (!symbol.isFunction) continue;
        const uint32_t start = symbol.value & ~uint32_t{1};
        // Computed in 64 bits so that a range reaching the top of the address space does not wrap
        // to a small end.
        const uint64_t end = uint64_t{start} + (symbol.size == 0 ? 1 : symbol.size);
        if (address < start || address >= end) continue;
        // The greatest start wins. With functions at 0x8000 (size 0x100) and 0x8040 (size 0x10),
        // 0x8044 gives the second and 0x8060 the first. The strict comparison keeps the earlier
        // symbol when starts are equal.
        if (best == nullptr || start > bestStart) {
            best = &symbol;
            bestStart = start;
        }
    }
    return best;
}

ElfImage parseElf(std::span<const uint8_t> bytes) {
    const Bytes file(bytes);
    checkHeader(file);
    ElfImage image;
    image.entry = file.u32(24);
    image.segments = readSegments(file);
    image.symbols = readSymbols(file);
    return image;
}

ElfImage readElf(const std::string &path) {
    try {
        std::vector<uint8_t> bytes;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ElfError(std::string("cannot open file: ") + std::strerror(errno));
        // Read in chunks rather than trusting a size from the file system, so
        // pipes and special files behave and the size cap holds.
        char chunk[64 * 1024];
        // The last read usually comes up short and sets the fail and end-of-file flags; gcount
        // still tells how many bytes arrived, so they are kept. A 100000-byte file takes reads of
        // 65536 and 34464.
        while (in) {
            in.read(chunk, sizeof chunk);
            const auto got = static_cast<size_t>(in.gcount());
            if (bytes.size() + got > kMaxFileBytes) throw ElfError("file too large");
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        // The fail flag alone proves nothing, as a normal short last read sets it too; reaching
        // end of file is what shows the data is complete.
        if (in.bad() || !in.eof()) throw ElfError("read error");
        return parseElf(bytes);
    } catch (const ElfError &error) {
        // Covers open, read and parse errors alike, giving for example "fw.elf: empty file". Other
        // exceptions, such as a failed allocation, pass through without the path.
        throw ElfError(path + ": " + error.what());
    }
}

}  // namespace boardsim
