// Exceptions on the board, from the irq_cases fixture: entry and return,
// priorities and escalation, SysTick and sleep. Each case leaves a log of
// words its handlers and its thread wrote.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/elf_file.h"

namespace boardsim {
namespace {

constexpr uint32_t kCaseWord = 0x20007FFC;
constexpr uint32_t kArgWord = 0x20007FF8;
constexpr uint32_t kLogWord = 0x20007E00;
constexpr uint32_t kThread = 0xD0E;   // the thread went on after the exception
constexpr uint32_t kHandler = 0x11E;  // the handler went on after what it did
constexpr uint32_t F1 = kExcReturnHandler;
constexpr uint32_t F9 = kExcReturnThreadMsp;
constexpr uint32_t FD = kExcReturnThreadPsp;
constexpr uint32_t E9 = kExcReturnThreadMspFp;
constexpr uint32_t ED = kExcReturnThreadPspFp;
constexpr uint32_t kForced = fsr::kForced;

const ElfImage &irqCases() {
    static const ElfImage image = readElf(std::string(FIXTURE_DIR) + "/irq_cases.elf");
    return image;
}

struct CaseRun {
    std::unique_ptr<Board> board;
    RunResult result;
    std::vector<uint32_t> log;
};

CaseRun runCase(uint32_t number, Picos duration = kPicosPerSecond / 10, bool liveInput = false,
                uint32_t arg = 0) {
    BoardOptions options;
    options.liveInput = liveInput;
    options.duration = duration;
    options.hangTimeout = kPicosPerSecond / 10;
    options.warn = [](const std::string &) {};
    CaseRun run;
    run.board = std::make_unique<Board>(options);
    run.board->load(irqCases());
    run.board->cpu().writeWord(kCaseWord, number);
    run.board->cpu().writeWord(kArgWord, arg);
    run.result = run.board->run();
    uint32_t count = 0;
    run.board->cpu().readWord(kLogWord, count);
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        uint32_t word = 0;
        run.board->cpu().readWord(kLogWord + 4 + 4 * i, word);
        run.log.push_back(word);
    }
    return run;
}

std::string hexList(const std::vector<uint32_t> &words) {
    std::string text;
    for (const uint32_t word : words) text += hex32(word) + " ";
    return text;
}

struct Case {
    uint32_t number;
    const char *what;
    std::vector<uint32_t> log;
    StopReason reason = StopReason::Parked;
    std::vector<std::string> diagnosis = {};  // substrings
};

void check(const Case &c, Picos duration = kPicosPerSecond / 10) {
    SCOPED_TRACE(std::to_string(c.number) + ": " + c.what);
    const CaseRun run = runCase(c.number, duration);
    EXPECT_EQ(run.result.reason, c.reason) << run.result.diagnosis;
    EXPECT_EQ(hexList(run.log), hexList(c.log));
    for (const std::string &text : c.diagnosis) {
        EXPECT_NE(run.result.diagnosis.find(text), std::string::npos)
            << "missing '" << text << "' in:\n" << run.result.diagnosis;
    }
}

TEST(ExceptionEntryAndReturn, EachCaseLeavesItsLog) {
    const Case cases[] = {
        {1, "SVCall from thread mode on MSP: VECTACTIVE 11, RETTOBASE", {11, F9, 0x80B, kThread}},
        {2, "from the process stack: SPSEL clear in the handler, set again after", {11, FD, 0, 2, 1, kThread}},
        {3, "a higher-priority PendSV preempts the SVC handler", {11, F9, 14, F1, kHandler, kThread}},
        {4, "a lower-priority PendSV is tail-chained on the same frame", {11, F9, kHandler, 14, F9, kThread}},
        {5, "FP state: reserved, stacked by the handler's first FP instruction, restored",
         {11, E9, 1, 0, 0x3F800000, 0x3F800000, kThread}},
        {6, "FP state on the process stack", {11, ED, 0, kThread}},
        {36, "FP state of a handler: the preempting one gets 0xFFFFFFE1", {11, F9, 14, 0xFFFFFFE1, kThread}},
        {7, "STKALIGN: an alignment word, xPSR bit 9, the stack pointer restored", {11, F9, 1, 0, 1, kThread}},
        {8, "STKALIGN clear: no alignment word", {11, F9, 0, 4, 1, kThread}},
        {9, "an EXC_RETURN naming no mode: UsageFault INVPC", {11, F9, 6, 0xFFFFFFF5, fsr::kInvpc},
         StopReason::Fault, {"UsageFault: invalid exception return: the return from SVCall by 0xfffffff5"}},
        {10, "a return to thread mode with SVCall still active: INVPC, escalated (PendSV is at 0)",
         {11, F9, 14, F1, 3, F9, fsr::kInvpc}, StopReason::Fault,
         {"HardFault (escalated from UsageFault): invalid exception return",
          "a return to thread mode with other exceptions still active"}},
        {11, "a frame that cannot be stacked: BusFault STKERR", {5, F1, fsr::kStkerr}, StopReason::Fault,
         {"BusFault: the exception frame of SVCall below 0x1fffff00 is outside SRAM (stacking error)"}},
        {12, "a frame that cannot be unstacked: BusFault UNSTKERR", {11, F9, 5, FD, fsr::kUnstkerr},
         StopReason::Fault, {"cannot unstack its frame: 0x1fffff00 is outside SRAM"}},
        {31, "VTOR keeps the table 1024-byte aligned", {1, kThread}},
        {33, "SYSRESETREQ resets the board: main again, VTOR 0", {0, 0x5E5E}},
    };
    for (const Case &c : cases) check(c);
}

TEST(PrioritiesAndEscalation, EachCaseLeavesItsLog) {
    const Case cases[] = {
        {13, "SVC under PRIMASK escalates to HardFault", {3, F9, kForced}, StopReason::Fault,
         {"HardFault (escalated from SVCall)"}},
        {14, "SVC under a BASEPRI that masks it escalates", {3, F9, kForced}, StopReason::Fault},
        {15, "SVC under a BASEPRI that does not mask it is taken", {11, F9, kThread}},
        {16, "a fault under FAULTMASK locks the core up", {}, StopReason::Fault,
         {"raised under FAULTMASK (execution priority -1): the core locks up at 0xfffffffe"}},
        {17, "a bus fault in the SVC handler: HardFault, FORCED, LR 0xFFFFFFF1", {11, F9, 3, F1, kForced},
         StopReason::Fault, {"HardFault (escalated from BusFault)"}},
        {39, "CCR.BFHFNMIGN: under FAULTMASK a load's bus fault is ignored, at thread priority not",
         {0x1234, 3, F9, fsr::kPreciserr | fsr::kBfarvalid}, StopReason::Fault},
        {40, "without BFHFNMIGN the same load locks the core up", {}, StopReason::Fault,
         {"load from unmapped address", "raised under FAULTMASK (execution priority -1): the core locks up"}},
        {18, "a fault in the HardFault handler locks the core up", {3, F9}, StopReason::Fault,
         {"raised in the HardFault handler (execution priority -1): the core locks up"}},
        {19, "NMI is taken under PRIMASK", {2, F9, kThread}},
        {41, "UART0's TX interrupt raised by the ROM's UARTCharPut is taken as it returns",
         {21, F9, 0xC, kThread}},
        {35, "a return clears FAULTMASK", {11, F9, 0, kThread}},
        {20, "a line of higher group priority preempts", {16, F9, 17, F1, kHandler + 0x50, kThread}},
        {21, "PRIGROUP 6 puts both in one group: tail-chained instead", {16, F9, kHandler + 0x50, 17, F9, kThread}},
        {22, "pended under PRIMASK, taken right after cpsie", {0xA, 16, F9, 0xB, kThread}},
        {23, "BASEPRI_MAX only raises", {0x80, 0x40, kThread}},
        {37, "an interrupt whose handler is the default one parks there, named", {}, StopReason::Parked,
         {"firmware parked in an endless loop at ", "in the handler of IRQ 5 (exception 21)"}},
        {24, "3 priority bits; AIRCR 0xFA05 and the key", {0xE0, 0xE0, 0xFA050000, kThread}},
    };
    for (const Case &c : cases) check(c);
}

TEST(SysTickAndSleep, EachCaseLeavesItsLog) {
    const Case cases[] = {
        {25, "SysTick on the system clock wakes wfi every 1 ms", {10, kThread}},
        {26, "SysTick on PIOSC / 4", {10, kThread}},
        {27, "wfi under PRIMASK wakes; the interrupt waits for cpsie", {0xA, 1, 15, F9, 0xB, kThread}},
        {28, "wfe with SEVONPEND wakes for a masked interrupt", {0xE, 15, F9, kThread}},
        {29, "wfe without SEVONPEND sleeps on", {}, StopReason::Duration},
        {30, "SLEEPONEXIT: the thread runs only once it is cleared", {5, kThread}},
    };
    for (const Case &c : cases) check(c);
}

// An interrupt that becomes pending by time inside a block is taken before
// the first instruction that starts at or after that moment, not at the
// block's end. The fixture's straight code from irq_split_q, in halfwords:
// 0-8 a block of 8 adds and a branch, 9-73 one of 64 adds and a branch, 74
// after them; r2 counts the adds. Its first cycle is the one the store that
// starts the source is timed at; at 16 MHz SysTick's RELOAD r is due r + 1
// cycles later, a conversion at 1 Msps 16 cycles (PC 7), 32 (5), 64 (3).
// Case 44's code from irq_split_it: 8 adds, cmp, itttt at 9, four addeq at
// 10-13, 8 adds from 14: one due inside the IT block waits for its end.
// Case 45 is 42 with line 0 pending under a BASEPRI that holds it back
// (taken once the thread lowers BASEPRI).
TEST(InterruptTiming, TakenAtTheInstructionItIsDueAt) {
    struct Due {
        uint32_t number;
        uint32_t arg;
        const char *what;
        uint32_t exception;
        uint32_t at;    // the stacked return address, halfwords from the code's start
        uint32_t adds;  // the stacked r2
        std::vector<uint32_t> after = {};  // what the thread logs then
    };
    constexpr uint32_t kAllAdds = 20;  // case 44: every add ran once
    const Due cases[] = {
        {42, 3, "SysTick due inside the first block", 15, 4, 4},
        {42, 8, "due at the second block's start", 15, 9, 8},
        {42, 9, "due after its first instruction", 15, 10, 9},
        {42, 39, "due in its middle", 15, 40, 39},
        {42, 71, "due at its last add", 15, 72, 71},
        {42, 72, "due at its last instruction", 15, 73, 72},
        {42, 73, "due at its end", 15, 74, 72},
        {43, 7, "ADC0 sequencer 3's step end after 1 us", 33, 16, 15, {1}},
        {43, 5, "after 2 us", 33, 32, 31, {1}},
        {43, 3, "after 4 us", 33, 64, 63, {1}},
        {44, 8, "due at an IT instruction", 15, 9, 8, {kAllAdds}},
        {44, 9, "due at its first conditional instruction", 15, 14, 12, {kAllAdds}},
        {44, 12, "due at its last", 15, 14, 12, {kAllAdds}},
        {44, 13, "due after the IT block", 15, 14, 12, {kAllAdds}},
        {45, 39, "due in the middle while a line BASEPRI holds back is pending", 15, 40, 39, {16}},
    };
    for (const Due &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " (" + std::to_string(c.arg) + "): " + c.what);
        const CaseRun run = runCase(c.number, kPicosPerSecond / 10, false, c.arg);
        EXPECT_EQ(run.result.reason, StopReason::Parked) << run.result.diagnosis;
        std::vector<uint32_t> log = {c.exception, c.at, c.adds};
        log.insert(log.end(), c.after.begin(), c.after.end());
        log.push_back(kThread);
        EXPECT_EQ(hexList(run.log), hexList(log));
    }
}

// A sleep nothing enabled can end is an endless wait; with UART0's line
// enabled and a client that may send on its receive side, it waits for one.
TEST(SysTickAndSleep, WaitsForeverOnlyWhenNothingCanWakeIt) {
    struct Sleep {
        uint32_t number;
        bool liveInput;
        StopReason reason;
    };
    const Sleep cases[] = {
        {34, false, StopReason::Hang},
        {34, true, StopReason::Hang},
        {38, false, StopReason::Hang},
        {38, true, StopReason::Duration},
    };
    for (const Sleep &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + (c.liveInput ? " with a client" : ""));
        const CaseRun run = runCase(c.number, kPicosPerSecond / 10, c.liveInput);
        EXPECT_EQ(run.result.reason, c.reason) << run.result.diagnosis;
        if (c.reason == StopReason::Hang) {
            EXPECT_NE(run.result.diagnosis.find("firmware waits forever: wfi at 0x"), std::string::npos)
                << run.result.diagnosis;
        }
    }
}

// Ten SysTick periods of 1 ms: the wake-ups come on the millisecond, the core
// sleeps nearly all of it, and the run costs few instructions.
TEST(SysTickAndSleep, TicksAreExactInBoardTime) {
    for (const uint32_t number : {25u, 26u}) {
        SCOPED_TRACE(number);
        const CaseRun run = runCase(number);
        ASSERT_EQ(run.result.reason, StopReason::Parked) << run.result.diagnosis;
        const Stats stats = run.board->stats();
        const Picos now = run.board->clock().now();
        EXPECT_GE(now, 10 * kPicosPerMicrosecond * 1000);
        EXPECT_LT(now, 10 * kPicosPerMicrosecond * 1000 + 200 * kPicosPerMicrosecond);  // start-up first
        EXPECT_GT(stats.asleep, 9 * kPicosPerMicrosecond * 1000);
        EXPECT_LT(stats.instructions, 5000u);
    }
}

}  // namespace
}  // namespace boardsim
