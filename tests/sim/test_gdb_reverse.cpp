// Reverse debugging with gdb-multiarch against boardsim --gdb: the classic
// "who wrote this?" on a fixture whose global one deep store corrupts, steps
// back and forward to the same state, the start of the history, and UART0's
// output exactly once however often the run is replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "boardsim_process.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::Child;
using boardsim::gdbtest::expectShows;
using boardsim::gdbtest::section;

const std::string kImage = std::string(FIXTURE_DIR) + "/corrupt_global.elf";

fs::path scratch(const std::string &name) {
    return testutil::scratchDirectory("boardsim_gdbreverse_") / name;
}

// The lines after the section's marker, without it (to compare two dumps).
std::string body(const std::string &output, const std::string &name) {
    const std::string text = section(output, name);
    const size_t line = text.find('\n');
    return line == std::string::npos ? "" : text.substr(line + 1);
}

std::string runGdb(const BoardsimUnderGdb &sim, const char *scriptText, const std::string &name,
                   const std::string &image = kImage) {
    const fs::path script = scratch(name + ".gdb");
    boardsim::gdbtest::writeGdbScript(script, scriptText, sim.port);
    Child gdb = boardsim::gdbtest::gdbBatch(script, image);
    EXPECT_EQ(gdb.wait(120000), 0) << gdb.err;
    return gdb.err;
}

constexpr const char kWhoWroteThis[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
echo @@begin\n
reverse-stepi
echo @@found\n
break FoundBadValue
continue
p/x g_checked
echo @@who\n
watch g_checked
reverse-continue
echo @@bt\n
bt
x/i $pc
p/x g_checked
frame 1
p round
echo @@finish\n
frame 0
delete
reverse-finish
reverse-next
reverse-step
echo @@history\n
monitor history
echo @@end\n
kill
)";

TEST(GdbReverse, WatchAndReverseContinueFindTheStoreThatWroteTheBadValue) {
    BoardsimUnderGdb sim(scratch("who.out"), {}, kImage);
    const std::string out = runGdb(sim, kWhoWroteThis, "who");
    expectShows(out, "begin", {R"(No more reverse-execution history\.)", R"(ResetISR)"});
    expectShows(out, "found", {R"(Breakpoint 1, FoundBadValue)", R"(\$1 = 0xbad)"});
    // The store itself, the bad value not yet written; its callers.
    expectShows(out, "who", {R"(Hardware watchpoint 2: g_checked)", R"(Old value = 2989)",
                             R"(New value = 24589)", R"(StoreBad \(\))"});
    // At the store, about to write; the calls that led there.
    expectShows(out, "bt", {R"(#0 +(0x[0-9a-f]+ in )?StoreBad \()", R"(#1 +0x[0-9a-f]+ in Scribble \()",
                            R"(#2 +0x[0-9a-f]+ in Mix \()", R"(#3 +0x[0-9a-f]+ in Work \()",
                            R"(#4 +0x[0-9a-f]+ in main \(\))", R"(<StoreBad\(\)\+\d+>:\s+str\s)",
                            R"(\$\d+ = 0x600d)", R"(\$\d+ = 15123)"});
    // reverse-finish to the call, reverse-next and reverse-step before it.
    expectShows(out, "finish", {R"(Scribble \(round=round@entry=15123\)[^\n]*\n\d+\s+StoreBad\(\);)",
                                R"(\d+\s+if \(round == kBadRound\))", R"(Mix \(round=round@entry=15123\))"});
    expectShows(out, "history", {R"(history: back to 0\.000000 s simulated \(position 0\))", R"(replaying)"});
}

constexpr const char kThereAndBack[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
break FoundBadValue
continue
delete
echo @@before\n
info registers
x/20wx &g_checked
echo @@back\n
reverse-stepi 300
echo @@back-state\n
p $pc
echo @@forth\n
stepi 300
echo @@after\n
info registers
x/20wx &g_checked
echo @@live\n
break FoundBadValue
continue
monitor history
echo @@end\n
kill
)";

// The fixture's output up to its `checks`-th check.
std::string expectedSerial(int checks) {
    std::string text = "start\r\n";
    for (int check = 1; check <= checks; ++check) {
        text += "checked\r\n";
        if (check == 16) text += "bad value\r\n";
    }
    return text;
}

TEST(GdbReverse, StepsBackAndForthGiveTheSameStateAndOutputComesOnce) {
    BoardsimUnderGdb sim(scratch("steps.out"), {}, kImage);
    const std::string out = runGdb(sim, kThereAndBack, "steps");
    ASSERT_FALSE(body(out, "before").empty()) << out;
    EXPECT_EQ(body(out, "before"), body(out, "after"));
    EXPECT_FALSE(std::regex_search(section(out, "back-state"), std::regex(R"(<FoundBadValue>)")))
        << section(out, "back-state");
    expectShows(out, "live", {R"(Breakpoint \d+, FoundBadValue)", R"(\nnow at [0-9.]+ s \(position \d+\), live)"});
    // What left UART0: every line once, the replayed ones not again (the
    // last check's line may still be in the UART when the run stops).
    const std::string serial = sim.serial();
    EXPECT_GE(serial.size(), expectedSerial(35).size());
    EXPECT_EQ(serial, expectedSerial(36).substr(0, serial.size()));
}

constexpr const char kInterruptInsideABlock[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
set {unsigned}0x20007FFC = 42
set {unsigned}0x20007FF8 = 39
break Dispatch
echo @@entry\n
continue
p ({unsigned}($sp + 24) - (unsigned)&irq_split_q) / 2
p {unsigned}($sp + 8)
echo @@before\n
info registers
echo @@back\n
reverse-stepi 30
p ((unsigned)$pc - (unsigned)&irq_split_q) / 2
p $r2
echo @@forth\n
stepi 30
echo @@after\n
info registers
echo @@end\n
kill
)";

// The irq_cases fixture's case 42 under gdb: SysTick due at the 41st
// instruction from irq_split_q, inside a block of 65 (test_exceptions has
// the cases). The handler's frame holds that instruction's address and the
// adds before it; back over the entry into the block and forward again give
// the same state.
TEST(GdbReverse, AnInterruptDueInsideABlockIsEnteredThereBackAndForth) {
    const std::string image = std::string(FIXTURE_DIR) + "/irq_cases.elf";
    BoardsimUnderGdb sim(scratch("inside.out"), {}, image);
    const std::string out = runGdb(sim, kInterruptInsideABlock, "inside", image);
    expectShows(out, "entry", {R"(Breakpoint 1, (0x[0-9a-f]+ in )?Dispatch)", R"(\$1 = 40\n)", R"(\$2 = 39\n)"});
    // 30 steps back: the vector's 3 instructions before Dispatch, the entry,
    // then 26 instructions of the block (r2 one fewer: the branch before).
    expectShows(out, "back", {R"(\$3 = 14\n)", R"(\$4 = 13\n)"});
    ASSERT_FALSE(body(out, "before").empty()) << out;
    EXPECT_EQ(body(out, "before"), body(out, "after"));
}

}  // namespace
