// Firmware coverage as an lcov tracefile: the blocks a run executed
// (board/coverage.h) mapped onto the source lines and functions of the
// image's DWARF debug information, which elfutils' libdw reads.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/coverage.h"

namespace boardsim {

class CoverageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The addresses of one source line: [begin, end).
struct LineRange {
    uint32_t begin = 0;
    uint32_t end = 0;
    unsigned file = 0;  // index in LineTable::files
    unsigned line = 0;
};

// A function of the source with every place its code starts: the entry of
// its out-of-line copy and of each copy inlined into a caller.
struct FunctionInfo {
    std::string name;  // the linkage (mangled) name where there is one
    unsigned file = 0;
    unsigned line = 0;  // where it is defined
    std::vector<uint32_t> entries;
};

struct LineTable {
    std::vector<std::string> files;  // absolute, normalised paths
    std::vector<LineRange> ranges;   // by address within each sequence
    std::vector<FunctionInfo> functions;
};

// The line table and functions of the ELF image at `path`, limited to code
// the image holds (executable sections; the rows the linker left at address
// 0 for discarded functions are dropped). Throws CoverageError.
LineTable readLineTable(const std::string &path);

struct FunctionCoverage {
    std::string name;
    unsigned line = 0;
    uint64_t count = 0;  // times its entry ran
};

struct FileCoverage {
    std::string path;
    std::vector<std::pair<unsigned, uint64_t>> lines;  // line, times it ran; by line
    std::vector<FunctionCoverage> functions;           // by line, then name
};

// A line's count is the most times any instruction of it ran (an
// instruction's count adds up the blocks that hold it); a line whose rows
// in the table cover no bytes stands for the instruction at its address
// (readLineTable). A function's count is how often the instructions at its
// entries ran.
std::vector<FileCoverage> coverLines(const LineTable &table, const std::vector<RanBlock> &blocks);

// One record per file: TN, SF, FN/FNDA/FNF/FNH, DA/LF/LH, end_of_record.
void writeTracefile(std::ostream &out, const std::vector<FileCoverage> &files);

}  // namespace boardsim
