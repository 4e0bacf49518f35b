/*
 * Builds lcov coverage from an ELF image's DWARF data and a list of executed blocks.
 * readLineTable() opens the image and has Reader gather line ranges and function entry addresses,
 * coverLines() lays the blocks' counts over them, and writeTracefile() prints the result as lcov
 * records. Ranges and functions name their source by index into the table's file list, so the
 * three belong together. An image that cannot be opened or has no usable line data ends in a
 * CoverageError.
 */
#include "host/lcov.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace boardsim {

namespace {

// The ELF file and libdw's view of it, closed together.
class DwarfFile {
public:
    explicit DwarfFile(const std::string &path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(std::string("cannot open: ") + std::strerror(errno));
        dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
        if (!dwarf_) {
            fail(std::string("no DWARF debug information (") + dwarf_errmsg(-1) +
                 "); build the image with -g");
        }
    }
    // The libdw handle goes first, since it was opened on the descriptor and may still read
    // through it.
    ~DwarfFile() {
        if (dwarf_) dwarf_end(dwarf_);
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would end the same handle and close the same descriptor twice.
    DwarfFile(const DwarfFile &) = delete;
    DwarfFile &operator=(const DwarfFile &) = delete;

    Dwarf *get() const { return dwarf_; }
    [[noreturn]] void fail(const std::string &why) const { throw CoverageError(path_ + ": " + why); }

private:
    std::string path_;
    int fd_ = -1;
    Dwarf *dwarf_ = nullptr;
};

// Half-open: begin is inside, end is not.
struct Span {
    uint64_t begin;
    uint64_t end;
};

// The allocated executable sections: where the image's code is.
std::vector<Span> codeSections(const DwarfFile &file) {
    Elf *elf = dwarf_getelf(file.get());
    std::vector<Span> out;
    for (Elf_Scn *section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header)) continue;
        // Data, empty sections and those without file contents are left out. Line rows and
        // functions whose address falls outside these spans are dropped later.
        if (header.sh_type == SHT_PROGBITS && (header.sh_flags & SHF_ALLOC) &&
            (header.sh_flags & SHF_EXECINSTR) && header.sh_size) {
            out.push_back({header.sh_addr, header.sh_addr + header.sh_size});
        }
    }
    return out;
}

bool inCode(const std::vector<Span> &code, uint64_t address) {
    return std::any_of(code.begin(), code.end(),
                       [address](const Span &s) { return address >= s.begin && address < s.end; });
}

// Follows a DIE's links to its abstract origin or specification, so an inlined copy finds the name
// held by the function it came from. Null when the attribute is absent.
const char *stringAttribute(Dwarf_Die *die, unsigned name) {
    Dwarf_Attribute attribute;
    return dwarf_formstring(dwarf_attr_integrate(die, name, &attribute));
}

class Reader {
public:
    Reader(const DwarfFile &file, LineTable &table) : file_(file), table_(table), code_(codeSections(file)) {}

    // Runs once per Reader: the last step moves the collected functions out into the table.
    void read() {
        Dwarf_Off offset = 0;
        Dwarf_Off next = 0;
        size_t headerSize = 0;
        // A nonzero result is the end of the units or an error; either ends the loop.
        while (dwarf_nextcu(file_.get(), offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die unit;
            // A unit's top DIE comes directly after its header.
            if (dwarf_offdie(file_.get(), offset + headerSize, &unit)) readUnit(unit);
            offset = next;
        }
        // A row that covers no bytes (one of several at an address) stands
        // for the instruction at its address, but only for a line that has
        // no bytes of its own anywhere: a statement's bytes say when it ran.
        std::set<std::pair<unsigned, unsigned>> withBytes;
        // Taken before rows are added below, so several empty rows of one line all get in, each at
        // its own address.
        for (const LineRange &range : table_.ranges) withBytes.emplace(range.file, range.line);
        for (const LineRange &row : empty_) {
            // Two bytes is the shortest Thumb instruction: an empty row at 0x100 becomes [0x100,
            // 0x102).
            if (!withBytes.count({row.file, row.line})) table_.ranges.push_back({row.begin, row.begin + 2, row.file, row.line});
        }
        if (table_.ranges.empty()) file_.fail("no line table for the image's code; build it with -g");
        for (auto &[key, info] : functions_) table_.functions.push_back(std::move(info));
    }

private:
    // Gives each source path one index, equal to its position in table_.files. Relative names are
    // joined to the unit's compilation directory and normalised as text, so "../src/a.c" under
    // "/w/build" and "/w/src/a.c" share an entry. The disk is not consulted.
    unsigned fileIndex(const char *name) {
        std::filesystem::path path(name);
        if (path.is_relative() && !compDir_.empty()) path = std::filesystem::path(compDir_) / path;
        const std::string text = path.lexically_normal().string();
        const auto [found, added] = fileIndex_.try_emplace(text, static_cast<unsigned>(table_.files.size()));
        if (added) table_.files.push_back(text);
        return found->second;
    }

    void readUnit(Dwarf_Die &unit) {
        const char *dir = stringAttribute(&unit, DW_AT_comp_dir);
        // Set before the lines and functions are read, as fileIndex() resolves against it; cleared
        // when absent so the previous unit's directory does not carry over.
        compDir_ = dir ? dir : "";
        Dwarf_Lines *lines = nullptr;
        size_t count = 0;
        if (dwarf_getsrclines(&unit, &lines, &count) == 0) readLines(lines, count);
        walk(unit);
    }

    void readLines(Dwarf_Lines *lines, size_t count) {
        // Each row holds up to the next row's address; the last row of a
        // sequence only marks where it ends.
        for (size_t i = 0; i + 1 < count; ++i) {
            Dwarf_Line *row = dwarf_onesrcline(lines, i);
            bool end = false;
            Dwarf_Addr address = 0;
            Dwarf_Addr nextAddress = 0;
            int number = 0;
            if (!row || dwarf_lineendsequence(row, &end) != 0 || end) continue;
            if (dwarf_lineaddr(row, &address) != 0 || dwarf_lineno(row, &number) != 0 || number <= 0) continue;
            if (dwarf_lineaddr(dwarf_onesrcline(lines, i + 1), &nextAddress) != 0) continue;
            const char *source = dwarf_linesrc(row, nullptr, nullptr);
            if (!source || !inCode(code_, address)) continue;
            const LineRange range{static_cast<uint32_t>(address), static_cast<uint32_t>(nextAddress),
                                  fileIndex(source), static_cast<unsigned>(number)};
            (nextAddress > address ? table_.ranges : empty_).push_back(range);
        }
    }

    // Goes depth first through every DIE with children, because inlined copies sit inside
    // functions and blocks, and functions may sit inside namespaces or classes.
    void walk(Dwarf_Die &parent) {
        Dwarf_Die child;
        if (dwarf_child(&parent, &child) != 0) return;
        do {
            const int tag = dwarf_tag(&child);
            if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) addFunction(child);
            if (dwarf_haschildren(&child)) walk(child);
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // Where the code of a function's copy starts, if it has code.
    static bool entryOf(Dwarf_Die &die, Dwarf_Addr &entry) {
        if (dwarf_entrypc(&die, &entry) == 0) return true;
        Dwarf_Addr base = 0;
        Dwarf_Addr end = 0;
        // Code split into pieces may have no single start address; the first range's start is used
        // then.
        return dwarf_ranges(&die, 0, &base, &entry, &end) > 0;
    }

    void addFunction(Dwarf_Die &die) {
        // The declaration test looks at this DIE alone, so a definition that refers back to a
        // declaration is not dropped by it.
        if (dwarf_func_inline(&die) || dwarf_hasattr(&die, DW_AT_declaration)) return;
        Dwarf_Addr entry = 0;
        if (!entryOf(die, entry) || !inCode(code_, entry)) return;
        // The linkage name tells overloads apart; C functions normally have only the plain one.
        const char *name = stringAttribute(&die, DW_AT_linkage_name);
        if (!name) name = stringAttribute(&die, DW_AT_name);
        const char *source = dwarf_decl_file(&die);
        int line = 0;
        if (!name || !source || dwarf_decl_line(&die, &line) != 0 || line <= 0) return;
        const unsigned file = fileIndex(source);
        const auto defined = static_cast<unsigned>(line);
        const FunctionKey key{name, file, defined};
        // Copies of one function, inlined or emitted in several units, share a key and add their
        // entries to one record.
        FunctionInfo &info = functions_[key];
        if (info.name.empty()) info = {name, file, defined, {}};
        info.entries.push_back(static_cast<uint32_t>(entry));
    }

    const DwarfFile &file_;
    LineTable &table_;
    std::vector<Span> code_;
    std::string compDir_;
    std::map<std::string, unsigned> fileIndex_;
    std::vector<LineRange> empty_;  // rows that cover no bytes
    using FunctionKey = std::tuple<std::string, unsigned, unsigned>;  // name, file, line
    std::map<FunctionKey, FunctionInfo> functions_;
};

// How many times each stretch of code ran: the blocks' counts added up
// where blocks overlap, in stretches of one count each, by address.
struct Stretch {
    uint64_t begin;
    uint64_t end;
    uint64_t times;
};

// Sweeps over block edges, adding a count at each start and taking it off at each end. Blocks
// [0x100, 0x108) run 3 times and [0x104, 0x10c) run twice give 3 up to 0x104, 5 up to 0x108 and 2
// up to 0x10c. The result is sorted and does not overlap, which mostIn() relies on.
std::vector<Stretch> stretches(const std::vector<RanBlock> &blocks) {
    std::vector<std::pair<uint64_t, int64_t>> edges;
    edges.reserve(2 * blocks.size());
    for (const RanBlock &block : blocks) {
        if (!block.size || !block.count) continue;
        edges.emplace_back(block.address, static_cast<int64_t>(block.count));
        // Widened before the addition, so an end past 32 bits does not wrap to a low address.
        edges.emplace_back(uint64_t{block.address} + block.size, -static_cast<int64_t>(block.count));
    }
    std::sort(edges.begin(), edges.end());
    std::vector<Stretch> out;
    int64_t level = 0;
    for (size_t i = 0; i < edges.size(); ++i) {
        level += edges[i].second;
        // Edges at one address are all summed before a stretch is written; gaps at level 0 yield
        // none.
        if (i + 1 < edges.size() && level > 0 && edges[i + 1].first > edges[i].first) {
            out.push_back({edges[i].first, edges[i + 1].first, static_cast<uint64_t>(level)});
        }
    }
    return out;
}

// The most times any byte of [begin, end) ran.
uint64_t mostIn(const std::vector<Stretch> &runs, uint64_t begin, uint64_t end) {
    const auto after = std::upper_bound(runs.begin(), runs.end(), begin,
                                        [](uint64_t address, const Stretch &s) { return address < s.begin; });
    size_t i = static_cast<size_t>(after - runs.begin());
    // The stretch before may start earlier yet still reach past begin. In the example above,
    // [0x106, 0x10a) starts at the stretch from 0x104 and yields 5.
    if (i > 0 && runs[i - 1].end > begin) --i;
    uint64_t most = 0;
    for (; i < runs.size() && runs[i].begin < end; ++i) most = std::max(most, runs[i].times);
    return most;
}

}  // namespace

LineTable readLineTable(const std::string &path) {
    // libelf requires this call before other use.
    elf_version(EV_CURRENT);
    const DwarfFile file(path);
    LineTable table;
    Reader(file, table).read();
    return table;
}

std::vector<FileCoverage> coverLines(const LineTable &table, const std::vector<RanBlock> &blocks) {
    const std::vector<Stretch> runs = stretches(blocks);
    std::vector<std::map<unsigned, uint64_t>> lines(table.files.size());
    for (const LineRange &range : table.ranges) {
        // Creates the entry at 0, so a line that never ran is still listed.
        uint64_t &count = lines.at(range.file)[range.line];
        // The maximum, not the sum: one pass through a line split into several ranges would
        // otherwise count several times. Ranges run 3 and 5 times give 5.
        count = std::max(count, mostIn(runs, range.begin, range.end));
    }
    std::vector<FileCoverage> out(table.files.size());
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].path = table.files[i];
        out[i].lines.assign(lines[i].begin(), lines[i].end());
    }
    for (const FunctionInfo &function : table.functions) {
        uint64_t count = 0;
        // Copies are separate code, so their counts add up: entries run 2 and 4 times give 6. Only
        // the entry byte is asked for, so loops further in do not inflate the calls.
        for (const uint32_t entry : function.entries) count += mostIn(runs, entry, uint64_t{entry} + 1);
        out.at(function.file).functions.push_back({function.name, function.line, count});
    }
    for (FileCoverage &file : out) {
        std::sort(file.functions.begin(), file.functions.end(),
                  [](const FunctionCoverage &a, const FunctionCoverage &b) {
                      return std::tie(a.line, a.name) < std::tie(b.line, b.name);
                  });
    }
    // Dropping and sorting files comes last, since until here positions in out match the table's
    // file indices.
    std::erase_if(out, [](const FileCoverage &file) { return file.lines.empty() && file.functions.empty(); });
    std::sort(out.begin(), out.end(), [](const FileCoverage &a, const FileCoverage &b) { return a.path < b.path; });
    return out;
}

void writeTracefile(std::ostream &out, const std::vector<FileCoverage> &files) {
    for (const FileCoverage &file : files) {
        // The format is a line per record: a path or name that would break
        // one is left out rather than written.
        if (file.path.find_first_of("\r\n") != std::string::npos) continue;
        out << "TN:\nSF:" << file.path << '\n';
        size_t hit = 0;
        size_t listed = 0;
        for (const FunctionCoverage &function : file.functions) {
            if (function.name.find_first_of("\r\n") != std::string::npos) continue;
            out << "FN:" << function.line << ',' << function.name << '\n';
        }
        for (const FunctionCoverage &function : file.functions) {
            // Skips the same names as the FN loop, so each FNDA has its FN and the totals count
            // only what was written.
            if (function.name.find_first_of("\r\n") != std::string::npos) continue;
            out << "FNDA:" << function.count << ',' << function.name << '\n';
            ++listed;
            if (function.count) ++hit;
        }
        out << "FNF:" << listed << "\nFNH:" << hit << '\n';
        size_t linesHit = 0;
        for (const auto &[line, count] : file.lines) {
            out << "DA:" << line << ',' << count << '\n';
            if (count) ++linesHit;
        }
        out << "LF:" << file.lines.size() << "\nLH:" << linesHit << "\nend_of_record\n";
    }
}

}  // namespace boardsim
