// What each stop of the core means, the Thumb decoding for it and for the
// instruction checks, and the words that explain a fault. Exception entry
// and return are the exception model's (core/exception_model.h) and the
// board's exception unit (board/exception_unit.h).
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
// How many instructions after it an IT instruction whose first halfword is
// `first` makes conditional (1 to 4); 0 for any other instruction.
unsigned itBlockLength(uint16_t first);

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
    uint32_t lastBlock = 0;     // the block that was executing
    uint32_t lastBlockSize = 0;
};

struct Verdict {
    enum class Action {
        Resume,     // go on at `resumeAt` (a requested stop, a hint)
        Deliver,    // take `fault`; it returns to `resumeAt`
        WaitsForever,  // `diagnosis`: a wait nothing can end
        Final,      // `diagnosis`: the simulator cannot go on
        Return,     // an exception return by the EXC_RETURN value `resumeAt`
        Sleep,      // wfi (or wfe: `wfe`) at `sleepAt`; woken, it goes on at `resumeAt`
        Event,      // sev at `sleepAt`: the event register is set, then on at `resumeAt`
        PreserveFp, // a floating-point instruction at `resumeAt` while FPCCR.LSPACT is set
    };
    Action action = Action::Resume;
    uint32_t resumeAt = 0;
    uint32_t sleepAt = 0;
    bool wfe = false;
    Fault fault;
    std::string diagnosis;
};

struct CpuStop;

// The meaning of a stop of the core (one not requested by a hook).
Verdict judgeStop(const CpuStop &stop, const Cpu &cpu, const MemoryMap &memory, CoreState &state,
                  const ElfImage *image);

// An instruction check at `address`, before the instruction runs: nullopt
// lets it run, a verdict refuses it or says what the board does instead
// (sleep, set the event register).
std::optional<Verdict> judgeInstruction(const Cpu &cpu, uint32_t address, CoreState &state,
                                        const ElfImage *image);

// --- Words ----------------------------------------------------------------

// The instruction in [blockStart, blockStart + blockSize) that accessed
// faultAddress, judged from the registers as the fault left them (the
// instructions before it have run, it has not); blockStart if none matches.
uint32_t locateFaultingInstruction(const Cpu &cpu, uint32_t blockStart, uint32_t blockSize,
                                   uint32_t faultAddress);

// "ldr r2, [r1]" for the instruction at address, or "" when unreadable.
std::string disassemble(const Cpu &cpu, uint32_t address, unsigned *length = nullptr);

// "boardsim: firmware waits forever: wfi at 0x... (main+0x1c) with <what>".
std::string waitsForever(const char *instruction, uint32_t pc, const char *what, const ElfImage *image);

// "0x00000344".
std::string hex32(uint32_t value);

// "0x00000344 (main+0x18)" or "0x00000344" without a symbol.
std::string codeAddress(uint32_t address, const ElfImage *image);

// The multi-line diagnosis of a fault whose handler parked at parkedAt.
std::string describeFault(const Cpu &cpu, const Fault &fault, const ElfImage *image,
                          std::optional<uint32_t> parkedAt);

}  // namespace boardsim
