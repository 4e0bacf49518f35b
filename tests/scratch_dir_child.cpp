// A program that test_scratch_dir runs: its tests use the scratch directory
// as any test does, and check that each was given one of its own, new and
// empty. Nothing may be left in TMPDIR once it has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Asked before any test runs, as a static would.
const fs::path kAtStart = [] {
    const fs::path dir = testutil::scratchDirectory("scratch_child_start_");
    std::ofstream(dir / "start.txt") << "written before the tests\n";
    return dir;
}();

void useScratch() {
    const fs::path dir = testutil::scratchDirectory("scratch_child_");
    EXPECT_EQ(testutil::scratchDirectory("scratch_child_"), dir) << "a test's calls differ";
    EXPECT_NE(dir, kAtStart);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir)) << "an earlier test's files are in " << dir;
    std::ofstream(dir / "left.txt") << "written by a test\n";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "deeper.txt") << "and a file further down\n";
}

TEST(Scratch, First) { useScratch(); }
TEST(Scratch, Second) { useScratch(); }
TEST(Scratch, Fails) {
    useScratch();
    ADD_FAILURE() << "fails on purpose";
}

}  // namespace
