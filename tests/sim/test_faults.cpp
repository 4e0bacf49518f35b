// Images that go wrong, and what the simulator says about them.
#include <gtest/gtest.h>

#include "board_run.h"

namespace boardsim {
namespace {

using simtest::runImage;
using simtest::SimRun;

// Runs prebuilt firmware images on a simulated board and checks how each run ends: the stop
// reason, the diagnosis text and the state the core is left in. A test reads its image here, then
// runs it either through runImage, which also hands back serial output and warnings, or through
// runCase, which keeps the board so that registers, stack words and fault status can be read after
// the stop. For core_cases, the case number goes in through one SRAM word and results come back
// through others, so the number has to be in place before the run starts. The last test needs no
// image and drives the system control block model directly.
ElfImage fixture(const std::string &name) {
    return readElf(std::string(FIXTURE_DIR) + "/" + name + ".elf");
}

// A run with its board kept, to read registers and memory afterwards as a
// debugger would; for core_cases, `number` picks the case (other images
// leave the word alone).
constexpr uint32_t kCaseWord = 0x20007FFC;
// Both words are read only after the run. kResultWord holds what a case computed. kStackWord is
// the stack pointer level that the frame test subtracts the final SP from, so the image must store
// it before the exception is taken.
constexpr uint32_t kResultWord = 0x20007FF8;
constexpr uint32_t kStackWord = 0x20007FF4;

// Owns the board, so the core's state outlives the run and can be inspected for as long as this
// object is alive. The unique_ptr makes it movable but not copyable.
struct CaseRun {
    std::unique_ptr<Board> board;
    RunResult result;
    // A failed read is a non-fatal test failure: the method still returns, with value starting out
    // at 0, so look for the readWord failure first when a later comparison reports an odd number.
    uint32_t word(uint32_t address) const {
        uint32_t value = 0;
        EXPECT_TRUE(board->cpu().readWord(address, value));
        return value;
    }
    // Masks the exception number out of XPSR. The tests compare it with 3 for HardFault, 6 for
    // UsageFault and 11 for SVCall; 0 is thread mode, with no exception active.
    uint32_t ipsr() const { return board->cpu().reg(Reg::XPSR) & kIpsrMask; }
};

// Builds a fresh board for each call, so sticky fault bits and memory from one case can't leak
// into the next. Times are simulated picoseconds: kPicosPerSecond / 10 is 100 ms, for both the
// default duration and the hang timeout. Warnings are dropped here; a test that checks them has to
// use runImage.
CaseRun runCase(const ElfImage &image, uint32_t number, Picos duration = kPicosPerSecond / 10) {
    BoardOptions options;
    options.duration = duration;
    options.hangTimeout = kPicosPerSecond / 10;
    options.warn = [](const std::string &) {};
    CaseRun run;
    run.board = std::make_unique<Board>(options);
    run.board->load(image);
    // Comes after load, so that the image is already in place, and before run, because the
    // firmware picks its case from this word.
    run.board->cpu().writeWord(kCaseWord, number);
    run.result = run.board->run();
    return run;
}

// Searches the whole diagnosis for each text separately, so the order of the list doesn't matter
// and an empty list passes. Failures are non-fatal: one run reports all the missing texts, each
// with the full diagnosis.
void expectDiagnosis(const RunResult &result, const std::vector<std::string> &expected) {
    for (const std::string &text : expected) {
        EXPECT_NE(result.diagnosis.find(text), std::string::npos)
            << "missing '" << text << "' in:\n" << result.diagnosis;
    }
}

// One image with the end it must reach. The texts are fragments rather than whole diagnoses, which
// leaves code addresses and offsets that move with a rebuild out of the comparison.
struct FaultCase {
    const char *fixture;
    StopReason reason;
    std::vector<std::string> expected;  // substrings of the diagnosis
    // Compared for equality with everything the run sent, not as a prefix or substring, so extra
    // output before or after the text fails the case too.
    std::string serial = "";            // what UART0 sends first
};

TEST(FaultDiagnosis, EachFixtureIsDiagnosed) {
    // In the first row the load is [r3, #0x18] and the fault address 0x4000c018, that is
    // 0x4000c000 + 0x18. CFSR 0x00008200 is BFARVALID (0x8000) with PRECISERR (0x0200). A text
    // that ends in a newline straight after the HFSR part also checks that the status line stops
    // there, with no BFAR value after it.
    const FaultCase cases[] = {
        {"fault_unclocked", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from uart0 while its clock is off",
          "faulting pc:  0x", "(main+0x", "ldr r0, [r3, #0x18]", "address:      0x4000c018",
          "status:       CFSR 0x00008200 (PRECISERR BFARVALID), HFSR 0x40000000 (FORCED), "
          "BFAR 0x4000c018",
          "handler parked at 0x", "(FaultISR)"}},
        {"fault_unmapped_load", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from unmapped address", "(main+0x", "ldr",
          "address:      0x40080000", "(FaultISR)"}},
        {"fault_unmapped_store", StopReason::Fault,
         {"store to unmapped address", "str", "address:      0x30000000", "(FaultISR)"}},
        {"fault_flash_store", StopReason::Fault,
         {"HardFault (escalated from BusFault): store to flash", "str",
          "address:      0x00001000", "(FaultISR)"}},
        {"fault_stack_overflow", StopReason::Fault,
         {"stack overflow: store below the start of SRAM", "(Dive(unsigned long)",
          "address:      0x1fff", "core locks up"}},
        {"fault_undefined", StopReason::Fault,
         {"HardFault (escalated from UsageFault): undefined instruction", "(main", "de00",
          "udf #0", "CFSR 0x00010000 (UNDEFINSTR), HFSR 0x40000000 (FORCED)\n", "(FaultISR)"}},
        {"fault_rom_unclocked", StopReason::Fault,
         {"HardFault (escalated from BusFault): UARTCharPut(0x4000c000, 0x41 'A'): load from uart0 "
          "(clock off)",
          "faulting pc:  0x", "(main", "blx r3", "address:      0x4000c018",
          "CFSR 0x00008200 (PRECISERR BFARVALID), HFSR 0x40000000 (FORCED), BFAR 0x4000c018",
          "(FaultISR)"}},
        {"fault_rom_slot", StopReason::UnsupportedRom,
         {"ROM operation not provided by the simulator: table word 0x01000044, slot 7",
          "called from 0x", "(main+0x"}},
        {"fault_svc", StopReason::Fault,
         {"SVCall", "svc #0", "CFSR 0x00000000, HFSR 0x00000000\n", "handler parked at 0x",
          "(IntDefaultHandler)"}},
        {"fault_main_returns", StopReason::Parked,
         {"main returned", "endless loop at 0x"}},
        {"fault_rom_store", StopReason::Fault,
         {"HardFault (escalated from BusFault): store to ROM (read-only)", "str",
          "address:      0x01000100", "BFAR 0x01000100"}},
        {"park_in_callee", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(WaitForever"}},
        {"hang_varying_registers", StopReason::Hang,
         {"firmware waits forever: SysCtlPeripheralReady(0xf0001802) has answered 0",
          "(its clock was never enabled)"}},
        {"fault_clock_gated_off", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from uart1 while its clock is off",
          "address:      0x4000d018"}},
        {"code_in_sram", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(main"}},
        {"clock_gate_toggle", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(main"}},
        {"fault_after_output", StopReason::Fault,
         {"undefined instruction", "(main"}, "last words\n"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        const ElfImage image = fixture(c.fixture);
        BoardOptions options;
        options.duration = kPicosPerSecond;
        // A tenth of the duration, so a firmware that waits forever is reported as Hang long
        // before the run could end with Duration.
        options.hangTimeout = kPicosPerSecond / 10;
        const SimRun run = runImage(image, options);
        EXPECT_EQ(run.result.reason, c.reason);
        // The same exit code is expected for the four stop reasons in the table: Fault,
        // UnsupportedRom, Parked and Hang.
        EXPECT_EQ(run.result.exitCode, 3);
        for (const std::string &text : c.expected) {
            EXPECT_NE(run.result.diagnosis.find(text), std::string::npos)
                << "missing '" << text << "' in:\n" << run.result.diagnosis;
        }
        EXPECT_EQ(run.serial, c.serial);
    }
}

TEST(FaultDiagnosis, ConvertingADigitalPinWarnsOncePerChannel) {
    const ElfImage image = fixture("adc_digital_pins");
    BoardOptions options;
    options.duration = kPicosPerSecond;
    options.ain = {"1V", ""};
    const SimRun run = runImage(image, options);
    // Fatal on purpose: warnings[0] below must not be read from an empty vector. The exact count
    // is also what proves that the warning isn't repeated.
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_EQ(run.warnings[0], "AIN0 converted while PE3 is not in analog mode");
    EXPECT_EQ(run.result.reason, StopReason::Parked);
}

// What the core refuses: each case's diagnosis, its fault status registers
// and the exception the core is in afterwards.
struct CoreCase {
    uint32_t number;
    const char *what;
    StopReason reason;
    std::vector<std::string> expected;  // substrings of the diagnosis
    // The three status values default to 0, which is what the wfi and wfe rows rely on: those runs
    // end as a hang in thread mode, with no fault recorded and no exception active.
    uint32_t cfsr = 0;
    uint32_t hfsr = 0;
    uint32_t ipsr = 0;
};

TEST(CoreRefusals, EachCaseIsDiagnosedWithItsStatus) {
    // HFSR bit 30, set when a fault escalates to HardFault because its own handler can't take it.
    // The UsageFault enabled row is the counterpart: HFSR stays 0 and IPSR is 6 instead of 3.
    constexpr uint32_t kForced = 0x40000000;
    // The last three values of a row are CFSR, HFSR and IPSR. The unaligned rows expect bit 24,
    // 0x01000000; address 0x20000402 leaves 2 when divided by 4, so it isn't word aligned. In the
    // EXC_RETURN row the branch value 0xfffffff9 loses its Thumb bit, which is why the fetch is
    // reported from 0xfffffff8.
    const CoreCase cases[] = {
        {1, "ldrd", StopReason::Fault,
         {"HardFault (escalated from UsageFault): unaligned access: a multi-word or exclusive "
          "access at 0x20000402, which must be word aligned",
          "ldrd r1, r2, [r0]", "CFSR 0x01000000 (UNALIGNED), HFSR 0x40000000 (FORCED)\n"},
         0x01000000, kForced, 3},
        {2, "ldm", StopReason::Fault, {"unaligned access", "ldm r0!, {r1, r2}"}, 0x01000000, kForced, 3},
        {3, "stm", StopReason::Fault, {"unaligned access", "stm r0!, {r1, r2}"}, 0x01000000, kForced, 3},
        {4, "strex", StopReason::Fault, {"unaligned access", "strex r1, r2, [r0]"}, 0x01000000, kForced, 3},
        {21, "vldr", StopReason::Fault, {"unaligned access", "vldr s0, [r0]"}, 0x01000000, kForced, 3},
        {5, "ldr with UNALIGN_TRP", StopReason::Fault,
         {"unaligned access to 0x20000402 (4 bytes) with CCR.UNALIGN_TRP set", "ldr r1, [r0]"},
         0x01000000, kForced, 3},
        {6, "udiv by zero with DIV_0_TRP", StopReason::Fault,
         {"division by zero with CCR.DIV_0_TRP set", "udiv r0, r1, r2",
          "CFSR 0x02000000 (DIVBYZERO)"},
         0x02000000, kForced, 3},
        {8, "FPU closed", StopReason::Fault,
         {"HardFault (escalated from UsageFault): floating-point instruction with the FPU "
          "disabled",
          "vmov s0, r0", "CFSR 0x00080000 (NOCP)"},
         0x00080000, kForced, 3},
        {27, "a call into erased flash", StopReason::Fault,
         {"HardFault (escalated from UsageFault): undefined instruction: erased flash at "
          "0x00030000, which the image does not program",
          "CFSR 0x00010000 (UNDEFINSTR)"},
         0x00010000, kForced, 3},
        {28, "a coprocessor the core lacks", StopReason::Fault,
         {"HardFault (escalated from UsageFault): instruction for coprocessor 15, which this core "
          "lacks",
          "mrc p15, #0, r0, c0, c0, #0", "CFSR 0x00080000 (NOCP)"},
         0x00080000, kForced, 3},
        {29, "a call into SRAM nothing has written", StopReason::Fault,
         {"HardFault (escalated from UsageFault): undefined instruction: SRAM at 0x20004000 still "
          "holds the board's paint: nothing has written it since reset",
          "CFSR 0x00010000 (UNDEFINSTR)"},
         0x00010000, kForced, 3},
        {9, "branch to an even address", StopReason::Fault,
         {"HardFault (escalated from UsageFault): invalid state: execution at 0x",
          " with the Thumb bit clear (a branch to an even address)",
          "((anonymous namespace)::Target())", "CFSR 0x00020000 (INVSTATE)"},
         0x00020000, kForced, 3},
        {10, "EXC_RETURN in thread mode", StopReason::Fault,
         {"HardFault (escalated from MemManage): branch to the EXC_RETURN value 0xfffffff9 in "
          "thread mode, where no exception is active: instruction fetch from 0xfffffff8 in the "
          "system region (execute never)",
          "CFSR 0x00000001 (IACCVIOL)"},
         0x00000001, kForced, 3},
        {11, "fetch from peripheral space", StopReason::Fault,
         {"HardFault (escalated from MemManage): instruction fetch from 0x4000c000 in the "
          "peripheral region (execute never)"},
         0x00000001, kForced, 3},
        {12, "fetch from the system region", StopReason::Fault,
         {"instruction fetch from 0xe000e000 in the system region (execute never)"},
         0x00000001, kForced, 3},
        {13, "wfi", StopReason::Hang,
         {"boardsim: firmware waits forever: wfi at 0x", "(main+0x",
          "with no interrupt source that could ever become pending"}},
        {14, "wfe", StopReason::Hang,
         {"boardsim: firmware waits forever: wfe at 0x", "(main+0x",
          "with no event or interrupt that could ever wake it"}},
        {20, "UsageFault enabled", StopReason::Fault,
         {"boardsim: UsageFault: undefined instruction", "CFSR 0x00010000 (UNDEFINSTR), HFSR "
          "0x00000000\n", "(IntDefaultHandler)"},
         0x00010000, 0, 6},
    };
    const ElfImage image = fixture("core_cases");
    for (const CoreCase &c : cases) {
        SCOPED_TRACE(c.what);
        const CaseRun run = runCase(image, c.number);
        EXPECT_EQ(run.result.reason, c.reason);
        EXPECT_EQ(run.result.exitCode, 3);
        expectDiagnosis(run.result, c.expected);
        // Read from the model as well as from the text, so a diagnosis that prints the right
        // status while the registers hold something else still fails.
        const FaultStatus status = run.board->scb().status();
        EXPECT_EQ(status.cfsr, c.cfsr);
        EXPECT_EQ(status.hfsr, c.hfsr);
        EXPECT_EQ(run.ipsr(), c.ipsr);
    }
}

// Cases that run on and park in main, with the word they stored.
TEST(CoreRefusals, WhatTheChipAllowsRunsOn) {
    struct Case {
        uint32_t number;
        const char *what;
        uint32_t result;
    };
    // The last value is the word the case must leave at kResultWord. Parking alone would not show
    // that the case computed the right thing, so both are checked.
    const Case cases[] = {
        {7, "udiv by zero without the trap gives 0", 1},
        {15, "wfe after sev", 1},
        {16, "yield", 1},
        {17, "unaligned ldr without the trap", 1},
        {19, "CCR's reset value", 0x00000200},
        {22, "a count before a gate-off store, in the same block", 1},
        {24, "code in SRAM rewritten between calls (also run under the sanitizers)", 2016},
        {26, "a ROM operation's store over code in SRAM that has run", 709},
    };
    const ElfImage image = fixture("core_cases");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CaseRun run = runCase(image, c.number);
        EXPECT_EQ(run.result.reason, StopReason::Parked) << run.result.diagnosis;
        expectDiagnosis(run.result, {"firmware parked in an endless loop at 0x", "(main+0x"});
        EXPECT_EQ(run.word(kResultWord), c.result);
        EXPECT_EQ(run.board->scb().status().cfsr, 0u);
    }
}

// A store into the block that is running: which instruction the next fetch
// sees is not defined without a barrier, but the run goes on and, under the
// sanitizers, leaks nothing.
TEST(CoreRefusals, CodeRewritingItsOwnBlockRunsOn) {
    const CaseRun run = runCase(fixture("core_cases"), 25);
    EXPECT_EQ(run.result.reason, StopReason::Parked) << run.result.diagnosis;
    const uint32_t sum = run.word(kResultWord);
    // Both ends of the range pass, since either the old or the new instruction may be fetched
    // after the store. Tightening this to one value would pin behaviour that the architecture
    // leaves open.
    EXPECT_TRUE(sum >= 16 && sum <= 32) << sum;
}

TEST(CoreRefusals, GateToggledInALoopRunsUntilTheDuration) {
    // 50 ms is shorter than the 100 ms hang timeout set in runCase, so the run ends by reaching
    // its duration.
    const CaseRun run = runCase(fixture("core_cases"), 23, kPicosPerSecond / 20);
    EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
    // 50 ms at 62.5 ns is 800,000 instruction times, so the bound allows just under 8 of them for
    // each iteration.
    EXPECT_GT(run.word(kResultWord), 100000u);  // iterations in 50 ms at 16 MHz
}

// A duration that ends inside a chunk of the run, in code that makes no ROM
// call: the run stops at it to the picosecond, with no block charged past it
// (16 MHz: 62.5 ns an instruction).
TEST(CoreRefusals, ALoopStopsAtADurationInsideAChunk) {
    // The first two are whole numbers of instructions: 15,500,000,000 / 62,500 = 248,000 and
    // 3,000,062,500 / 62,500 = 48,001. The third is one picosecond more than 160,000 instructions,
    // so the clock has to stop between two instruction boundaries.
    for (const Picos duration : {Picos{15'500'000'000}, Picos{3'000'062'500}, Picos{10'000'000'001}}) {
        SCOPED_TRACE(duration);
        const CaseRun run = runCase(fixture("core_cases"), 23, duration);
        EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
        const Stats stats = run.board->stats();
        EXPECT_EQ(stats.simulated, duration);
        EXPECT_LE(stats.instructions * 62'500, duration);
        // For the third duration the two bounds admit 159,801 to 160,000 instructions. The lower
        // one catches a run that sets the time to the duration without having executed the code up
        // to it.
        EXPECT_GT(stats.instructions * 62'500, duration - 200 * 62'500);  // within a block or two
    }
}

// A bus fault's status, from the fault_unclocked image: BFAR holds the
// address while BFARVALID says so; IPSR is HardFault's number.
TEST(CoreRefusals, BusFaultSetsBfar) {
    const CaseRun run = runCase(fixture("fault_unclocked"), 0);
    const FaultStatus status = run.board->scb().status();
    EXPECT_EQ(status.cfsr, fsr::kPreciserr | fsr::kBfarvalid);
    EXPECT_EQ(status.hfsr, fsr::kForced);
    EXPECT_EQ(status.bfar, 0x4000C018u);
    EXPECT_EQ(run.ipsr(), 3u);
}

TEST(CoreRefusals, SupervisorCallRunsWithIpsr11) {
    const CaseRun run = runCase(fixture("fault_svc"), 0);
    EXPECT_EQ(run.ipsr(), 11u);
    // The active bit must still be set because the handler is parked and never returns. A
    // supervisor call is no fault, so CFSR stays 0.
    EXPECT_EQ(run.board->scb().shcsr() & (1u << 7), 1u << 7);  // SVCALLACT
    EXPECT_EQ(run.board->scb().status().cfsr, 0u);
}

// With an FP instruction run, entry makes room for 26 words (the 8 basic
// ones, s0-s15, FPSCR, a reserved word), LR is 0xFFFFFFE9 and FPCA is clear
// in the handler. Lazy preservation (FPCCR.LSPEN, set at reset) only
// reserves the FP part: LSPACT is set and FPCAR points at s0's slot, which
// still holds the paint, since the parked handler runs no FP instruction.
// With LSPEN clear the state is stacked at entry.
TEST(CoreRefusals, FloatingPointStateGetsTheExtendedFrame) {
    struct Case {
        uint32_t number;
        const char *what;
        bool lazy;
    };
    const Case cases[] = {{18, "lazy preservation (reset)", true}, {30, "LSPEN clear", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CaseRun run = runCase(fixture("core_cases"), c.number);
        ASSERT_EQ(run.result.reason, StopReason::Fault) << run.result.diagnosis;
        const Cpu &cpu = run.board->cpu();
        // Taken as the base of the exception frame, which holds only while the handler has pushed
        // nothing of its own. The offsets below count from it: return address at 24, xPSR at 28,
        // s0 at 32.
        const uint32_t sp = cpu.reg(Reg::SP);
        const uint32_t before = run.word(kStackWord);
        const uint32_t xpsr = run.word(sp + 28);
        // Bit 9 of the stacked xPSR says that entry added a 4-byte pad to align the frame to 8
        // bytes. The 26 words take 104 bytes: from 0x20007F04 that gives 0x20007E9C, which isn't a
        // multiple of 8, so the pad moves SP to 0x20007E98 and the difference is 108.
        EXPECT_EQ(before - sp, 4 * kExtendedFrameWords + ((xpsr >> 9) & 1) * 4);
        EXPECT_EQ(sp % 8, 0u);
        EXPECT_EQ(cpu.reg(Reg::LR), kExcReturnThreadMspFp);
        EXPECT_EQ(cpu.reg(Reg::CONTROL) & kControlFpca, 0u);
        const uint32_t fpccr = run.board->exceptions().model().fpccr();
        EXPECT_EQ(fpccr & fpccr::kLspact, c.lazy ? fpccr::kLspact : 0u);
        if (c.lazy) {
            EXPECT_EQ(run.board->exceptions().model().fpcar(), sp + 32);
            EXPECT_EQ(run.word(sp + 32), kSramPaint);  // s0's slot, not yet written
        } else {
            EXPECT_EQ(run.word(sp + 32), 0x3F800000u);       // s0
            // s15 lies 15 words after s0, hence the extra 60 bytes. Checking both ends shows that
            // the whole bank was stacked in order.
            EXPECT_EQ(run.word(sp + 32 + 60), 0x40490FDBu);  // s15
        }
        uint8_t udf[2] = {};
        cpu.readMemory(run.word(sp + 24), udf);  // the stacked return address
        // Instructions are little-endian halfwords, so the bytes 0x00, 0xDE make 0xDE00, the udf
        // itself: the stacked address is that of the faulting instruction, not of the one after
        // it.
        EXPECT_EQ(udf[0] | udf[1] << 8, 0xDE00);
    }
}

// Without FP state the frame is the basic 8 words and LR 0xFFFFFFF9.
TEST(CoreRefusals, IntegerStateGetsTheBasicFrame) {
    const CaseRun run = runCase(fixture("fault_undefined"), 0);
    EXPECT_EQ(run.board->cpu().reg(Reg::LR), kExcReturnThreadMsp);
}

TEST(ScbModel, StatusBitsClearByWritingOne) {
    Cpu cpu;
    // The callback stands in for the stacking side of the model and accepts whatever it is given,
    // so no board or memory is needed.
    ExceptionModel exceptions(cpu, [](uint32_t, uint32_t) { return true; });
    Scb scb(exceptions);
    EXPECT_EQ(scb.read(Scb::kCcr, 4), 0x00000200u);
    Fault fault;
    fault.cfsr = fsr::kPreciserr | fsr::kBfarvalid | fsr::kUndefinstr;
    fault.hfsr = fsr::kForced;
    fault.address = 0x4000C018;
    scb.recordFault(fault);
    EXPECT_EQ(scb.read(Scb::kBfar, 4), 0x4000C018u);
    scb.write(Scb::kCfsr, fsr::kUndefinstr | fsr::kNocp, 4);  // NOCP was not set: no effect
    EXPECT_EQ(scb.read(Scb::kCfsr, 4), fsr::kPreciserr | fsr::kBfarvalid);
    // Writing zeros must change nothing. With ordinary register semantics this store would wipe
    // both remaining bits.
    scb.write(Scb::kCfsr, 0, 4);
    EXPECT_EQ(scb.read(Scb::kCfsr, 4), fsr::kPreciserr | fsr::kBfarvalid);
    // Byte 1 of CFSR covers bits 8 to 15, so 0x02 there is 0x0200, PRECISERR. BFARVALID, 0x8000,
    // survives and reads back as 0x80 through the same byte.
    scb.write(Scb::kCfsr + 1, 0x02, 1);  // BFSR as a byte, as handlers write it
    EXPECT_EQ(scb.read(Scb::kCfsr, 4), fsr::kBfarvalid);
    EXPECT_EQ(scb.read(Scb::kCfsr + 1, 1) & 0xFF, fsr::kBfarvalid >> 8);
    scb.write(Scb::kHfsr, fsr::kForced, 4);
    EXPECT_EQ(scb.read(Scb::kHfsr, 4), 0u);
    // CPUID is read-only: the store is ignored and the identification value stays.
    scb.write(Scb::kCpuid, 0, 4);
    EXPECT_EQ(scb.read(Scb::kCpuid, 4), Scb::kCpuidM4);
    std::vector<std::string> warnings;
    scb.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    // A register outside the model reads as 0 and gives one warning that names its offset, so
    // firmware relying on it is noticed without the run being stopped.
    EXPECT_EQ(scb.read(0xD30, 4), 0u);  // DFSR is not modelled
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("scs: read of offset 0xd30"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace boardsim
