// The benchmark's reader of callgrind's output, on files written by hand in
// its format (tests/bench/data), and the board's per-block and per-call
// figures drawn from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "board_cost.h"
#include "callgrind.h"

namespace {

using bench::CallgrindProfile;

const std::string kBoard = std::string(TEST_DATA_DIR) + "/board.callgrind";
const std::string kRecursion = std::string(TEST_DATA_DIR) + "/recursion.callgrind";

CallgrindProfile parseText(const std::string &text, const std::string &event = "Ir") {
    std::istringstream in(text);
    return CallgrindProfile::parse(in, event);
}

// What the parser threw, or "" when it did not.
template <typename Action>
std::string errorOf(Action action) {
    try {
        action();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "";
}

struct Expected {
    const char *name;  // as asked for
    uint64_t self;
    uint64_t inclusive;
    uint64_t calls;
};

void expectFunctions(const CallgrindProfile &profile, std::initializer_list<Expected> table) {
    for (const Expected &row : table) {
        SCOPED_TRACE(row.name);
        const bench::CallgrindFunction &function = profile.function(row.name);
        EXPECT_EQ(function.self, row.self);
        EXPECT_EQ(function.inclusive, row.inclusive);
        EXPECT_EQ(function.calls, row.calls);
    }
}

// boardsim in miniature: the engine's translated code calls the block hook
// from two places, the ROM stub is called from two functions, uartCharPut
// twice from one; names compressed, a function's lines split over fi=/fe=
// and over two fn= sections, jumps recorded, two events.
TEST(CallgrindProfile, FunctionsOfAProfileWithCallsFromSeveralPlaces) {
    const CallgrindProfile profile = CallgrindProfile::read(kBoard);
    EXPECT_EQ(profile.total(), 2510u);
    expectFunctions(profile, {
        // name                                           self  incl. calls
        {"main",                                            10, 2510,  0},
        {"uc_emu_start",                                   100, 2500,  1},
        // Its id (3) named before a file took id 3 as well.
        {"0x0000000004b8e000",                            1000, 1540,  1},
        {"0x0000000004b961b4",                             500,  860,  1},
        {"boardsim::Cpu::onBlock",                         150,  900, 25},
        {"boardsim::Board::onBlock",                       300,  750, 25},
        {"boardsim::Board::onBlockDuties",                  50,  200, 10},
        {"boardsim::Board::onRomStub",                     100,  400,  8},
        {"boardsim::Rom::call",                             80,  300,  8},
        {"boardsim::(anonymous namespace)::uartCharPut",   120,  180,  6},
        {"boardsim::Uart::push(unsigned char)",             35,   60,  6},
        {"boardsim::Uart::push(char const*, unsigned long)", 25,  25,  1},
        {"boardsim::Cpu::onBlock(uc_struct*, unsigned long, unsigned int, void*)", 150, 900, 25},
    });
}

TEST(CallgrindProfile, CostsOfTheEventAsked) {
    const struct {
        const char *event;
        uint64_t total;
        uint64_t onBlockInclusive;
    } table[] = {
        {"Ir", 2510, 900},
        {"Dr", 732, 120},  // the hook's second line gives no Dr: zero
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.event);
        const CallgrindProfile profile = CallgrindProfile::read(kBoard, row.event);
        EXPECT_EQ(profile.total(), row.total);
        EXPECT_EQ(profile.function("boardsim::Cpu::onBlock").inclusive, row.onBlockInclusive);
    }
}

TEST(CallgrindProfile, RecursionSeparatedOrNot) {
    const CallgrindProfile profile = CallgrindProfile::read(kRecursion);
    EXPECT_EQ(profile.total(), 79u);
    expectFunctions(profile, {
        {"main", 5, 79, 0},
        // The outermost activation takes the deeper levels in through its calls.
        {"walk", 10, 50, 1},
        // Asked by its whole name; its calls to itself count neither way.
        {"walk(Node const*)'2", 30, 40, 2},
        {"visit", 10, 10, 5},
        // Not separated: the inner activations' cost is on fact's own lines.
        {"fact", 24, 24, 1},
    });
}

// Lines that carry no cost of their own: a jump (and its position line), a
// jump's target naming a function id that a later fn= uses, a function whose
// only line is a call.
TEST(CallgrindProfile, JumpsAndCallsOnlyLines) {
    const CallgrindProfile profile = parseText(
        "events: Ir\n"
        "fn=(1) wrapper\n"
        "cfn=(2) f\n"
        "calls=2 10\n"
        "5 30\n"
        "fn=(2)\n"
        "10 12\n"
        "jcnd=1/2 +1\n"
        "+1\n"
        "jfn=(3) g\n"
        "jump=1 20\n"
        "*\n"
        "fn=(3)\n"
        "20 18\n"
        "totals: 30\n");
    EXPECT_EQ(profile.total(), 30u);
    expectFunctions(profile, {
        {"wrapper", 0, 30, 0},
        {"f", 12, 12, 2},
        {"g", 18, 18, 0},
    });
}

// A file of several parts (callgrind --combine-dumps=yes): their costs add
// up, the names stay, each part's totals is its own.
TEST(CallgrindProfile, PartsOfOneFile) {
    const struct {
        const char *what;
        const char *text;
        uint64_t total;
    } table[] = {
        {"totals in every part",
         "events: Ir\npart: 1\nfn=(1) f\n3 4\ntotals: 4\npart: 2\nevents: Ir\nfn=(1)\n3 5\ntotals: 5\n", 9},
        {"totals in the first part only", "events: Ir\npart: 1\nfn=(1) f\n3 4\ntotals: 4\npart: 2\nfn=(1)\n3 5\n", 9},
        {"totals in the last part only", "events: Ir\npart: 1\nfn=(1) f\n3 4\npart: 2\nfn=(1)\n3 5\ntotals: 5\n", 9},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        const CallgrindProfile profile = parseText(row.text);
        EXPECT_EQ(profile.total(), row.total);
        EXPECT_EQ(profile.function("f").self, row.total);
    }
}

TEST(CallgrindProfile, NamesThatAnswerToNoneOrToMany) {
    const CallgrindProfile profile = CallgrindProfile::read(kBoard);
    const struct {
        const char *name;
        const char *error;
    } table[] = {
        {"boardsim::Uart::push", "more than one function answers to boardsim::Uart::push"},
        {"boardsim::Board::onIrq", "no function boardsim::Board::onIrq"},
        {"boardsim::Board::on", "no function"},  // a name, not a prefix of one
        {"boardsim::Cpu::onBlock(uc_struct*)", "no function"},
        {"", "no function"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        const std::string error = errorOf([&] { profile.function(row.name); });
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
}

// GCC moves a function's rarely run code into a part of its own, named
// after it with " [clone .cold]" and reached from it: the function is the
// part asked for, its inclusive cost holding the cold part's.
TEST(CallgrindProfile, AFunctionsColdPartIsPartOfIt) {
    const CallgrindProfile profile = parseText(
        "events: Ir\n"
        "fn=(1) main\n1 2\ncfn=(2) g(int)\ncalls=4 0\n1 20\n"
        "fn=(2)\n1 12\ncfn=(3) g(int) [clone .cold]\ncalls=1 0\n1 8\n"
        "fn=(3)\n1 8\n");
    expectFunctions(profile, {{"g", 12, 20, 4}, {"g(int)", 12, 20, 4}});
}

TEST(CallgrindProfile, WhatIsNotTheFormatIsAnErrorNamingItsLine) {
    const struct {
        const char *what;
        const char *text;
        const char *error;
    } table[] = {
        {"a call's cost line missing", "events: Ir\nfn=f\ncfn=g\ncalls=1 2\nfn=g\n3 4\n",
         "line 5: a calls= line must be followed by its cost line"},
        {"the file ends after calls=", "events: Ir\nfn=f\ncfn=g\ncalls=1 2\n", "ends after a calls= line"},
        {"a blank line after calls=", "events: Ir\nfn=f\ncfn=g\ncalls=1 2\n\n3 4\n", "line 5: a calls="},
        {"an id never named", "events: Ir\nfn=(1) f\n3 4\nfn=(2)\n", "line 4: function id (2) used before"},
        {"a file's id is no function's", "events: Ir\nfl=(1) a.c\nfn=(1)\n", "line 3: function id (1)"},
        {"no events line", "fn=f\n", "no \"events:\" line"},
        {"a cost line before events", "fn=f\n3 4\nevents: Ir\n", "line 2: a cost line before"},
        {"no Ir among the events", "events: Dr Dw\nfn=f\n3 4\n", "line 1: no event Ir"},
        {"the costs against totals", "events: Ir\nfn=f\n3 4\n4 5\ntotals: 10\n", "line 5: the part's cost lines add up to 9, its \"totals:\" says 10"},
        {"the second part against its totals",
         "events: Ir\npart: 1\nfn=f\n3 4\ntotals: 4\npart: 2\nfn=f\n3 5\ntotals: 4\n", "line 9: the part's cost lines add up to 5"},
        {"calls= with no cfn=", "events: Ir\nfn=f\ncalls=1 2\n3 4\n", "line 3: a calls= line with no cfn="},
        {"cfn= does not outlive its fn=", "events: Ir\nfn=f\ncfn=g\ncalls=1 2\n3 4\nfn=h\ncalls=1 2\n3 4\n",
         "line 7: a calls= line with no cfn="},
        {"calls= outside any function", "events: Ir\ncfn=g\ncalls=1 2\n3 4\n", "line 3: a calls= line outside"},
        {"no call count", "events: Ir\nfn=f\ncfn=g\ncalls=x 2\n3 4\n", "line 4: no call count"},
        {"a cost that is no number", "events: Ir\nfn=f\n3 4x\n", "line 3: not a cost line"},
        {"fewer subpositions than positions", "positions: instr line\nevents: Ir\nfn=f\n0x10\n",
         "line 4: fewer subpositions"},
        {"a line of no kind", "events: Ir\nfn=f\nhello world\n", "line 3: not a line of the format"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        const std::string error = errorOf([&] { parseText(row.text); });
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
}

TEST(CallgrindProfile, AFileThatCannotBeReadIsNamed) {
    const std::string error = errorOf([] { CallgrindProfile::read("/nonexistent/callgrind.out"); });
    EXPECT_NE(error.find("cannot read callgrind output /nonexistent/callgrind.out"), std::string::npos) << error;
}

// The board's three figures from the miniature profile: the hook's 900 less
// the ROM stub's 400 over its 25 calls; 400 over 8; 180 over 6.
TEST(BoardCallCosts, FromTheBoardsProfile) {
    const bench::BoardCallCosts costs = bench::boardCallCosts(CallgrindProfile::read(kBoard));
    const struct {
        const char *figure;
        const bench::PerCallCost &cost;
        uint64_t instructions;
        uint64_t calls;
        double perCall;
    } table[] = {
        {"block", costs.block, 500, 25, 20.0},
        {"ROM call", costs.romCall, 400, 8, 50.0},
        {"uartCharPut", costs.uartCharPut, 180, 6, 30.0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.figure);
        EXPECT_TRUE(row.cost.measured()) << row.cost.note;
        EXPECT_EQ(row.cost.instructions, row.instructions);
        EXPECT_EQ(row.cost.calls, row.calls);
        EXPECT_DOUBLE_EQ(row.cost.perCall(), row.perCall);
    }
}

// A figure that cannot be had says why, and the others stand.
TEST(BoardCallCosts, AFigureThatCannotBeHadSaysWhy) {
    const std::string hook = "boardsim::Cpu::onBlock(uc_struct*, unsigned long, unsigned int, void*)";
    const std::string stub = "boardsim::Board::onRomStub(unsigned int)";
    const std::string put = "boardsim::(anonymous namespace)::uartCharPut(boardsim::Rom&, boardsim::RomCall const&)";
    // The engine (fn 1) calls the hook 4 times for 40.
    const std::string engine = "events: Ir\nfn=(1) engine\n1 10\ncfn=(2) " + hook + "\ncalls=4 1\n1 40\n";
    const struct {
        const char *what;
        std::string text;
        const char *blockNote, *romNote, *putNote;  // "" for a figure measured
        double block;
    } table[] = {
        {"no ROM calls at all", engine + "fn=(2)\n1 40\n", "no ROM calls to take off: no function "          "boardsim::Board::onRomStub", "no function boardsim::Board::onRomStub",
         "no function boardsim::(anonymous namespace)::uartCharPut", 0},
        {"the ROM stub called from outside the hook too",
         engine + "cfn=(3) " + stub + "\ncalls=2 1\n1 60\nfn=(2)\n1 40\nfn=(3)\n1 60\n",
         "called from outside the block hook", "", "no function", 0},
        {"no block hook", "events: Ir\nfn=(1) engine\ncfn=(3) " + stub + "\ncalls=2 1\n1 60\nfn=(3)\n1 60\n",
         "no function boardsim::Cpu::onBlock", "", "no function", 0},
        {"the ROM stub never called, entered all the same",
         engine + "fn=(2)\n1 35\ncfn=(4) " + put + "\ncalls=1 1\n1 5\nfn=(4)\n1 5\nfn=(3) " + stub + "\n1 8\n",
         "", "boardsim::Board::onRomStub was never called", "", 8.0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        const bench::BoardCallCosts costs = bench::boardCallCosts(parseText(row.text));
        const struct {
            const bench::PerCallCost &cost;
            const char *note;
        } figures[] = {{costs.block, row.blockNote}, {costs.romCall, row.romNote}, {costs.uartCharPut, row.putNote}};
        for (const auto &figure : figures) {
            if (*figure.note == '\0') {
                EXPECT_TRUE(figure.cost.measured()) << figure.cost.note;
            } else {
                EXPECT_FALSE(figure.cost.measured());
                EXPECT_NE(figure.cost.note.find(figure.note), std::string::npos) << figure.cost.note;
            }
        }
        if (costs.block.measured()) {
            EXPECT_DOUBLE_EQ(costs.block.perCall(), row.block);
        }
    }
}

}  // namespace
