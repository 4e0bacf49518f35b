// The NVIC, the system control block's exception registers and SysTick on
// their own, and interrupt lines sampled from a device model into the NVIC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/exception_unit.h"
#include "chip/memory_map.h"
#include "core/cpu.h"

namespace boardsim {
namespace {

constexpr uint32_t kPicosPerMs = 1000 * kPicosPerMicrosecond;

// A core, its exception model and the system control space, with no board.
struct Scs {
    Cpu cpu;
    ExceptionModel model{cpu, [](uint32_t, uint32_t) { return true; }};
    Clock clock;
    boardsim::Scs scs{model, clock};
};

struct Step {
    bool write;
    uint32_t offset;
    uint32_t value;  // written, or expected
    unsigned size = 4;
};

struct RegisterCase {
    const char *what;
    std::vector<Step> steps;
};

constexpr bool W = true;
constexpr bool R = false;

TEST(NvicRegisters, EachCaseReadsWhatItsWritesLeft) {
    const RegisterCase cases[] = {
        {"set-enable and clear-enable read the enables",
         {{W, 0x100, 0x21}, {R, 0x100, 0x21}, {R, 0x180, 0x21}, {W, 0x180, 0x01}, {R, 0x100, 0x20}}},
        {"lines past 138 read as zero", {{W, 0x110, 0xFFFFFFFF}, {R, 0x110, 0x7FF}, {R, 0x004, 4}}},
        {"a byte written sets only its own lines",
         {{W, 0x200, 0x01}, {W, 0x201, 0x01, 1}, {R, 0x200, 0x101}, {W, 0x281, 0x01, 1}, {R, 0x200, 0x01}}},
        {"pending and enabled: VECTPENDING and ISRPENDING",
         {{W, 0x204, 0x02}, {R, 0xD04, 1u << 22 | 1u << 11}, {W, 0x104, 0x02},
          {R, 0xD04, 1u << 22 | 49u << 12 | 1u << 11}}},
        {"of two pending at one priority the lower number comes first",
         {{W, 0x100, 0x3}, {W, 0x200, 0x3}, {R, 0xD04, 1u << 22 | 16u << 12 | 1u << 11}}},
        {"priorities keep 3 bits; line 139 does not exist",
         {{W, 0x400, 0xFFFFFFFF}, {R, 0x400, 0xE0E0E0E0}, {W, 0x406, 0x40, 1}, {R, 0x404, 0x00400000},
          {W, 0x488, 0xFFFFFFFF}, {R, 0x488, 0x00E0E0E0}}},
        {"SWTRIG pends the line it names", {{W, 0xF00, 33}, {R, 0x204, 0x02}, {W, 0xF00, 200}, {R, 0x210, 0}}},
        {"ACTIVE is read-only", {{W, 0x300, 0xFFFFFFFF}, {R, 0x300, 0}}},
        {"AIRCR: 0xFA05 read, PRIGROUP only with the key",
         {{R, 0xD0C, 0xFA050000}, {W, 0xD0C, 0x05FA0300}, {R, 0xD0C, 0xFA050300}, {W, 0xD0C, 0x00000500},
          {R, 0xD0C, 0xFA050300}}},
        {"VTOR is 1024-byte aligned", {{W, 0xD08, 0x20001234}, {R, 0xD08, 0x20001000}}},
        {"ICSR pends and unpends PendSV and SysTick, pends NMI",
         {{W, 0xD04, 1u << 28}, {R, 0xD04, 1u << 28 | 14u << 12 | 1u << 11}, {W, 0xD04, 1u << 27},
          {W, 0xD04, 1u << 26}, {R, 0xD04, 1u << 26 | 15u << 12 | 1u << 11}, {W, 0xD04, 1u << 25},
          {W, 0xD04, 1u << 31}, {R, 0xD04, 1u << 31 | 2u << 12 | 1u << 11}}},
        {"SHPR1-3: 3 bits, reserved fields read as zero",
         {{W, 0xD18, 0xFFFFFFFF}, {R, 0xD18, 0x00E0E0E0}, {W, 0xD1C, 0xFFFFFFFF}, {R, 0xD1C, 0xE0000000},
          {W, 0xD20, 0xFFFFFFFF}, {R, 0xD20, 0xE0E000E0}}},
        {"SHCSR: enables and pending bits", {{W, 0xD24, 0x00078000}, {R, 0xD24, 0x00078000},
                                             {R, 0xD04, 11u << 12 | 1u << 11}}},
        {"FPCCR resets to ASPEN and LSPEN; FPCAR is 8-byte aligned",
         {{R, 0xF34, 0xC0000000}, {W, 0xF34, 0}, {R, 0xF34, 0}, {W, 0xF38, 0x20000105}, {R, 0xF38, 0x20000100}}},
        {"SCR", {{W, 0xD10, 0x16}, {R, 0xD10, 0x16}}},
        {"SysTick's registers", {{W, 0x014, 0xFFFFFFFF}, {R, 0x014, 0x00FFFFFF}, {R, 0x010, 0}}},
    };
    for (const RegisterCase &c : cases) {
        SCOPED_TRACE(c.what);
        Scs s;
        for (const Step &step : c.steps) {
            if (step.write) {
                s.scs.write(step.offset, step.value, step.size);
            } else {
                EXPECT_EQ(s.scs.read(step.offset, 4), step.value) << "offset 0x" << std::hex << step.offset;
            }
        }
    }
}

// What the registers set, as the exception model sees it.
TEST(NvicRegisters, ControlsReachTheModel) {
    Scs s;
    s.scs.write(0xD10, 0x12, 4);
    EXPECT_TRUE(s.model.controls().sleepOnExit);
    EXPECT_TRUE(s.model.controls().sevOnPend);
    s.scs.write(0xD14, 0, 4);
    EXPECT_FALSE(s.model.controls().stackAlign);
    s.scs.write(0xD14, 1, 4);
    EXPECT_TRUE(s.model.controls().nonBaseThread);
    s.scs.write(0xD24, 1u << 17, 4);
    EXPECT_TRUE(s.model.enabled(5));
    EXPECT_FALSE(s.model.enabled(6));
    s.scs.write(0xD0C, 0x05FA0500, 4);
    EXPECT_EQ(s.model.prigroup(), 5u);
    EXPECT_EQ(s.model.groupPriority(0xE0), 0xC0);  // bits 5:0 are the subpriority
    s.scs.write(0xD08, 0x20000400, 4);
    EXPECT_EQ(s.model.controls().vtor, 0x20000400u);
}

// SysTick, lazily evaluated from the clock.
struct SysTickCase {
    const char *what;
    uint32_t hz;       // the system clock
    uint32_t reload;
    uint32_t control;  // with ENABLE
    Picos firstPend;   // kNever: none
    Picos period;
};

TEST(SysTickModel, PendsExactlyOnTime) {
    constexpr uint32_t kOn = SysTick::kEnable | SysTick::kIntEn;
    const SysTickCase cases[] = {
        {"79,999 at 80 MHz: every 1 ms", 80000000, 79999, kOn | SysTick::kClkSrc, kPicosPerMs, kPicosPerMs},
        {"PIOSC / 4 whatever the system clock", 80000000, 3999, kOn, kPicosPerMs, kPicosPerMs},
        {"15,999 at 16 MHz", 16000000, 15999, kOn | SysTick::kClkSrc, kPicosPerMs, kPicosPerMs},
        {"without INTEN nothing pends", 80000000, 79999, SysTick::kEnable | SysTick::kClkSrc, kNever, 0},
        {"RELOAD 0 stops the counter", 80000000, 0, kOn | SysTick::kClkSrc, kNever, 0},
    };
    for (const SysTickCase &c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock;
        clock.setSystemHz(c.hz);
        SysTick tick(clock);
        unsigned pends = 0;
        tick.setPendListener([&pends] { ++pends; });
        tick.write(SysTick::kReload, c.reload, 4);
        tick.write(SysTick::kCurrent, 0, 4);
        tick.write(SysTick::kCtrl, c.control, 4);
        EXPECT_EQ(tick.nextPend(), c.firstPend);
        if (c.firstPend == kNever) continue;
        clock.advanceTo(c.firstPend - 1);
        tick.update();
        EXPECT_EQ(pends, 0u);
        clock.advanceTo(c.firstPend);
        tick.update();
        EXPECT_EQ(pends, 1u);
        EXPECT_EQ(tick.nextPend(), c.firstPend + c.period);
        clock.advanceTo(c.firstPend + 10 * c.period);
        tick.update();
        EXPECT_EQ(pends, 2u);  // several wraps since the last look pend it once
    }
}

TEST(SysTickModel, CountAndCurrent) {
    Clock clock;
    clock.setSystemHz(80000000);
    SysTick tick(clock);
    tick.write(SysTick::kReload, 79999, 4);
    tick.write(SysTick::kCtrl, SysTick::kEnable | SysTick::kClkSrc, 4);
    clock.advanceTo(kPicosPerMs / 2);  // 40,000 ticks: the first loaded 79,999
    EXPECT_EQ(tick.read(SysTick::kCurrent, 4), 40000u);
    EXPECT_EQ(tick.read(SysTick::kCtrl, 4) & SysTick::kCount, 0u);
    clock.advanceTo(kPicosPerMs);
    EXPECT_EQ(tick.read(SysTick::kCurrent, 4), 0u);
    EXPECT_NE(tick.read(SysTick::kCtrl, 4) & SysTick::kCount, 0u);
    EXPECT_EQ(tick.read(SysTick::kCtrl, 4) & SysTick::kCount, 0u);  // the read cleared it
    clock.advanceTo(2 * kPicosPerMs + kPicosPerMs / 4);  // past the next 0: COUNT again
    tick.update();
    tick.write(SysTick::kCurrent, 1234, 4);  // any write clears the count and COUNT
    EXPECT_EQ(tick.read(SysTick::kCurrent, 4), 0u);
    EXPECT_EQ(tick.read(SysTick::kCtrl, 4) & SysTick::kCount, 0u);
    clock.advanceTo(2 * kPicosPerMs + kPicosPerMs / 4 + 12500);  // one tick: RELOAD again
    EXPECT_EQ(tick.read(SysTick::kCurrent, 4), 79999u);
    tick.write(SysTick::kCtrl, SysTick::kClkSrc, 4);  // disabled: the count holds
    clock.advanceTo(5 * kPicosPerMs);
    EXPECT_EQ(tick.read(SysTick::kCurrent, 4), 79999u);
}

// A device whose interrupt output the test sets, and when it changes next.
class FakeSource final : public Device {
public:
    FakeSource() : Device("fake", 0x40070000, 0x1000) {}
    unsigned interruptOutputs() const override { return 1; }
    bool interruptAsserted(unsigned) override { return asserted; }
    Picos nextInterruptChange() override { return next; }
    bool outputsMasked() const override { return masked; }
    bool asserted = false;
    Picos next = kNever;
    bool masked = false;
};

struct Lines {
    Cpu cpu;
    Clock clock;
    MemoryMap memory{cpu, [](const std::string &) {}};
    SysCtl sysctl{clock};
    Peripherals peripherals{DeviceContext{clock, [](unsigned, Picos) { return 0u; }}, {}};
    ExceptionUnit unit{cpu, clock, peripherals};
    FakeSource fake;
    static constexpr uint32_t kLine = 40;
    static constexpr uint32_t kNumber = kFirstInterrupt + kLine;
    Lines() { unit.addSource(fake, {{0, kLine}}); }
};

TEST(InterruptLines, AreLevelSensitive) {
    Lines l;
    ExceptionModel &model = l.unit.model();
    EXPECT_FALSE(model.pending(Lines::kNumber));
    l.fake.asserted = true;
    l.unit.accessed(l.fake);  // sampled after an access
    EXPECT_TRUE(model.pending(Lines::kNumber));
    model.setPending(Lines::kNumber, false);  // cleared while asserted: pending again
    EXPECT_TRUE(model.pending(Lines::kNumber));
    l.fake.asserted = false;
    l.unit.accessed(l.fake);
    model.setPending(Lines::kNumber, false);
    EXPECT_FALSE(model.pending(Lines::kNumber));
    // Active with the line still asserted: pending again once it returns
    // (here the frame cannot be unstacked, but the return deactivates first).
    l.fake.asserted = true;
    l.unit.accessed(l.fake);
    l.cpu.setReg(Reg::XPSR, kXpsrThumb | Lines::kNumber);
    model.setActive(Lines::kNumber, true);
    model.setPending(Lines::kNumber, false);
    EXPECT_FALSE(model.pending(Lines::kNumber));
    model.exceptionReturn(kExcReturnThreadMsp);
    EXPECT_FALSE(model.active(Lines::kNumber));
    EXPECT_TRUE(model.pending(Lines::kNumber));
}

// A block whose outputs are all masked drives its lines low and has no
// next change, whatever its raw state, until an access finds one unmasked;
// masked again, its lines drop again.
TEST(InterruptLines, AreLowWhileTheBlockMasksEveryOutput) {
    Lines l;
    ExceptionModel &model = l.unit.model();
    model.setEnabled(Lines::kNumber, true);
    constexpr Picos kAt = 3 * kPicosPerMs;
    l.fake.next = kAt;
    for (int round = 0; round < 2; ++round) {
        l.fake.asserted = true;
        l.fake.masked = true;
        l.unit.accessed(l.fake);
        model.setPending(Lines::kNumber, false);
        EXPECT_FALSE(model.pending(Lines::kNumber)) << "round " << round;
        EXPECT_EQ(l.unit.attentionAt(), kNever) << "round " << round;
        // Unmasked: its next change counts again, then its level.
        l.fake.asserted = false;
        l.fake.masked = false;
        l.unit.accessed(l.fake);
        EXPECT_EQ(l.unit.attentionAt(), kAt) << "round " << round;
        l.fake.asserted = true;
        l.unit.accessed(l.fake);
        EXPECT_TRUE(model.pending(Lines::kNumber)) << "round " << round;
    }
}

// A return with a pending exception that can preempt the context returned
// to takes it on the same frame: nothing is unstacked.
TEST(ExceptionReturn, TailChainsAPendingException) {
    Scs s;
    constexpr uint32_t kSvCall = 11;
    constexpr uint32_t kPendSv = 14;
    s.cpu.setReg(Reg::XPSR, kXpsrThumb | kSvCall);
    s.cpu.setReg(Reg::MSP, 0x20001000);
    s.model.setActive(kSvCall, true);
    s.model.setPriorityField(kPendSv, 0xE0);
    s.model.setPending(kPendSv, true);
    const ExceptionModel::Return result = s.model.exceptionReturn(kExcReturnThreadMsp);
    EXPECT_EQ(result.kind, ExceptionModel::Return::Kind::TailChained);
    EXPECT_EQ(result.chained, kPendSv);
    EXPECT_EQ(s.cpu.reg(Reg::MSP), 0x20001000u);
    EXPECT_FALSE(s.model.active(kSvCall));
}

TEST(InterruptLines, AreSampledWhenTheirBlockSaysTheyMayChange) {
    Lines l;
    constexpr Picos kAt = 3 * kPicosPerMs;
    l.fake.next = kAt;
    l.unit.accessed(l.fake);
    // A disabled line costs the block path nothing.
    EXPECT_EQ(l.unit.attentionAt(), kNever);
    l.unit.model().setEnabled(Lines::kNumber, true);
    EXPECT_EQ(l.unit.attentionAt(), kAt);
    l.clock.advanceTo(kAt);
    l.fake.asserted = true;
    l.fake.next = kNever;
    EXPECT_TRUE(l.unit.service());  // sampled at the time, and taken (thread mode, priority 0)
    EXPECT_EQ(l.unit.chosen(), Lines::kNumber);
}

}  // namespace
}  // namespace boardsim
