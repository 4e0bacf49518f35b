// Executed blocks onto source lines and functions (host/lcov.*), against
// hand-made line tables, and the line table libdw reads from a fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/lcov.h"
#include "../scratch_dir.h"

namespace boardsim {
namespace {

// One file, lines 10.. at 4 bytes each from 0x100, and line 30 split over
// two places (as a loop's condition is).
LineTable table() {
    LineTable t;
    t.files = {"/src/a.cpp"};
    t.ranges = {
        {0x100, 0x104, 0, 10}, {0x104, 0x108, 0, 11}, {0x108, 0x10c, 0, 12},
        {0x10c, 0x110, 0, 13}, {0x110, 0x114, 0, 30}, {0x200, 0x202, 0, 30},
    };
    return t;
}

// Looks the line up in the first file. A line that is not listed adds a failure as well as
// returning 0, so a case expecting 0 cannot pass merely because the line is absent.
uint64_t lineCount(const std::vector<FileCoverage> &files, unsigned line) {
    for (const auto &[number, count] : files.at(0).lines) {
        if (number == line) return count;
    }
    ADD_FAILURE() << "line " << line << " not listed";
    return 0;
}

// A block is its start address, its size in bytes and how often it ran. The expected list may name
// just some of the lines.
struct Case {
    const char *what;
    std::vector<RanBlock> blocks;
    std::vector<std::pair<unsigned, uint64_t>> expected;  // line, count
};

TEST(CoverLines, BlocksBecomeLineCounts) {
    const std::vector<Case> cases = {
        {"nothing ran: every line listed at 0", {}, {{10, 0}, {11, 0}, {12, 0}, {13, 0}, {30, 0}}},
        {"a block covers its lines and no more", {{0x104, 8, 3}}, {{10, 0}, {11, 3}, {12, 3}, {13, 0}}},
        {"a block ending where a line starts leaves it", {{0x100, 4, 1}}, {{10, 1}, {11, 0}}},
        {"overlapping blocks add up per instruction",
         {{0x100, 0x10, 2}, {0x108, 8, 5}},
         {{10, 2}, {11, 2}, {12, 7}, {13, 7}}},
        {"a line taken mid-way counts", {{0x106, 2, 4}}, {{11, 4}, {12, 0}}},
        {"a line in two places takes the larger", {{0x110, 4, 1}, {0x200, 2, 9}}, {{30, 9}}},
        {"the same block twice in the list adds", {{0x100, 4, 1}, {0x100, 4, 2}}, {{10, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<FileCoverage> files = coverLines(table(), c.blocks);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].lines.size(), 5u);  // lines 10-13 and 30, each once
        for (const auto &[line, count] : c.expected) EXPECT_EQ(lineCount(files, line), count) << "line " << line;
    }
}

TEST(CoverLines, AFunctionCountsItsEntriesAndNothingElse) {
    LineTable t = table();
    // f: out of line at 0x100 and inlined at 0x200; g starts at 0x108,
    // inside code that runs, but its entry is never reached.
    t.functions = {{"f", 0, 10, {0x100, 0x200}}, {"g", 0, 12, {0x10a}}};
    // f sums its two entries, 2 at 0x100 and 3 at 0x200. The first block ends just short of 0x10a
    // and the last starts at 0x10c, so no block holds g's entry and g stays at 0.
    const std::vector<FileCoverage> files = coverLines(t, {{0x100, 0x0a, 2}, {0x200, 2, 3}, {0x10c, 4, 1}});
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].functions.size(), 2u);
    EXPECT_EQ(files[0].functions[0].name, "f");
    EXPECT_EQ(files[0].functions[0].count, 5u);
    EXPECT_EQ(files[0].functions[1].name, "g");
    EXPECT_EQ(files[0].functions[1].count, 0u);
}

TEST(CoverLines, FilesWithoutCodeAreLeftOut) {
    LineTable t = table();
    t.files.push_back("/src/empty.h");
    const std::vector<FileCoverage> files = coverLines(t, {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "/src/a.cpp");
}

TEST(Tracefile, TotalsMatchTheRecords) {
    LineTable t = table();
    t.functions = {{"f", 0, 10, {0x100}}, {"g", 0, 12, {0x108}}};
    std::ostringstream out;
    writeTracefile(out, coverLines(t, {{0x100, 8, 1}}));
    const std::string text = out.str();
    EXPECT_NE(text.find("SF:/src/a.cpp\n"), std::string::npos);
    EXPECT_NE(text.find("FN:10,f\n"), std::string::npos);
    EXPECT_NE(text.find("FNDA:1,f\nFNDA:0,g\nFNF:2\nFNH:1\n"), std::string::npos);
    EXPECT_NE(text.find("DA:10,1\nDA:11,1\nDA:12,0\nDA:13,0\nDA:30,0\nLF:5\nLH:2\nend_of_record\n"),
              std::string::npos);
}

TEST(Tracefile, ARecordLineBreakInANameIsLeftOut) {
    LineTable t = table();
    t.files.push_back("/src/b\nSF:/etc/passwd");
    // The file needs a range of its own, or coverLines would leave it out for having no code and
    // its name would never reach the writer.
    t.ranges.push_back({0x300, 0x304, 1, 1});
    t.functions = {{"bad\nDA:1,1", 0, 10, {0x100}}};
    std::ostringstream out;
    writeTracefile(out, coverLines(t, {}));
    EXPECT_EQ(out.str().find("passwd"), std::string::npos);
    EXPECT_EQ(out.str().find("bad"), std::string::npos);
    EXPECT_NE(out.str().find("SF:/src/a.cpp\n"), std::string::npos);
}

// The fixture's source line that carries `marker`.
unsigned markedLine(const std::string &source, const std::string &marker) {
    std::ifstream in(source);
    std::string text;
    // Numbers start at 1, as in the line table. The first line containing the marker wins, so a
    // marker must not be the beginning of another one that stands earlier in the source.
    for (unsigned number = 1; std::getline(in, text); ++number) {
        if (text.find("// coverage: " + marker) != std::string::npos) return number;
    }
    ADD_FAILURE() << "no marker " << marker << " in " << source;
    return 0;
}

TEST(ReadLineTable, AFixtureImageHasItsFunctionsAndLines) {
    const LineTable t = readLineTable(FIXTURE_DIR "/coverage_paths.elf");
    const std::string source = SOURCE_DIR "/tests/fixtures/coverage_paths.cpp";
    // Ranges and functions name their file by index, so the path is turned into one first.
    unsigned file = 0;
    while (file < t.files.size() && t.files[file] != source) ++file;
    ASSERT_LT(file, t.files.size()) << "no " << source << " among the image's files";
    for (const char *marker : {"never", "high", "before", "after"}) {
        const unsigned line = markedLine(source, marker);
        bool found = false;
        for (const LineRange &range : t.ranges) found = found || (range.file == file && range.line == line);
        EXPECT_TRUE(found) << marker << " (line " << line << ") has no code";
    }
    bool never = false;
    for (const FunctionInfo &function : t.functions) {
        if (function.name != "NeverCalled") continue;
        never = true;
        EXPECT_EQ(function.file, file);
        EXPECT_EQ(function.entries.size(), 1u);
        // The marker sits on the line below the one the function is recorded at.
        EXPECT_EQ(function.line + 1, markedLine(source, "never"));
    }
    EXPECT_TRUE(never);
    // Code only: the rows and the function the linker left at address 0
    // for a function it dropped are not taken as code in the vector table.
    constexpr uint32_t kVectorTableBytes = 155 * 4;
    const unsigned dropped = markedLine(source, "dropped");
    // 155 entries of 4 bytes take 620 bytes, so the lowest address a range may begin at is 0x26c.
    for (const LineRange &range : t.ranges) {
        EXPECT_GE(range.begin, kVectorTableBytes);
        EXPECT_FALSE(range.file == file && range.line == dropped);
    }
    for (const FunctionInfo &function : t.functions) EXPECT_NE(function.name, "DroppedByTheLinker");
}

TEST(ReadLineTable, AnImageWithoutDebugInformationIsRefused) {
    const std::string stripped = testutil::scratchDirectory("boardsim_lcov_") / "stripped.elf";
    // Only the debug sections go; the code stays, so it is the absent line table that has to cause
    // the refusal.
    ASSERT_EQ(std::system((std::string(OBJCOPY) + " --strip-debug " FIXTURE_DIR "/coverage_paths.elf " + stripped).c_str()), 0);
    try {
        readLineTable(stripped);
        FAIL() << "accepted an image without debug information";
    } catch (const CoverageError &error) {
        // The message has to name the compiler option that puts the information in.
        EXPECT_NE(std::string(error.what()).find("-g"), std::string::npos) << error.what();
    }
    EXPECT_THROW(readLineTable("/nonexistent.elf"), CoverageError);
}

}  // namespace
}  // namespace boardsim
