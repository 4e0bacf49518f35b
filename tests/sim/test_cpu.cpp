// The core wrapper on its own, with hand-assembled Thumb code: where a run
// stops and resumes when a register access asks it to, or refuses the
// access, and what an instruction check sees.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu.h"

#ifdef BOARDSIM_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace boardsim {
namespace {

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kDevice = 0x40000000;

// adds r4, #1; str r0, [r1]; adds r5, #1; b .   (r1 points at the device)
const std::vector<uint16_t> kCountStoreCount = {0x3401, 0x6008, 0x3501, 0xE7FE};
// adds r4, #1; ldr r0, [r1]; adds r5, #1; b .
const std::vector<uint16_t> kCountLoadCount = {0x3401, 0x6808, 0x3501, 0xE7FE};

struct Rig {
    Cpu cpu;
    std::function<void(Cpu &, bool write)> onAccess;
    unsigned accesses = 0;

    explicit Rig(const std::vector<uint16_t> &code) {
        cpu.mapMemory(0, 0x10000, kRead | kWrite | kExec);
        cpu.mapMmio(
            kDevice, 0x1000,
            [this](uint32_t, unsigned) -> uint32_t {
                ++accesses;
                if (onAccess) onAccess(cpu, false);
                return 0x55;
            },
            [this](uint32_t, uint32_t, unsigned) {
                ++accesses;
                if (onAccess) onAccess(cpu, true);
            });
        std::vector<uint8_t> bytes;
        for (uint16_t halfword : code) {
            bytes.push_back(static_cast<uint8_t>(halfword));
            bytes.push_back(static_cast<uint8_t>(halfword >> 8));
        }
        cpu.writeMemory(kCode, bytes);
        cpu.setReg(Reg::R1, kDevice);
        cpu.setReg(Reg::SP, 0x8000);
    }
};

// A stop asked for inside the access ends the run after the block: the
// instructions before the access ran once, the access once, and the run
// resumes where it left off without running any of them again.
TEST(CpuStops, StopInsideAnAccessResumesAfterTheBlock) {
    for (const auto *code : {&kCountStoreCount, &kCountLoadCount}) {
        Rig rig(*code);
        rig.onAccess = [](Cpu &cpu, bool) { cpu.stop(); };
        EXPECT_EQ(rig.cpu.run(kCode).kind, CpuStop::Kind::Requested);
        rig.onAccess = nullptr;
        // Run on into `b .` and stop there from the block hook.
        rig.cpu.setBlockHook(
            [](void *self, uint32_t, uint32_t) { static_cast<Cpu *>(self)->stop(); }, &rig.cpu);
        EXPECT_EQ(rig.cpu.run(rig.cpu.reg(Reg::PC)).kind, CpuStop::Kind::Requested);
        EXPECT_EQ(rig.cpu.reg(Reg::R4), 1u);
        EXPECT_EQ(rig.cpu.reg(Reg::R5), 1u);
        EXPECT_EQ(rig.accesses, 1u);
    }
}

// A refused access ends the run at once: the instructions before it ran,
// it and those after it did not.
TEST(CpuStops, RefusedAccessIsABusErrorBeforeTheInstructionCompletes) {
    struct Case {
        const std::vector<uint16_t> *code;
        bool write;
    };
    for (const Case &c : {Case{&kCountStoreCount, true}, Case{&kCountLoadCount, false}}) {
        Rig rig(*c.code);
        rig.cpu.setReg(Reg::R0, 0x11);
        rig.onAccess = [](Cpu &cpu, bool write) { cpu.refuseAccess(kDevice + 8, 4, write); };
        const CpuStop stop = rig.cpu.run(kCode);
        EXPECT_EQ(stop.kind, CpuStop::Kind::BusError);
        EXPECT_EQ(stop.address, kDevice + 8);
        EXPECT_EQ(stop.write, c.write);
        EXPECT_EQ(rig.cpu.reg(Reg::R4), 1u);
        EXPECT_EQ(rig.cpu.reg(Reg::R5), 0u);
        EXPECT_EQ(rig.cpu.reg(Reg::R0), 0x11u);  // the load did not complete
    }
}

// A check added from the block hook takes effect before the block runs;
// refusing stops at the checked instruction with the ones before it run.
TEST(CpuStops, CheckAddedFromTheBlockHookRefusesBeforeTheInstruction) {
    Rig rig(kCountStoreCount);
    struct Context {
        Cpu *cpu;
        unsigned checks = 0;
    } context{&rig.cpu};
    rig.cpu.setBlockHook(
        [](void *self, uint32_t address, uint32_t) {
            auto *c = static_cast<Context *>(self);
            if (address == kCode) c->cpu->check(kCode + 2);
        },
        &context);
    rig.cpu.setCheckHook(
        [](void *self, uint32_t) {
            ++static_cast<Context *>(self)->checks;
            return false;
        },
        &context);
    CpuStop stop = rig.cpu.run(kCode);
    EXPECT_EQ(stop.kind, CpuStop::Kind::Requested);  // stopped to translate the block again
    EXPECT_EQ(rig.cpu.reg(Reg::R4), 0u);
    stop = rig.cpu.run(rig.cpu.reg(Reg::PC));
    EXPECT_EQ(stop.kind, CpuStop::Kind::CheckFailed);
    EXPECT_EQ(stop.address, kCode + 2);
    EXPECT_EQ(context.checks, 1u);
    EXPECT_EQ(rig.cpu.reg(Reg::R4), 1u);
    EXPECT_EQ(rig.accesses, 0u);
}

// More checks than the engine has code hooks: the checks share ranges, and
// the instructions a range takes in between them call back too. Only the
// checked ones may reach the check hook, each once, and every instruction
// runs once. Code translated before a range grew over it is translated
// again, so a later check there acts at once.
TEST(CpuStops, ChecksBeyondTheEnginesHooksActExactlyWhereAsked) {
    // 20 blocks of `adds r4, #1; b <next>`, then `b .`.
    std::vector<uint16_t> code;
    for (int block = 0; block < 20; ++block) code.insert(code.end(), {0x3401, 0xE7FF});
    code.push_back(0xE7FE);
    constexpr uint32_t park = kCode + 80;
    const auto adds = [](int block) { return kCode + 4 * static_cast<uint32_t>(block); };
    std::vector<uint32_t> even;
    for (int block = 0; block < 20; block += 2) even.push_back(adds(block));
    ASSERT_GT(even.size(), Cpu::kMaxCheckRanges);

    struct Context {
        Cpu *cpu;
        const std::vector<uint32_t> *fromBlockHook = nullptr;  // checks to ask for from the first block
        std::vector<uint32_t> seen;
    };
    for (const bool fromBlockHook : {false, true}) {
        SCOPED_TRACE(fromBlockHook);
        Rig rig(code);
        Context context{&rig.cpu, nullptr, {}};
        rig.cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                auto *c = static_cast<Context *>(self);
                if (c->fromBlockHook) {
                    for (const uint32_t checked : *c->fromBlockHook) c->cpu->check(checked);
                    c->fromBlockHook = nullptr;
                }
                if (address == park) c->cpu->stop();
            },
            &context);
        rig.cpu.setCheckHook(
            [](void *self, uint32_t address) {
                static_cast<Context *>(self)->seen.push_back(address);
                return true;
            },
            &context);
        const auto runThrough = [&rig, park](unsigned stops) {
            rig.cpu.setReg(Reg::R4, 0);
            uint32_t pc = kCode;
            for (unsigned stop = 0; stop < stops; ++stop) {
                EXPECT_EQ(rig.cpu.run(pc).kind, CpuStop::Kind::Requested);
                pc = rig.cpu.reg(Reg::PC);
            }
            EXPECT_EQ(pc, park);
            EXPECT_EQ(rig.cpu.reg(Reg::R4), 20u);
        };

        runThrough(1);  // every block translated, none checked
        EXPECT_TRUE(context.seen.empty());

        if (fromBlockHook) {
            context.fromBlockHook = &even;
        } else {
            for (const uint32_t checked : even) rig.cpu.check(checked);
        }
        runThrough(fromBlockHook ? 2 : 1);  // the checks from the block hook stop once
        EXPECT_EQ(context.seen, even);

        // Block 1 lies between checked ones, under the first range by now
        // (the two closest together merge, the first of equals first).
        context.seen.clear();
        rig.cpu.check(adds(1));
        runThrough(1);
        std::vector<uint32_t> expected = even;
        expected.insert(expected.begin() + 1, adds(1));
        EXPECT_EQ(context.seen, expected);
    }
}

// Four blocks in a ring, each `adds r4, #1` and a branch to the next.
const std::vector<uint16_t> kRing = {0x3401, 0xE7FF, 0x3401, 0xE7FF, 0x3401, 0xE7FF, 0x3401, 0xE7F7};

// A stop from the block hook resumes at the block it stopped before, also
// once a check exists (the engine then leaves pc where the run started).
TEST(CpuStops, StopBeforeABlockResumesThere) {
    for (const bool withCheck : {false, true}) {
        SCOPED_TRACE(withCheck);
        Rig rig(kRing);
        if (withCheck) rig.cpu.check(0x2000);  // never reached
        struct Context {
            Cpu *cpu;
            unsigned blocks = 0;
            uint32_t stoppedBefore = 0;
        } context{&rig.cpu};
        rig.cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                auto *c = static_cast<Context *>(self);
                if (++c->blocks % 3 == 0) {
                    c->stoppedBefore = address;
                    c->cpu->stop();
                }
            },
            &context);
        uint32_t pc = kCode;
        for (unsigned run = 1; run <= 6; ++run) {
            EXPECT_EQ(rig.cpu.run(pc).kind, CpuStop::Kind::Requested);
            pc = rig.cpu.reg(Reg::PC);
            EXPECT_EQ(pc, context.stoppedBefore);
            EXPECT_EQ(rig.cpu.reg(Reg::R4), 2 * run);  // two blocks ran, none twice
            context.blocks = 0;
        }
    }
}

// --- Watchpoints --------------------------------------------------------

constexpr uint32_t kWatched = 0x2000;  // r1 points here; sp at 0x3000
constexpr uint32_t kStack = 0x3000;

// `adds r4, #1`, the access, `adds r5, #1`, `b .`: the core stops at `b .`.
struct WatchRig {
    Rig rig;
    uint32_t park;
    explicit WatchRig(const std::vector<uint16_t> &access)
        : rig(withAccess(access)), park(kCode + 2 * static_cast<uint32_t>(access.size()) + 4) {
        rig.cpu.setReg(Reg::R1, kWatched);
        rig.cpu.setReg(Reg::R2, kWatched + 6);  // unaligned
        rig.cpu.setReg(Reg::R3, 0x33);
        rig.cpu.setReg(Reg::R6, 0x66);
        rig.cpu.setReg(Reg::SP, kStack);
        rig.cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                auto *w = static_cast<WatchRig *>(self);
                if (address == w->park) w->rig.cpu.stop();
            },
            this);
    }
    static std::vector<uint16_t> withAccess(const std::vector<uint16_t> &access) {
        std::vector<uint16_t> code = {0x3401};
        code.insert(code.end(), access.begin(), access.end());
        code.insert(code.end(), {0x3501, 0xE7FE});
        return code;
    }
};

// Each access of its table row against one watchpoint: a hit stops the
// core right after the access (the instruction before it ran once, the one
// after not yet), names the instruction and the first watched byte, and
// the run resumes without running the access again; a miss runs through.
TEST(CpuWatch, AnAccessThatOverlapsTheRangeStopsRightAfterItsInstruction) {
    using Kind = Cpu::WatchKind;
    struct Case {
        const char *name;
        std::vector<uint16_t> access;
        uint32_t address;
        uint32_t length;
        Kind kind;
        bool hits;
        uint32_t dataAddress;
        Reg moved;            // a register the access changes (base, sp), R7 for none
        uint32_t movedTo;
    };
    const Case cases[] = {
        {"strb on its byte", {0x7048}, kWatched + 1, 1, Kind::Write, true, kWatched + 1, Reg::R7, 0},
        {"strb beside the range", {0x7048}, kWatched + 2, 4, Kind::Write, false, 0, Reg::R7, 0},
        {"strh over the range's first byte", {0x8048}, kWatched + 3, 4, Kind::Write, true, kWatched + 3, Reg::R7, 0},
        {"strh ending before the range", {0x8048}, kWatched + 4, 4, Kind::Write, false, 0, Reg::R7, 0},
        {"unaligned str into the range", {0x6010}, kWatched + 8, 4, Kind::Write, true, kWatched + 8, Reg::R7, 0},
        {"str is no read", {0x6008}, kWatched, 4, Kind::Read, false, 0, Reg::R7, 0},
        {"str for an access watchpoint", {0x6008}, kWatched, 4, Kind::Access, true, kWatched, Reg::R7, 0},
        {"ldr.w (32-bit)", {0xF8D1, 0x0010}, kWatched + 0x12, 2, Kind::Read, true, kWatched + 0x12, Reg::R7, 0},
        {"ldr is no write", {0x6848}, kWatched + 4, 4, Kind::Write, false, 0, Reg::R7, 0},
        {"ldrd's second word", {0xE9D1, 0x2300}, kWatched + 4, 4, Kind::Read, true, kWatched + 4, Reg::R7, 0},
        {"strd's second word", {0xE9C1, 0x2300}, kWatched + 4, 4, Kind::Write, true, kWatched + 4, Reg::R7, 0},
        {"stm's last word", {0xC14C}, kWatched + 8, 4, Kind::Write, true, kWatched + 8, Reg::R1, kWatched + 12},
        {"ldm over two words", {0xC90C}, kWatched, 8, Kind::Read, true, kWatched, Reg::R1, kWatched + 8},
        {"push's first word", {0xB40C}, kStack - 8, 4, Kind::Write, true, kStack - 8, Reg::SP, kStack - 8},
        {"pop's second word", {0xBC0C}, kStack + 4, 4, Kind::Read, true, kStack + 4, Reg::SP, kStack + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig w(c.access);
        Cpu &cpu = w.rig.cpu;
        ASSERT_TRUE(cpu.addWatchpoint(c.address, c.length, c.kind));
        const uint32_t after = kCode + 2 + 2 * static_cast<uint32_t>(c.access.size());
        EXPECT_EQ(cpu.run(kCode).kind, CpuStop::Kind::Requested);
        if (c.hits) {
            ASSERT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Watchpoint);
            EXPECT_EQ(cpu.debugStop().instruction, kCode + 2);
            EXPECT_EQ(cpu.debugStop().dataAddress, c.dataAddress);
            EXPECT_EQ(cpu.debugStop().watch, c.kind);
            EXPECT_EQ(cpu.reg(Reg::PC), after);
            EXPECT_EQ(cpu.reg(Reg::R4), 1u);
            EXPECT_EQ(cpu.reg(Reg::R5), 0u);
            EXPECT_EQ(cpu.run(cpu.reg(Reg::PC)).kind, CpuStop::Kind::Requested);
        }
        EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::None);
        EXPECT_EQ(cpu.reg(Reg::PC), w.park);
        EXPECT_EQ(cpu.reg(Reg::R4), 1u);
        EXPECT_EQ(cpu.reg(Reg::R5), 1u);
        if (c.moved != Reg::R7) {
            EXPECT_EQ(cpu.reg(c.moved), c.movedTo);
        }
    }
}

// Code that ran before a watchpoint was set, and so was translated without
// its hook, stops for it; once the last is removed, it runs through again.
TEST(CpuWatch, WatchpointsActOnCodeTranslatedBeforeThem) {
    for (const Cpu::WatchKind kind : {Cpu::WatchKind::Read, Cpu::WatchKind::Write}) {
        WatchRig w({kind == Cpu::WatchKind::Read ? uint16_t{0x6808} : uint16_t{0x6008}});
        Cpu &cpu = w.rig.cpu;
        const auto again = [&cpu] {
            cpu.setReg(Reg::R4, 0);
            cpu.setReg(Reg::R5, 0);
            return cpu.run(kCode);
        };
        again();
        EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::None);
        ASSERT_TRUE(cpu.addWatchpoint(kWatched, 4, kind));
        again();
        EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Watchpoint);
        EXPECT_EQ(cpu.reg(Reg::PC), kCode + 4);
        ASSERT_TRUE(cpu.removeWatchpoint(kWatched, 4, kind));
        again();
        EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::None);
        EXPECT_EQ(cpu.reg(Reg::PC), w.park);
    }
}

// A read and a write watchpoint on the same word: a store is the write
// one's, a load the read one's, whichever was set first.
TEST(CpuWatch, TheKindOfTheAccessPicksTheWatchpoint) {
    using Kind = Cpu::WatchKind;
    for (const bool store : {true, false}) {
        WatchRig w({store ? uint16_t{0x6008} : uint16_t{0x6808}});
        Cpu &cpu = w.rig.cpu;
        ASSERT_TRUE(cpu.addWatchpoint(kWatched, 4, store ? Kind::Read : Kind::Write));
        ASSERT_TRUE(cpu.addWatchpoint(kWatched, 4, store ? Kind::Write : Kind::Read));
        cpu.run(kCode);
        ASSERT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Watchpoint);
        EXPECT_EQ(cpu.debugStop().watch, store ? Kind::Write : Kind::Read);
    }
}

// A step over a watched access stops as the watchpoint, at the next
// instruction; the access ran once.
TEST(CpuWatch, AStepThatMakesTheAccessReportsTheWatchpoint) {
    WatchRig w({0xC14C});  // stm r1!, {r2, r3, r6}
    Cpu &cpu = w.rig.cpu;
    ASSERT_TRUE(cpu.addWatchpoint(kWatched + 4, 4, Cpu::WatchKind::Write));
    cpu.step(kCode);
    EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Step);
    cpu.step(cpu.reg(Reg::PC));
    EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Watchpoint);
    EXPECT_EQ(cpu.reg(Reg::PC), kCode + 4);
    EXPECT_EQ(cpu.reg(Reg::R1), kWatched + 12);
    cpu.step(cpu.reg(Reg::PC));
    EXPECT_EQ(cpu.debugStop().kind, Cpu::DebugStop::Kind::Step);
    EXPECT_EQ(cpu.reg(Reg::R5), 1u);
    EXPECT_EQ(cpu.reg(Reg::R1), kWatched + 12);
}

constexpr uint32_t kData = 0x20000000;
constexpr uint32_t kPark = kCode + 0x40;

// movs r0, #immediate; str r0, [r1]; b kPark ... kPark: b .
std::vector<uint8_t> storeAndPark(uint16_t immediate) {
    std::vector<uint16_t> halfwords(0x42 / 2, 0);
    halfwords[0] = static_cast<uint16_t>(0x2000 | immediate);
    halfwords[1] = 0x6008;
    halfwords[2] = 0xE01C;
    halfwords[0x40 / 2] = 0xE7FE;
    std::vector<uint8_t> bytes;
    for (uint16_t halfword : halfwords) {
        bytes.push_back(static_cast<uint8_t>(halfword));
        bytes.push_back(static_cast<uint8_t>(halfword >> 8));
    }
    return bytes;
}

// Code memory, data memory and a device whose writes land in `writes`; the
// core stops once the code reaches kPark.
void buildReuseRig(Cpu &cpu, std::vector<uint32_t> &writes) {
    cpu.mapMemory(0, 0x10000, kRead | kExec);
    cpu.mapDataMemory(kData, 0x1000, kRead | kWrite | kExec);
    cpu.mapMmio(
        kDevice, 0x1000, [](uint32_t, unsigned) { return 0u; },
        [&writes](uint32_t, uint32_t value, unsigned) { writes.push_back(value); });
    cpu.setBlockHook(
        [](void *self, uint32_t address, uint32_t) {
            if (address != kCode) static_cast<Cpu *>(self)->stop();
        },
        &cpu);
    cpu.setReg(Reg::R1, kDevice);
}

// A core takes over the engine a closed core leaves (the last one closed
// first): nothing of the earlier core may show through. Its memory reads as
// zero, its registers and breakpoints are gone, code written again where
// other code ran is what runs, its device callbacks are not called, and a
// region the new core does not map is not there.
TEST(CpuEngineReuse, ACoreOnAUsedEngineStartsAsOnANewOne) {
    std::vector<uint32_t> firstWrites;
    std::vector<uint32_t> secondWrites;
    {
        Cpu first;
        buildReuseRig(first, firstWrites);
        first.writeMemory(kCode, storeAndPark(7));
        const std::vector<uint8_t> data(16, 0xAB);
        first.writeMemory(kData, data);
        first.setReg(Reg::R5, 99);
        first.setDoubleReg(0, 0x4045000000000000);
        EXPECT_EQ(first.run(kCode).kind, CpuStop::Kind::Requested);
        EXPECT_EQ(first.reg(Reg::R0), 7u);
        first.addBreakpoint(kPark);
    }
    {
        Cpu second;
        buildReuseRig(second, secondWrites);
        for (const uint32_t address : {kCode, kData}) {
            std::vector<uint8_t> bytes(16, 0xFF);
            ASSERT_TRUE(second.readMemory(address, bytes));
            EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0)) << std::hex << address;
        }
        EXPECT_EQ(second.reg(Reg::R5), 0u);
        EXPECT_EQ(second.doubleReg(0), 0u);
        second.writeMemory(kCode, storeAndPark(9));
        EXPECT_EQ(second.run(kCode).kind, CpuStop::Kind::Requested);
        EXPECT_EQ(second.debugStop().kind, Cpu::DebugStop::Kind::None);
        EXPECT_EQ(second.reg(Reg::R0), 9u);
    }
    EXPECT_EQ(firstWrites, std::vector<uint32_t>{7});
    EXPECT_EQ(secondWrites, std::vector<uint32_t>{9});
    {
        Cpu third;
        third.mapMemory(0, 0x10000, kRead | kExec);
        std::vector<uint8_t> bytes(4);
        EXPECT_FALSE(third.readMemory(kData, bytes));
        EXPECT_FALSE(third.readMemory(kDevice, bytes));
        EXPECT_TRUE(third.readMemory(kCode, bytes));
    }
}

// An instruction check stays with the engine for the next core, acting only
// once that core asks for it: at once, without a run to add it first.
TEST(CpuEngineReuse, AKeptCheckActsOnlyForTheCoreThatAsks) {
    const auto refuse = [](void *, uint32_t) { return false; };
    for (const bool asks : {true, false, true}) {
        SCOPED_TRACE(asks);
        std::vector<uint32_t> writes;
        Cpu cpu;
        buildReuseRig(cpu, writes);
        cpu.writeMemory(kCode, storeAndPark(5));
        cpu.setCheckHook(refuse, nullptr);
        if (asks) cpu.check(kCode + 2);  // the store
        const CpuStop stop = cpu.run(kCode);
        EXPECT_EQ(stop.kind, asks ? CpuStop::Kind::CheckFailed : CpuStop::Kind::Requested);
        EXPECT_EQ(writes.size(), asks ? 0u : 1u);
    }
}

// A core's cleared checks end at once, however many the engine keeps, and
// one asked for again acts again: in turn, checked, cleared, checked.
TEST(CpuEngineReuse, ClearedChecksEndAtOnceAndActWhenAskedAgain) {
    const auto refuse = [](void *, uint32_t) { return false; };
    std::vector<uint32_t> writes;
    Cpu cpu;
    buildReuseRig(cpu, writes);
    cpu.writeMemory(kCode, storeAndPark(5));
    cpu.setCheckHook(refuse, nullptr);
    for (const bool checked : {true, false, true}) {
        SCOPED_TRACE(checked);
        writes.clear();
        if (checked) {
            cpu.check(kCode + 2);  // the store
        } else {
            cpu.clearChecks();
        }
        const CpuStop stop = cpu.run(kCode);
        EXPECT_EQ(stop.kind, checked ? CpuStop::Kind::CheckFailed : CpuStop::Kind::Requested);
        EXPECT_EQ(writes.size(), checked ? 0u : 1u);
    }
}

// Code in SRAM that stores into its own page, many times over (one of the
// board fuzzer's seeds): the engine leaks a bitmap of the page's code when it
// closes. In a sanitizer build the leak check after closing the engine must
// find nothing but that engine frame, which the core lets through.
TEST(CpuEngineReuse, SelfModifyingCodeLeavesNoLeakButTheEnginesOwn) {
    std::vector<uint32_t> writes;
    {
        Cpu cpu;
        buildReuseRig(cpu, writes);
        // ldr r0, [pc, #8]; 1: str r1, [r0, #16]; adds r1, #1; b 1b; nop; nop; .word kData
        const uint16_t code[] = {0x4802, 0x6101, 0x3101, 0xE7FC, 0xBF00, 0xBF00,
                                 static_cast<uint16_t>(kData), static_cast<uint16_t>(kData >> 16)};
        std::vector<uint8_t> bytes;
        for (uint16_t halfword : code) {
            bytes.push_back(static_cast<uint8_t>(halfword));
            bytes.push_back(static_cast<uint8_t>(halfword >> 8));
        }
        ASSERT_TRUE(cpu.writeMemory(kData, bytes));
        static unsigned blocks = 0;
        blocks = 0;
        cpu.setBlockHook(
            [](void *self, uint32_t, uint32_t) {
                if (++blocks == 200) static_cast<Cpu *>(self)->stop();
            },
            &cpu);
        EXPECT_EQ(cpu.run(kData).kind, CpuStop::Kind::Requested);
        uint32_t stored = 0;
        ASSERT_TRUE(cpu.readWord(kData + 16, stored));
        EXPECT_GE(stored, 100u);  // the loop ran, storing into its own page
    }
    Cpu::closeIdleEngines();
#ifdef BOARDSIM_ADDRESS_SANITIZER
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A guest store over code that has run: the next call runs the new
// instruction, whether the code stored over shares the storing code's page
// of translated code or not (data memory, whose stores take the engine's
// store path as patched in cpu.cpp).
TEST(CpuMemory, GuestStoreOverCodeThatRanRunsTheNewCode) {
    for (const uint32_t routine : {kData + 0x40, kData + 0x400}) {
        SCOPED_TRACE(routine - kData);
        Cpu cpu;
        cpu.mapDataMemory(kData, 0x1000, kRead | kWrite | kExec);
        // 1: blx r6; adds r4, r0; strh r2, [r3]; dsb; isb; adds r5, #1;
        //    cmp r5, #2; bne 1b; b .
        const std::vector<uint16_t> main = {0x47B0, 0x1824, 0x801A, 0xF3BF, 0x8F4F, 0xF3BF,
                                            0x8F6F, 0x3501, 0x2D02, 0xD1F5, 0xE7FE};
        const std::vector<uint16_t> movs1BxLr = {0x2001, 0x4770};
        const auto put = [&cpu](uint32_t address, const std::vector<uint16_t> &code) {
            std::vector<uint8_t> bytes;
            for (uint16_t halfword : code) {
                bytes.push_back(static_cast<uint8_t>(halfword));
                bytes.push_back(static_cast<uint8_t>(halfword >> 8));
            }
            ASSERT_TRUE(cpu.writeMemory(address, bytes));
        };
        put(kData, main);
        put(routine, movs1BxLr);
        constexpr uint32_t kEnd = kData + 20;  // the b .
        cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                if (address == kEnd) static_cast<Cpu *>(self)->stop();
            },
            &cpu);
        cpu.setReg(Reg::R2, 0x2002);  // movs r0, #2
        cpu.setReg(Reg::R3, routine);
        cpu.setReg(Reg::R6, routine | 1);
        cpu.setReg(Reg::SP, kData + 0x1000);
        EXPECT_EQ(cpu.run(kData).kind, CpuStop::Kind::Requested);
        EXPECT_EQ(cpu.reg(Reg::R5), 2u);
        EXPECT_EQ(cpu.reg(Reg::R4), 3u);  // 1 from the old code, 2 from the new
    }
}

// Host writes made while the core runs (a ROM operation's stores) are
// dropped from the translated code when the run ends, one range for writes
// that meet, in whatever order they came: a write over two routines and a
// smaller one inside it; the later routine's, then the earlier's. Each
// routine runs its new code after the stop.
TEST(CpuMemory, HostWritesDuringARunDropEveryRangeTheyChanged) {
    const auto bytesOf = [](const std::vector<uint16_t> &code) {
        std::vector<uint8_t> bytes;
        for (uint16_t halfword : code) {
            bytes.push_back(static_cast<uint8_t>(halfword));
            bytes.push_back(static_cast<uint8_t>(halfword >> 8));
        }
        return bytes;
    };
    constexpr uint32_t kRoutines = kData + 0x100;
    using Writes = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
    // Each leaves movs r0, #2; bx lr; movs r0, #20; bx lr.
    const std::vector<Writes> cases = {
        {{kRoutines, bytesOf({0x2002, 0xBF00, 0x2014, 0x4770})}, {kRoutines + 2, bytesOf({0x4770})}},
        {{kRoutines + 4, bytesOf({0x2014, 0x4770})}, {kRoutines, bytesOf({0x2002, 0x4770})}},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        Cpu cpu;
        cpu.mapDataMemory(kData, 0x1000, kRead | kWrite | kExec);
        // 1: blx r6; adds r4, r4, r0; blx r7; adds r5, r5, r0; adds r3, #1;
        //    cmp r3, #2; bne 1b; b .
        ASSERT_TRUE(cpu.writeMemory(kData, bytesOf({0x47B0, 0x1824, 0x47B8, 0x182D, 0x3301, 0x2B02,
                                                    0xD1F8, 0xE7FE})));
        // movs r0, #1; bx lr; movs r0, #10; bx lr
        ASSERT_TRUE(cpu.writeMemory(kRoutines, bytesOf({0x2001, 0x4770, 0x200A, 0x4770})));
        constexpr uint32_t kAfterBoth = kData + 6;
        constexpr uint32_t kEnd = kData + 14;
        struct Context {
            Cpu *cpu;
            const Writes *writes;
            bool written = false;
        } context{&cpu, &cases[index]};
        cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                auto *c = static_cast<Context *>(self);
                if (address == kAfterBoth && !c->written) {
                    c->written = true;
                    for (const auto &[at, bytes] : *c->writes) ASSERT_TRUE(c->cpu->writeMemory(at, bytes));
                    c->cpu->stop();
                }
                if (address == kEnd) c->cpu->stop();
            },
            &context);
        cpu.setReg(Reg::R6, kRoutines | 1);
        cpu.setReg(Reg::R7, (kRoutines + 4) | 1);
        cpu.setReg(Reg::SP, kData + 0x1000);
        EXPECT_EQ(cpu.run(kData).kind, CpuStop::Kind::Requested);
        ASSERT_EQ(cpu.reg(Reg::PC), kAfterBoth);
        EXPECT_EQ(cpu.run(kAfterBoth).kind, CpuStop::Kind::Requested);
        EXPECT_EQ(cpu.reg(Reg::PC), kEnd);
        EXPECT_EQ(cpu.reg(Reg::R4), 1u + 2u);
        EXPECT_EQ(cpu.reg(Reg::R5), 10u + 20u);
    }
}

// A region kept for the guest's first touch is there for the host as well:
// a debugger reads and writes it before the guest has touched it.
TEST(CpuMemory, ARegionMappedOnFirstUseAnswersTheHostFirst) {
    Cpu cpu;
    uint32_t written = 0;
    cpu.mapMmioOnFirstUse(
        kDevice, 0x1000, [](uint32_t offset, unsigned) { return 0x100 + offset; },
        [&written](uint32_t, uint32_t value, unsigned) { written = value; });
    uint32_t value = 0;
    ASSERT_TRUE(cpu.readWord(kDevice + 4, value));
    EXPECT_EQ(value, 0x104u);
    ASSERT_TRUE(cpu.writeWord(kDevice + 8, 0x55));
    EXPECT_EQ(written, 0x55u);
    EXPECT_FALSE(cpu.readWord(kDevice + 0x1000, value));  // past it: nothing there
}

// A host write that changes code in two places with unchanged bytes in
// between: the code translated from each place goes, whichever core wrote it
// first. Memory mapped with a blank byte reads as that byte on every core.
TEST(CpuMemory, HostWritesDropTheCodeOfEveryChangedPlace) {
    constexpr uint32_t kSecond = kCode + 0x200;  // far past the first's park
    const auto image = [](uint16_t first, uint16_t second) {
        std::vector<uint8_t> bytes(kSecond - kCode, 0xFF);
        const std::vector<uint8_t> a = storeAndPark(first);
        const std::vector<uint8_t> b = storeAndPark(second);
        std::copy(a.begin(), a.end(), bytes.begin());
        bytes.insert(bytes.end(), b.begin(), b.end());
        return bytes;
    };
    for (int core = 0; core < 2; ++core) {
        SCOPED_TRACE(core);
        std::vector<uint32_t> writes;
        Cpu cpu;
        cpu.mapMemory(0, 0x10000, kRead | kExec, 0xFF);
        cpu.mapMmio(
            kDevice, 0x1000, [](uint32_t, unsigned) { return 0u; },
            [&writes](uint32_t, uint32_t value, unsigned) { writes.push_back(value); });
        cpu.setBlockHook(
            [](void *self, uint32_t address, uint32_t) {
                if (address == kPark || address == kPark + 0x200) static_cast<Cpu *>(self)->stop();
            },
            &cpu);
        std::vector<uint8_t> blank(8);
        ASSERT_TRUE(cpu.readMemory(0x8000, blank));
        EXPECT_EQ(blank, std::vector<uint8_t>(8, 0xFF));
        for (const auto &[first, second] : {std::pair{1, 2}, std::pair{3, 4}}) {
            cpu.writeMemory(kCode, image(static_cast<uint16_t>(first), static_cast<uint16_t>(second)));
            for (const uint32_t start : {kCode, kSecond}) {
                cpu.setReg(Reg::R1, kDevice);
                EXPECT_EQ(cpu.run(start).kind, CpuStop::Kind::Requested);
            }
        }
        cpu.writeMemory(0x8000, std::vector<uint8_t>(8, 0));  // the next core finds it blank again
        EXPECT_EQ(writes, (std::vector<uint32_t>{1, 2, 3, 4}));
    }
}

// A core on a kept engine finds every byte the core before it wrote blank
// again, whichever pages the writes took (the first, one in the middle, the
// last, a part of one, several apart), in memory the guest writes and in
// memory it only reads.
TEST(CpuMemory, AKeptEngineReadsBlankWhereverTheCoreBeforeWrote) {
    constexpr uint64_t kAffinity = 0x5eed;  // the two cores take the same engine
    constexpr uint32_t kSize = 0x8000;      // 32 pages of the engine's
    struct Region {
        uint32_t address;
        unsigned permissions;
        uint8_t blank;
    };
    const Region regions[] = {{0, kRead | kExec, 0xFF}, {0x20000000, kRead | kWrite | kExec, 0}};
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;  // offset, bytes
    const Writes cases[] = {
        {{0, 16}},
        {{0x3C00, 0x400}},
        {{kSize - 4, 4}},
        {{0x1234, 3}},
        {{0x10, 8}, {0x4000, 0x800}, {kSize - 0x401, 0x401}},
        {{0, kSize}},
    };
    for (const Region &region : regions) {
        for (const Writes &writes : cases) {
            SCOPED_TRACE(testing::Message() << "region at " << region.address << ", first write at "
                                            << writes.front().first);
            {
                Cpu cpu(kAffinity);
                cpu.mapMemory(region.address, kSize, region.permissions, region.blank);
                for (const auto &[offset, bytes] : writes) {
                    ASSERT_TRUE(cpu.writeMemory(region.address + offset, std::vector<uint8_t>(bytes, 0x5A)));
                }
            }
            Cpu cpu(kAffinity);
            cpu.mapMemory(region.address, kSize, region.permissions, region.blank);
            std::vector<uint8_t> read(kSize);
            ASSERT_TRUE(cpu.readMemory(region.address, read));
            EXPECT_EQ(read, std::vector<uint8_t>(kSize, region.blank));
        }
    }
}

// A host write compares what it writes with what is there, a block at a
// time (equal kilobytes at once), and stores what differs: one changed byte
// anywhere in a write of any length (whole blocks, a block and a tail, a
// tail alone; a kilobyte, a kilobyte and a block, several and a tail) is
// stored.
TEST(CpuMemory, AHostWriteStoresTheOneByteThatDiffers) {
    Cpu cpu;
    cpu.mapMemory(0, 0x10000, kRead | kWrite | kExec);
    constexpr uint32_t kAt = 0x2003;  // not on a word
    for (const size_t size : {1, 2, 7, 8, 9, 63, 64, 65, 127, 128, 200, 1024, 1088, 3000}) {
        for (const size_t changed : {size_t{0}, size / 2, size - 1}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, byte " << changed << " changed");
            const std::vector<uint8_t> before(size, 0x11);
            std::vector<uint8_t> after = before;
            after[changed] = 0x22;
            ASSERT_TRUE(cpu.writeMemory(kAt, before));
            ASSERT_TRUE(cpu.writeMemory(kAt, after));
            std::vector<uint8_t> read(size);
            ASSERT_TRUE(cpu.readMemory(kAt, read));
            EXPECT_EQ(read, after);
        }
    }
}

// Where the engines put their buffers of translated code: within a call's
// reach (2 GiB) of the program, whose code holds the helpers that the
// translated code calls, for two engines open at once (the board fuzzer's
// first two; the program being a position-independent executable, the
// kernel's own choice is far from it). Counted from the process's map.
unsigned EngineBuffersNearTheProgram() {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 0;
    struct Mapping {
        uint64_t begin, end;
        std::string permissions, path;
    };
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        Mapping mapping;
        char dash = 0;
        std::string offset, device, inode;
        fields >> std::hex >> mapping.begin >> dash >> mapping.end >> mapping.permissions >> offset >> device >> inode;
        fields >> mapping.path;
        mappings.push_back(mapping);
    }
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (const Mapping &mapping : mappings) {
        if (mapping.path != self || mapping.permissions.find('x') == std::string::npos) continue;
        low = std::min(low, mapping.begin);
        high = std::max(high, mapping.end);
    }
    constexpr uint64_t kReach = uint64_t{1} << 31;
    unsigned near = 0;
    for (const Mapping &mapping : mappings) {
        // 1 GiB, less the guard page the engine puts at its end
        const uint64_t size = mapping.end - mapping.begin;
        const bool buffer = mapping.path.empty() && mapping.permissions == "rwxp" && size <= (uint64_t{1} << 30) &&
                            size > (uint64_t{1} << 30) - (uint64_t{1} << 16);
        if (!buffer || low > high) continue;
        const uint64_t far = mapping.begin < low ? high - mapping.begin : mapping.begin - low;
        near += far < kReach ? 1 : 0;
    }
    return near;
}

TEST(CpuEngine, TranslatedCodeSitsWithinACallOfTheProgram) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Cpu::closeIdleEngines();  // kept from earlier tests, wherever they are
        Cpu first;
        Cpu second;
        _exit(static_cast<int>(EngineBuffersNearTheProgram()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

#if !defined(__SANITIZE_ADDRESS__)
// With too little address space the engine cannot start: a std::bad_alloc,
// not the engine ending the process. (The sanitizer's own reservations need
// more address space than the limit leaves, so this runs in the plain build.)
TEST(CpuStops, EngineOutOfMemoryIsABadAlloc) {
    for (rlim_t megabytes : {64, 512}) {
        SCOPED_TRACE(megabytes);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Cpu::closeIdleEngines();  // one kept from an earlier test would start
            const rlimit limit{megabytes << 20, megabytes << 20};
            setrlimit(RLIMIT_AS, &limit);
            try {
                Cpu cpu;
                cpu.mapMemory(0, 0x40000, kRead | kExec);
            } catch (const std::bad_alloc &) {
                _exit(0);
            } catch (...) {
                _exit(3);
            }
            _exit(4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif

}  // namespace
}  // namespace boardsim
