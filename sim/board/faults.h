// Exceptions as the core takes them, what each stop of the core means, and
// the words that explain a fault.
//
// Entry: a frame is stacked on the main stack, 8-byte aligned when
// CCR.STKALIGN is set (xPSR bit 9 records the extra word): 8 words (r0-r3,
// r12, lr, return address, xPSR), or 26 with the floating-point state
// (s0-s15, FPSCR and a reserved word) when CONTROL.FPCA says an FP
// instruction has run. LR becomes EXC_RETURN (0xFFFFFFF9, or 0xFFFFFFE9 with
// the FP state), IPSR the exception number, and the handler comes from the
// vector table. A configurable fault (MemManage, BusFault, UsageFault)
// whose handler SHCSR does not enable escalates to HardFault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/exceptions.h"

namespace boardsim {

class Cpu;
class MemoryMap;
struct ElfImage;

// --- Thumb decoding -------------------------------------------------------

bool isThumb32(uint16_t first);

// What the core must check before an instruction runs, as decoded from its
// encoding; Kind::None for most.
struct InstructionCheck {
    enum class Kind {
        None,
        Hint,           // wfi, wfe, yield, sev
        FloatingPoint,  // a CP10/CP11 instruction (only while the FPU is off)
        WordAligned,    // multi-word and exclusive accesses: the base must be word aligned
        Access,         // a halfword or word access (only with UNALIGN_TRP)
        Divide,         // sdiv, udiv (only with DIV_0_TRP)
    };
    Kind kind = Kind::None;
    unsigned length = 2;
    unsigned reg = 0;  // WordAligned: the base register; Divide: the divisor
};
InstructionCheck decodeCheck(uint16_t first, uint16_t second, const CoreConfig &config);

// What a translated block holds, decoded once.
struct BlockShape {
    uint32_t instructions = 0;
    bool selfLoop = false;  // `b .`, a handler or main parked
};
BlockShape decodeBlock(const uint8_t *bytes, uint32_t size);

// The call (BL or BLX register) before a return address.
uint32_t callAddress(const Cpu &cpu, uint32_t returnAddress);

// --- What a stop means ----------------------------------------------------

// The core's state that judging a stop needs besides the registers.
struct CoreState {
    CoreConfig config;
    bool handlerMode = false;   // a handler is running (IPSR != 0)
    bool eventRegister = false; // set by sev, consumed by wfe
    uint32_t lastBlock = 0;     // the block that was executing
    uint32_t lastBlockSize = 0;
};

struct Verdict {
    enum class Action {
        Resume,     // go on at `resumeAt` (a requested stop, a hint)
        Deliver,    // take `fault`; it returns to `resumeAt`
        WaitsForever,  // `diagnosis`: a wait nothing can end
        Final,      // `diagnosis`: the simulator cannot go on
    };
    Action action = Action::Resume;
    uint32_t resumeAt = 0;
    Fault fault;
    std::string diagnosis;
};

struct CpuStop;

// The meaning of a stop of the core (one not requested by a hook).
Verdict judgeStop(const CpuStop &stop, const Cpu &cpu, const MemoryMap &memory, CoreState &state,
                  const ElfImage *image);

// An instruction check at `address`, before the instruction runs: nullopt
// lets it run (a sev sets the event register on the way), a verdict refuses
// it.
std::optional<Verdict> judgeInstruction(const Cpu &cpu, uint32_t address, CoreState &state,
                                        const ElfImage *image);

// --- Exception entry ------------------------------------------------------

// Enters the exception: stacks the frame, sets LR, IPSR and PC, clears
// CONTROL.FPCA. Returns false and says why when the frame cannot be stacked
// or there is no handler: the core locks up then.
bool enterException(Cpu &cpu, Exception exception, uint32_t returnAddress, bool stackAlign,
                    std::string &whyNot);

// --- Words ----------------------------------------------------------------

// The instruction in [blockStart, blockStart + blockSize) that accessed
// faultAddress, judged from the registers as the fault left them (the
// instructions before it have run, it has not); blockStart if none matches.
uint32_t locateFaultingInstruction(const Cpu &cpu, uint32_t blockStart, uint32_t blockSize,
                                   uint32_t faultAddress);

// "ldr r2, [r1]" for the instruction at address, or "" when unreadable.
std::string disassemble(const Cpu &cpu, uint32_t address, unsigned *length = nullptr);

// "0x00000344".
std::string hex32(uint32_t value);

// "0x00000344 (main+0x18)" or "0x00000344" without a symbol.
std::string codeAddress(uint32_t address, const ElfImage *image);

// The multi-line diagnosis of a fault whose handler parked at parkedAt.
std::string describeFault(const Cpu &cpu, const Fault &fault, const ElfImage *image,
                          std::optional<uint32_t> parkedAt);

}  // namespace boardsim
