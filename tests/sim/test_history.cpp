// The board's history on its own: a snapshot restored and run on gives the
// same run as the first time, however the run is sliced; the history goes
// back and forward to exact positions, stops backwards at breakpoints and
// watchpoints, and keeps to its memory limit.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board/analog.h"
#include "board/board.h"
#include "board/history.h"
#include "core/elf_file.h"

namespace {

using boardsim::Board;
using boardsim::BoardOptions;
using boardsim::Cpu;
using boardsim::History;
using boardsim::Reg;
using boardsim::RunResult;
using boardsim::Stats;

const boardsim::ElfImage &image(const std::string &name) {
    static std::map<std::string, boardsim::ElfImage> images;
    auto found = images.find(name);
    if (found == images.end()) {
        // The product images beside ADCSTREAM_ELF, the fixtures in FIXTURE_DIR.
        const std::string product = ADCSTREAM_ELF;
        const std::string path = name.rfind("adcstream", 0) == 0
                                     ? product.substr(0, product.rfind('/') + 1) + name + ".elf"
                                     : std::string(FIXTURE_DIR) + "/" + name + ".elf";
        found = images.emplace(name, boardsim::readElf(path)).first;
    }
    return found->second;
}

// Everything a debugger could see of the board, and where it is.
struct Seen {
    uint64_t position = 0;
    uint64_t picos = 0;
    std::vector<uint32_t> registers;
    std::vector<uint64_t> doubles;
    std::vector<uint8_t> sram;
    bool operator==(const Seen &) const = default;
};

Seen seen(Board &board) {
    Seen s;
    s.position = board.position();
    s.picos = board.clock().now();
    for (int r = 0; r <= static_cast<int>(Reg::FAULTMASK); ++r) s.registers.push_back(board.cpu().reg(static_cast<Reg>(r)));
    for (unsigned d = 0; d < 16; ++d) s.doubles.push_back(board.cpu().doubleReg(d));
    s.sram.resize(boardsim::kSramSize);
    board.cpu().readMemory(boardsim::kSramBase, s.sram);
    return s;
}

// Words written to memory after the load (a fixture's case number).
using Words = std::map<uint32_t, uint32_t>;

struct Rig {
    explicit Rig(const std::string &name, BoardOptions options = {}, const Words &words = {})
        : board(std::move(options)) {
        board.setSerialSink([this](uint8_t byte) { serial += static_cast<char>(byte); });
        board.load(image(name));
        for (const auto &[address, value] : words) board.cpu().writeWord(address, value);
    }
    Board board;
    std::string serial;
};

// What a run ends with, besides the state: its statistics (all but the
// wall time), the inputs' sources as the control port reports them, and
// its end.
struct Outcome {
    Seen seen;
    Stats stats;
    std::array<std::string, 2> sources;
    std::optional<RunResult> result;
};

Outcome outcome(Board &board, std::optional<RunResult> result) {
    Outcome o{seen(board), board.stats(), {board.analogSourceNow(0).first, board.analogSourceNow(1).first},
              std::move(result)};
    o.stats.wallSeconds = 0;
    return o;
}

void expectSame(const Outcome &again, const Outcome &first) {
    EXPECT_EQ(again.seen.position, first.seen.position);
    EXPECT_EQ(again.seen.picos, first.seen.picos);
    EXPECT_EQ(again.seen.registers, first.seen.registers);
    EXPECT_TRUE(again.seen.sram == first.seen.sram);
    const Stats &a = again.stats;
    const Stats &b = first.stats;
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.romCalls, b.romCalls);
    EXPECT_EQ(a.romCallTotal, b.romCallTotal);
    EXPECT_EQ(a.uartChars, b.uartChars);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(a.txFifoWait, b.txFifoWait);
    EXPECT_EQ(a.asleep, b.asleep);
    EXPECT_EQ(a.stackHighWater, b.stackHighWater);
    EXPECT_EQ(a.uart0Received, b.uart0Received);
    EXPECT_EQ(a.terminalFramingErrors, b.terminalFramingErrors);
    EXPECT_EQ(a.terminalParityErrors, b.terminalParityErrors);
    EXPECT_EQ(a.terminalBreaks, b.terminalBreaks);
    EXPECT_EQ(again.sources, first.sources);
    ASSERT_EQ(again.result.has_value(), first.result.has_value());
    if (first.result) {
        EXPECT_EQ(again.result->reason, first.result->reason);
        EXPECT_EQ(again.result->exitCode, first.result->exitCode);
        EXPECT_EQ(again.result->diagnosis, first.result->diagnosis);
    }
}

// Up to `slices` slices of the run, ending early with its end.
std::optional<RunResult> runSlices(Board &board, int slices) {
    for (int i = 0; i < slices; ++i) {
        if (auto result = board.runSlice(false)) return result;
    }
    return std::nullopt;
}

// A run, a snapshot, more run; then, from the snapshot, the run goes
// elsewhere (another level on AIN0 and the case's own change, as after a
// debugger's change in the past) and comes back. Restored, the board runs
// on as the first time: the same state, statistics and end.
struct SnapshotCase {
    const char *name;
    const char *image;
    BoardOptions options;
    int lead;                         // slices before the snapshot (0: it is the start)
    bool ends;                        // the first run ends after the snapshot
    bool sends;                       // the first run sends on UART0
    void (*elsewhere)(Board &board);  // the case's own change (nullptr: none)
};

BoardOptions sineWithNoise() {
    BoardOptions o;
    o.ain[0] = "sine:50Hz:0.5V:3V";
    o.noiseLsb = 3;
    return o;
}

std::string caseName(const testing::TestParamInfo<SnapshotCase> &info) { return info.param.name; }
void PrintTo(const SnapshotCase &c, std::ostream *os) { *os << c.name; }

const SnapshotCase kSnapshotCases[] = {
    // The product, polling, and its interrupt-driven twin (SysTick, the
    // NVIC, the ADC's and UART's interrupts, sleep in wfi); noise on the
    // readings.
    {"adcstream", "adcstream", sineWithNoise(), 7, false, true, nullptr},
    {"adcstream_irq", "adcstream-irq", sineWithNoise(), 7, false, true, nullptr},
    // A terminal at half the rate: what it reads it decodes from the bit
    // timing, frames that straddle the snapshot included.
    {"terminal_at_another_rate", "adcstream", [] {
         BoardOptions o;
         o.terminalBaud = 57600;
         o.warn = [](const std::string &) {};
         return o;
     }(), 7, false, true, nullptr},
    // The run ends after the snapshot, on the last of the texts it waits for.
    {"ends_on_expected_text", "adcstream", [] {
         BoardOptions o;
         o.ain[1] = "2V";
         o.expect.assign(50, "AIN1: 2482");
         return o;
     }(), 7, true, true, nullptr},
    // The echo sends nothing until it hears something: --lines cannot be
    // met, and the run ends when UART0 has been quiet for the hang timeout
    // since its last character. Elsewhere it hears a few and sends them back
    // (from the start, before its UART is on, they are lost, with a warning).
    {"quiet_since_its_last_character", "uart_echo", [] {
         BoardOptions o;
         o.lines = 10;
         o.hangTimeout = 100000 * boardsim::kPicosPerMicrosecond;  // 100 ms
         o.warn = [](const std::string &) {};
         return o;
     }(), 7, true, false, [](Board &board) {
         for (char c : std::string("echo")) board.uart(0).queueReceive(static_cast<uint8_t>(c));
     }},
    // From reset to main, where the board checks what the start-up wrote:
    // here one word past the static data, a fault.
    {"startup_store_checked_at_main", "startup_bss_overrun", {}, 0, true, false, nullptr},
    // main returns, which the board follows from its entry.
    {"main_returns", "fault_main_returns", {}, 0, true, false, nullptr},
};

class RestoredSnapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(RestoredSnapshot, RunsOnAsTheFirstTime) {
    const SnapshotCase &c = GetParam();
    Rig rig(c.image, c.options);
    rig.board.begin();
    const auto start = rig.board.save(nullptr);
    ASSERT_FALSE(runSlices(rig.board, c.lead));
    const auto middle = rig.board.save(start.get());
    const std::optional<RunResult> ended = runSlices(rig.board, 9);
    ASSERT_EQ(ended.has_value(), c.ends);
    ASSERT_EQ(!rig.serial.empty(), c.sends) << rig.serial;
    const Outcome first = outcome(rig.board, ended);
    for (const auto *from : {middle.get(), start.get()}) {
        // Elsewhere, live.
        rig.board.restore(*from);
        rig.board.replaceAnalog(0, boardsim::parseAnalogSource("1.2V"), "1.2V");
        if (c.elsewhere) c.elsewhere(rig.board);
        runSlices(rig.board, 9);
        // Back, replaying up to where the first run stopped or ended.
        rig.board.setReplaying(true);
        rig.board.restore(*from);
        const std::string serial = rig.serial;
        rig.board.setPositionLimit(first.result ? std::nullopt : std::optional<uint64_t>(first.seen.position));
        std::optional<RunResult> result;
        for (int i = 0; i < 64 && !result && rig.board.position() < first.seen.position; ++i) {
            result = rig.board.runSlice(false);
        }
        rig.board.setPositionLimit(std::nullopt);
        rig.board.setReplaying(false);
        SCOPED_TRACE(from == start.get() ? "from the start" : "from the middle");
        expectSame(outcome(rig.board, result), first);
        EXPECT_EQ(rig.serial, serial);  // replaying, UART0's bytes are not sent again
    }
}

INSTANTIATE_TEST_SUITE_P(History, RestoredSnapshot, testing::ValuesIn(kSnapshotCases), caseName);

uint32_t symbol(const std::string &imageName, const char *name) {
    const boardsim::ElfSymbol *found = image(imageName).findSymbol(name);
    EXPECT_NE(found, nullptr) << name;
    return found ? found->value & ~1u : 0;
}

// The board under a history, driven as the debugger's target drives it.
struct Recorded : Rig {
    explicit Recorded(const std::string &name, BoardOptions options = {}, size_t limit = History::kDefaultLimitBytes,
                      const Words &words = {})
        : Rig(name, std::move(options), words), history(board, limit) {
        history.start();
        points.breakpoints = &breakpoints;
        points.arm = [this](bool on) {
            for (uint32_t address : breakpoints) on ? board.cpu().addBreakpoint(address) : board.cpu().removeBreakpoint(address);
            for (const auto &[address, length] : watches) {
                on ? board.cpu().addWatchpoint(address, length, Cpu::WatchKind::Write)
                   : board.cpu().removeWatchpoint(address, length, Cpu::WatchKind::Write);
            }
        };
    }
    void breakAt(uint32_t address) {
        breakpoints.insert(address);
        board.cpu().addBreakpoint(address);
    }
    void watch(uint32_t address, uint32_t length) {
        watches.emplace_back(address, length);
        board.cpu().addWatchpoint(address, length, Cpu::WatchKind::Write);
    }
    // Live until a breakpoint or watchpoint stops the run.
    void runLive(bool step = false) {
        for (int i = 0; i < 100000; ++i) {
            const uint64_t from = board.position();
            ASSERT_FALSE(board.runSlice(step));
            history.afterLive(from, step);
            if (step || board.cpu().debugStop().kind != Cpu::DebugStop::Kind::None) return;
        }
        FAIL() << "no stop";
    }
    History history;
    History::Points points;
    std::set<uint32_t> breakpoints;
    std::vector<std::pair<uint32_t, uint32_t>> watches;
};

// The state at the last breakpoint hit before the board's position, as a
// live run with the breakpoint sees it.
Seen lastLiveHit(const std::string &name, uint32_t address, uint64_t before) {
    Recorded live(name);
    live.breakAt(address);
    Seen last;
    while (true) {
        live.runLive();
        if (live.board.position() >= before) return last;
        last = seen(live.board);
    }
}

TEST(History, ReverseContinueStopsAtTheLastBreakpointHit) {
    Recorded rig("corrupt_global");
    rig.breakAt(symbol("corrupt_global", "FoundBadValue"));
    rig.runLive();
    const uint64_t found = rig.board.position();
    const uint32_t mix = symbol("corrupt_global", "Mix");
    rig.breakAt(mix);
    const Seen expected = lastLiveHit("corrupt_global", mix, found);
    ASSERT_GT(expected.position, 0u);
    const History::Stop stop = rig.history.reverse(false, rig.points);
    EXPECT_EQ(stop.kind, History::Stop::Kind::Breakpoint);
    EXPECT_EQ(seen(rig.board), expected);
    // Again: the hit before that one.
    const Seen again = lastLiveHit("corrupt_global", mix, expected.position);
    EXPECT_EQ(rig.history.reverse(false, rig.points).kind, History::Stop::Kind::Breakpoint);
    EXPECT_EQ(seen(rig.board), again);
}

TEST(History, StepsBackThenForwardGiveTheSameStates) {
    Recorded rig("corrupt_global");
    rig.breakAt(symbol("corrupt_global", "Scribble"));
    rig.runLive();
    rig.runLive();
    // A few live steps too: the replay steps where the run stepped.
    for (int i = 0; i < 3; ++i) rig.runLive(true);
    const Seen head = seen(rig.board);
    constexpr int kSteps = 40;
    std::vector<Seen> back;
    for (int i = 0; i < kSteps; ++i) {
        EXPECT_EQ(rig.history.reverse(true, rig.points).kind, History::Stop::Kind::None);
        // One instruction back (an IT block and the instructions it skips are one).
        const uint64_t before = back.empty() ? head.position : back.back().position;
        back.push_back(seen(rig.board));
        ASSERT_LT(back.back().position, before);
        ASSERT_GE(back.back().position + 5, before);
    }
    EXPECT_TRUE(rig.history.replaying());
    for (int i = kSteps - 2; i >= 0; --i) {
        rig.history.forward(true, rig.points);
        ASSERT_EQ(seen(rig.board), back[static_cast<size_t>(i)]) << "step " << i;
    }
    rig.history.forward(true, rig.points);
    EXPECT_FALSE(rig.history.replaying());
    EXPECT_EQ(seen(rig.board), head);
}

// Bytes sent to UART0 mid-run (the echo fixture spins on the receive flag,
// so each read sees the time): backwards, each stop is where the live run
// was at that hit; forward again, the same, with the bytes it received and
// none of its echo sent twice.
TEST(History, ReplayKeepsTheInputsAndSendsNothingTwice) {
    Board *board = nullptr;
    std::string pending;
    BoardOptions options;
    options.hostIo = [&](double) {
        for (char c : pending) board->uart(0).queueReceive(static_cast<uint8_t>(c));
        pending.clear();
        return true;  // the host takes output
    };
    Recorded rig("uart_echo", options);
    board = &rig.board;
    rig.breakAt(symbol("uart_echo", "WaitForCharacter"));
    rig.runLive();
    pending = "hey";
    std::vector<Seen> live;
    for (int i = 0; i < 3; ++i) {
        rig.runLive();
        live.push_back(seen(rig.board));
    }
    // A few slices more without a stop: the echo has left by then.
    rig.board.cpu().removeBreakpoint(symbol("uart_echo", "WaitForCharacter"));
    for (int i = 0; i < 20; ++i) {
        const uint64_t from = rig.board.position();
        ASSERT_FALSE(rig.board.runSlice(false));
        rig.history.afterLive(from, false);
    }
    rig.board.cpu().addBreakpoint(symbol("uart_echo", "WaitForCharacter"));
    ASSERT_EQ(rig.serial, "hey");
    for (int i = 2; i >= 0; --i) {
        ASSERT_EQ(rig.history.reverse(false, rig.points).kind, History::Stop::Kind::Breakpoint);
        EXPECT_EQ(seen(rig.board), live[static_cast<size_t>(i)]) << "hit " << i;
    }
    History::Stop stop;
    do {
        stop = rig.history.reverse(false, rig.points);
    } while (stop.kind == History::Stop::Kind::Breakpoint);
    EXPECT_EQ(stop.kind, History::Stop::Kind::Begin);
    EXPECT_EQ(rig.board.position(), 0u);
    std::vector<Seen> again;
    while (rig.history.replaying()) {
        if (rig.history.forward(false, rig.points).kind == History::Stop::Kind::Breakpoint) {
            again.push_back(seen(rig.board));
        }
    }
    // The hit before the input, then the three after it.
    ASSERT_EQ(again.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i + 1], live[i]) << "hit " << i;
    EXPECT_EQ(rig.serial, "hey");
}

// "Who wrote this?": backwards from where the bad value is found to the one
// store that wrote it, past the stores that wrote it back unchanged.
TEST(History, ReverseContinueToAWriteWatchpointLandsOnTheStore) {
    Recorded rig("corrupt_global");
    rig.breakAt(symbol("corrupt_global", "FoundBadValue"));
    rig.runLive();
    const uint32_t global = symbol("corrupt_global", "g_checked");
    const auto value = [&] {
        uint32_t word = 0;
        rig.board.cpu().readWord(global, word);
        return word;
    };
    ASSERT_EQ(value(), 0xBADu);
    rig.watch(global, 4);
    // Each stop backwards is before a store to the global (at the IT
    // instruction of Mix's conditional rewrite); the first that changes it
    // is the culprit's.
    const uint32_t culprit = symbol("corrupt_global", "StoreBad");
    const uint32_t mix = symbol("corrupt_global", "Mix");
    int stops = 0;
    while (value() == 0xBADu && stops < 100) {
        ASSERT_EQ(rig.history.reverse(false, rig.points).kind, History::Stop::Kind::Watchpoint);
        ++stops;
        const uint32_t pc = rig.board.cpu().reg(Reg::PC);
        ASSERT_TRUE((pc >= culprit && pc < culprit + 8) || (pc > mix && pc < mix + 0x30)) << std::hex << pc;
        if (value() == 0xBADu) {
            EXPECT_GT(pc, mix) << "a rewrite of the same value is Mix's";
        }
    }
    EXPECT_EQ(value(), 0x600Du);
    // The store itself, about to run.
    const uint32_t pc = rig.board.cpu().reg(Reg::PC);
    uint16_t halfword = 0;
    rig.board.cpu().readMemory(pc, std::span(reinterpret_cast<uint8_t *>(&halfword), 2));
    EXPECT_EQ(halfword & 0xF800, 0x6000) << std::hex << pc << ": " << halfword;  // str rt, [rn, #imm]
    EXPECT_GT(stops, 1);  // the rewrites in between were stops too
    // One instruction on, the store has run.
    rig.points.arm(false);
    rig.history.forward(true, rig.points);
    rig.points.arm(true);
    EXPECT_EQ(value(), 0xBADu);
}

// A history whose limit fills: older snapshots are thinned and then the
// start moves on, the memory stays near the limit, and what is left is as
// exact as before.
TEST(History, ThinsOlderSnapshotsToStayInItsLimit) {
    constexpr size_t kLimit = size_t{600} << 10;
    Recorded rig("corrupt_global", {}, kLimit);
    const uint32_t mix = symbol("corrupt_global", "Mix");
    uint64_t taken = 0;
    while (rig.board.position() < 40 * History::kSpacing) {
        const uint64_t from = rig.board.position();
        ASSERT_FALSE(rig.board.runSlice(false));
        rig.history.afterLive(from, false);
        ++taken;
    }
    EXPECT_LE(rig.history.bytes(), kLimit);
    EXPECT_LT(rig.history.snapshots(), 40u);
    EXPECT_GT(rig.history.snapshots(), 2u);
    // Back to the last call of Mix, as a live run sees it; then to the start.
    rig.breakAt(mix);
    const Seen expected = lastLiveHit("corrupt_global", mix, rig.board.position());
    ASSERT_EQ(rig.history.reverse(false, rig.points).kind, History::Stop::Kind::Breakpoint);
    EXPECT_EQ(seen(rig.board), expected);
    rig.breakpoints.clear();
    rig.board.cpu().removeBreakpoint(mix);
    EXPECT_EQ(rig.history.reverse(false, rig.points).kind, History::Stop::Kind::Begin);
    EXPECT_EQ(rig.board.position(), rig.history.begin());
    EXPECT_NE(rig.history.describe().find("snapshots"), std::string::npos);
}

// Interrupts on the way: back over UART0's handler, its entry and its
// return, and forward again to the same states.
TEST(History, StepsBackAndForthOverAnInterruptHandler) {
    BoardOptions options;
    options.ain[0] = "1.65V";
    Recorded rig("adcstream-irq", options);
    rig.breakAt(symbol("adcstream-irq", "UART0ISR"));
    rig.runLive();
    rig.runLive();
    rig.breakpoints.clear();
    rig.board.cpu().removeBreakpoint(symbol("adcstream-irq", "UART0ISR"));
    for (int i = 0; i < 60; ++i) rig.runLive(true);  // through the handler and back out
    const Seen head = seen(rig.board);
    std::vector<Seen> back;
    bool handlerSeen = false;
    for (int i = 0; i < 90; ++i) {
        const uint64_t before = back.empty() ? head.position : back.back().position;
        rig.history.reverse(true, rig.points);
        back.push_back(seen(rig.board));
        ASSERT_LT(back.back().position, before);
        handlerSeen = handlerSeen || (back.back().registers[static_cast<int>(Reg::XPSR)] & 0x1FF) != 0;
    }
    EXPECT_TRUE(handlerSeen);
    for (int i = static_cast<int>(back.size()) - 2; i >= 0; --i) {
        rig.history.forward(true, rig.points);
        ASSERT_EQ(seen(rig.board), back[static_cast<size_t>(i)]) << "step " << i;
    }
    rig.history.forward(true, rig.points);
    EXPECT_EQ(seen(rig.board), head);
}

// An interrupt due inside a block (irq_cases: case 42 SysTick, RELOAD 39,
// due 40 instructions from irq_split_q, inside a block of 65; case 43 an
// ADC step end 32 instructions on): however the live run is stopped before
// it, at a breakpoint earlier in that block or at the instruction it is due
// at, the handler is entered at the same position in the same state; back
// over the entry and forward again give the same states.
TEST(History, AnInterruptDueInsideABlockIsEnteredAtTheSamePosition) {
    constexpr uint32_t kCaseWord = 0x20007FFC;
    constexpr uint32_t kArgWord = 0x20007FF8;
    struct Due {
        uint32_t number;
        uint32_t arg;
        uint32_t at;  // the instruction it is due at, halfwords from irq_split_q
    };
    const uint32_t blocks = symbol("irq_cases", "irq_split_q");
    const uint32_t handler = symbol("irq_cases", "Dispatch");
    for (const Due &due : {Due{42, 39, 40}, Due{43, 5, 32}}) {
        SCOPED_TRACE("case " + std::to_string(due.number));
        const Words words = {{kCaseWord, due.number}, {kArgWord, due.arg}};
        const auto entered = [&](const std::vector<uint32_t> &before) {
            Recorded rig("irq_cases", {}, History::kDefaultLimitBytes, words);
            for (const uint32_t address : before) rig.breakAt(address);
            rig.breakAt(handler);
            std::vector<uint32_t> stops;
            while (stops.size() <= before.size()) {
                rig.runLive();
                stops.push_back(rig.board.cpu().reg(Reg::PC));
                if (stops.back() == handler) break;
            }
            std::vector<uint32_t> expected = before;
            expected.push_back(handler);
            EXPECT_EQ(stops, expected);
            return seen(rig.board);
        };
        const Seen plain = entered({});
        const uint32_t dueAt = blocks + 2 * due.at;
        EXPECT_EQ(entered({dueAt - 2 * 20}), plain);  // earlier in the block
        EXPECT_EQ(entered({dueAt - 2 * 20, dueAt - 2}), plain);
        EXPECT_EQ(entered({dueAt}), plain);  // where it is due

        Recorded rig("irq_cases", {}, History::kDefaultLimitBytes, words);
        rig.breakAt(handler);
        rig.runLive();
        ASSERT_EQ(seen(rig.board), plain);
        rig.breakpoints.clear();
        rig.board.cpu().removeBreakpoint(handler);
        std::vector<Seen> back;
        bool inThread = false;
        for (int i = 0; i < 30; ++i) {
            rig.history.reverse(true, rig.points);
            back.push_back(seen(rig.board));
            inThread = inThread || (back.back().registers[static_cast<int>(Reg::XPSR)] & 0x1FF) == 0;
        }
        EXPECT_TRUE(inThread);  // back before the entry
        for (int i = static_cast<int>(back.size()) - 2; i >= 0; --i) {
            rig.history.forward(true, rig.points);
            ASSERT_EQ(seen(rig.board), back[static_cast<size_t>(i)]) << "step " << i;
        }
        rig.history.forward(true, rig.points);
        EXPECT_EQ(seen(rig.board), plain);
    }
}

}  // namespace
