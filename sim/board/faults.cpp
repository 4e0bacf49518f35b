/*
 * Turns a stop of the core into a Verdict, and a fault into text. decodeCheck() tells from the
 * encoding and the core's settings which instructions need a look before they run;
 * judgeInstruction() then weighs such a check against the current registers. judgeStop() calls it
 * for a failed check and maps the other stops itself, mostly to a Fault to deliver, whose
 * escalation is left to ExceptionUnit::takeFault(). Capstone disassemblers, kept per thread, find
 * the instruction behind a bus error and print it in describeFault().
 */
#include "board/faults.h"

#include <capstone/capstone.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/bytes.h"
#include "core/cpu.h"
#include "core/elf_file.h"
#include "chip/memory_map.h"

namespace boardsim {

namespace {

// Owns one Capstone handle for M-class Thumb code. It cannot be copied, because two owners would
// close the same handle. If cs_open() fails, ok_ stays false and decode() returns null from then
// on.
class Disassembler {
public:
    // A thread's disassembler, kept from one use to the next: with each
    // instruction's operands (`detail`), or its text alone, which takes the
    // disassembler less work.
    static Disassembler &kept(bool detail) {
        static thread_local Disassembler withDetail(true);
        static thread_local Disassembler textOnly(false);
        return detail ? withDetail : textOnly;
    }

    explicit Disassembler(bool detail) {
        ok_ = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS),
                      &handle_) == CS_ERR_OK;
        // Capstone leaves detail off by default. touches() and accessAddress() read insn.detail,
        // so they need an instruction from kept(true).
        if (ok_ && detail) cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~Disassembler() {
        if (ok_) cs_close(&handle_);
    }
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    // Decodes one instruction; the caller frees it with cs_free(insn, 1).
    cs_insn *decode(const Cpu &cpu, uint32_t address) {
        if (!ok_) return nullptr;
        uint8_t bytes[4] = {};
        if (!cpu.readMemory(address, std::span<uint8_t>(bytes, 2))) return nullptr;
        // This read may fail without ending the decode, so a 16-bit instruction in the last
        // readable halfword still decodes. The first halfword, read above, is required.
        cpu.readMemory(address + 2, std::span<uint8_t>(bytes + 2, 2));
        cs_insn *insn = nullptr;
        if (cs_disasm(handle_, bytes, sizeof bytes, address, 1, &insn) != 1) return nullptr;
        return insn;
    }

private:
    csh handle_ = 0;
    bool ok_ = false;
};

// PC reads as the instruction's address plus 4, rounded down to a word: for an instruction at
// 0x102 that is 0x106, so 0x104. A register outside the core set, or none, gives nullopt, and the
// operand's address stays unknown.
std::optional<uint32_t> registerValue(const Cpu &cpu, unsigned reg, uint32_t insnAddress) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        return cpu.reg(static_cast<Reg>(static_cast<unsigned>(Reg::R0) + (reg - ARM_REG_R0)));
    }
    switch (reg) {
        case ARM_REG_SP: return cpu.reg(Reg::SP);
        case ARM_REG_LR: return cpu.reg(Reg::LR);
        case ARM_REG_PC: return (insnAddress + 4) & ~3u;  // as a literal base
        default: return std::nullopt;
    }
}

// The address a memory operand names, with the current registers.
std::optional<uint32_t> operandAddress(const Cpu &cpu, const cs_insn &insn, const cs_arm_op &op) {
    if (op.type != ARM_OP_MEM) return std::nullopt;
    const auto base = registerValue(cpu, op.mem.base, static_cast<uint32_t>(insn.address));
    if (!base) return std::nullopt;
    // A negative displacement works through unsigned wraparound: 0x20000000 with -4 gives
    // 0x1ffffffc.
    uint32_t ea = *base + static_cast<uint32_t>(op.mem.disp);
    if (op.mem.index != ARM_REG_INVALID) {
        const auto index = registerValue(cpu, op.mem.index, static_cast<uint32_t>(insn.address));
        if (!index) return std::nullopt;
        // An index of 3 shifted left by 2 adds 12 to the base. Capstone marks a subtracted index
        // with a negative scale.
        const uint32_t scaled = *index << (op.shift.type == ARM_SFT_LSL ? op.shift.value : 0);
        ea += op.mem.scale < 0 ? 0 - scaled : scaled;
    }
    return ea;
}

// Does the instruction, run with the current registers, touch `address`?
bool touches(const Cpu &cpu, const cs_insn &insn, uint32_t address) {
    const cs_arm &arm = insn.detail->arm;
    const auto inRange = [address](uint32_t low, uint32_t bytes) {
        // One unsigned comparison tests both ends: an address below low wraps to a huge number and
        // fails.
        return address - low < bytes;
    };
    switch (insn.id) {
        case ARM_INS_PUSH: {
            const uint32_t sp = cpu.reg(Reg::SP);
            // The stack grows down, so the words lie below SP: three registers with SP at
            // 0x20001000 cover 0x20000ff4 up to 0x20001000. A pop reads upwards from SP.
            return inRange(sp - 4 * arm.op_count, 4 * arm.op_count);
        }
        case ARM_INS_POP: return inRange(cpu.reg(Reg::SP), 4 * arm.op_count);
        case ARM_INS_STM: case ARM_INS_LDM: case ARM_INS_STMDB: case ARM_INS_LDMDB: {
            if (arm.op_count < 1 || arm.operands[0].type != ARM_OP_REG) return false;
            const auto base = registerValue(cpu, arm.operands[0].reg, insn.address);
            if (!base) return false;
            // Operand 0 is the base register and the rest are the register list. The
            // decrement-before forms use the words below the base, the others those from the base
            // up.
            const uint32_t bytes = 4 * (arm.op_count - 1);
            const bool down = insn.id == ARM_INS_STMDB || insn.id == ARM_INS_LDMDB;
            return inRange(down ? *base - bytes : *base, bytes);
        }
        default: break;
    }
    for (unsigned i = 0; i < arm.op_count; ++i) {
        const auto ea = operandAddress(cpu, insn, arm.operands[i]);
        // Eight bytes cover a doubleword transfer; the real width of the access is not worked out
        // here.
        if (ea && inRange(*ea, 8)) return true;
    }
    return false;
}

// The address a load or store of a single register accesses, and its size
// (0 for instructions that are not such an access).
std::optional<uint32_t> accessAddress(const Cpu &cpu, uint32_t address, unsigned &size) {
    size = 0;
    cs_insn *insn = Disassembler::kept(true).decode(cpu, address);
    if (!insn) return std::nullopt;
    switch (insn->id) {
        case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDRT: case ARM_INS_STRT:
        case ARM_INS_LDREX: case ARM_INS_STREX: size = 4; break;
        case ARM_INS_LDRH: case ARM_INS_STRH: case ARM_INS_LDRSH: case ARM_INS_LDRHT:
        case ARM_INS_STRHT: case ARM_INS_LDRSHT: size = 2; break;
        // Byte accesses end up here too: size stays 0, the operand loop does not run, and the
        // result is nullopt, as a byte cannot be unaligned.
        default: break;
    }
    std::optional<uint32_t> ea;
    const cs_arm &arm = insn->detail->arm;
    for (unsigned i = 0; size && !ea && i < arm.op_count; ++i) {
        ea = operandAddress(cpu, *insn, arm.operands[i]);
    }
    cs_free(insn, 1);
    return ea;
}

}  // namespace

// --- Thumb decoding -------------------------------------------------------

bool isThumb32(uint16_t first) { return (first >> 11) >= 0x1D; }

// The number of instructions the IT covers, or 0 if this is not one. 0xBF08 has mask 1000, so
// three trailing zeros and a length of 1; mask 0100 gives 2, and mask 0001 gives 4.
unsigned itBlockLength(uint16_t first) {
    // IT is 0xBF00 with a nonzero mask, whose lowest set bit ends it.
    if ((first & 0xFF00) != 0xBF00 || (first & 0xF) == 0) return 0;
    return 4 - static_cast<unsigned>(__builtin_ctz(first & 0xFu));
}

namespace {

constexpr unsigned kSp = 13;
constexpr unsigned kPc = 15;

enum class Hint { None, Yield, Wfe, Wfi, Sev };

// Both encodings carry the same hint numbers: 0xBF30 and the pair 0xF3AF 0x8003 each give code 3,
// a wfi. NOP, which is code 0, and codes above 4 come back as None, so they need no check.
Hint decodeHint(uint16_t first, uint16_t second) {
    unsigned code = 0;
    if (!isThumb32(first)) {
        if ((first & 0xFF0F) != 0xBF00) return Hint::None;  // with a mask: IT
        code = (first >> 4) & 0xF;
    } else {
        if (first != 0xF3AF || (second & 0xFF00) != 0x8000) return Hint::None;
        code = second & 0xFF;
    }
    switch (code) {
        case 1: return Hint::Yield;
        case 2: return Hint::Wfe;
        case 3: return Hint::Wfi;
        case 4: return Hint::Sev;
        default: return Hint::None;
    }
}


// A word-aligned check on the base register, unless the base is SP (always
// word aligned on this core) or PC (literal addresses are word aligned).
InstructionCheck wordAligned(unsigned base) {
    InstructionCheck check;
    if (base != kSp && base != kPc) {
        check.kind = InstructionCheck::Kind::WordAligned;
        check.reg = base;
    }
    // The callers are the 32-bit encodings; a 16-bit ldm or stm sets its check up itself.
    check.length = 4;
    return check;
}

}  // namespace

// Works from the encoding and config alone and reads no registers, so the answer holds for as long
// as config does. The order matters: hints come first, and floating point is tested before the
// load and store patterns, so an FPU that is off or has state to preserve is dealt with ahead of
// alignment.
InstructionCheck decodeCheck(uint16_t first, uint16_t second, const CoreConfig &config) {
    InstructionCheck check;
    if (decodeHint(first, second) != Hint::None) {
        check.kind = InstructionCheck::Kind::Hint;
        check.length = isThumb32(first) ? 4 : 2;
        return check;
    }
    if (!isThumb32(first)) {
        if ((first & 0xF000) == 0xC000) {  // ldm/stm: base in 10:8
            // Tested whatever config.unalignTrap says, since multi-word transfers must be word
            // aligned in any case. 0xCB06 has 3 in bits 10:8, so its base is r3.
            check.kind = InstructionCheck::Kind::WordAligned;
            check.reg = (first >> 8) & 7;
        } else if (config.unalignTrap) {
            const unsigned op = (first >> 9) & 7;
            // Values 2, 3 and 6 are strb, ldrsb and ldrb, which cannot be unaligned. SP-relative
            // and literal loads are left out too, as their addresses are word aligned by
            // construction.
            const bool registerForm = (first & 0xF000) == 0x5000 && op != 2 && op != 3 && op != 6;
            const bool immediateForm = (first & 0xF000) == 0x6000 || (first & 0xF000) == 0x8000;
            if (registerForm || immediateForm) check.kind = InstructionCheck::Kind::Access;
        }
        return check;
    }
    check.length = 4;
    const unsigned base = first & 0xF;
    // Bits 11:9 of the second halfword equal to 101 select coprocessors 10 and 11, the
    // floating-point ones.
    const bool coprocessor = (first & 0xEC00) == 0xEC00 && (second & 0x0E00) == 0x0A00;
    if (coprocessor) {
        // With state still to be preserved, even an enabled FPU needs a stop before the
        // instruction. judgeInstruction() tells the two cases apart by fpuEnabled.
        if (!config.fpuEnabled || config.lazyFp) {
            check.kind = InstructionCheck::Kind::FloatingPoint;
            return check;
        }
        // vldr, vstr, vldm, vstm (not the two-register moves)
        const bool transfer = ((first & 0xFE00) == 0xEC00 && (first & 0xFFE0) != 0xEC40) ||
                              (first & 0xFF00) == 0xED00;
        return transfer ? wordAligned(base) : check;
    }
    // The mask drops the base register and bit 5, the write-back flag, so both forms match.
    const uint16_t multiple = first & 0xFFD0;
    if (multiple == 0xE880 || multiple == 0xE890 || multiple == 0xE900 || multiple == 0xE910) {
        return wordAligned(base);  // ldm.w, stm.w, ldmdb, stmdb
    }
    if ((first & 0xFE40) == 0xE840) {
        // ldrd and strd have bit 8 (pre-indexed) or bit 5 (write-back) set. With both clear, the
        // pattern also holds tbb, tbh and the byte and halfword exclusives, whose addresses need
        // not be word aligned, so those leave without a check.
        const bool indexed = (first & (1u << 8)) || (first & (1u << 5));
        if (indexed) return wordAligned(base);  // ldrd, strd
        if ((first & 0xFFE0) == 0xE840) return wordAligned(base);  // ldrex, strex
        return check;
    }
    if ((first & 0xFFD0) == 0xFB90 && (second & 0xF0F0) == 0xF0F0) {  // sdiv, udiv
        if (config.divZeroTrap) {
            check.kind = InstructionCheck::Kind::Divide;
            // The divisor is the low four bits of the second halfword: 0xFBB0 0xF1F2 is udiv r1,
            // r0, r2, so reg is 2.
            check.reg = second & 0xF;
        }
        return check;
    }
    if (config.unalignTrap && (first & 0xFE00) == 0xF800) {
        // Bits 6:5 hold the size: 0xF8D0 (ldr.w from r0) gives 2 and 0xF8B0 (ldrh.w from r0) gives
        // 1.
        const unsigned size = (first >> 5) & 3;  // 0 byte, 1 halfword, 2 word
        if (size == 1 || size == 2) check.kind = InstructionCheck::Kind::Access;
    }
    return check;
}

// Needs at least one halfword and a size that ends on an instruction boundary, because the length
// is read from each first halfword. A 32-bit instruction followed by a 16-bit one is 6 bytes and
// counts as 2. selfLoop is set when the branch to itself is the whole block.
BlockShape decodeBlock(const uint8_t *bytes, uint32_t size) {
    BlockShape shape;
    for (uint32_t offset = 0; offset < size;) {
        const uint16_t halfword = halfwordAt(bytes + offset);
        offset += isThumb32(halfword) ? 4 : 2;
        ++shape.instructions;
    }
    const uint16_t first = halfwordAt(bytes);
    const uint16_t second = size >= 4 ? halfwordAt(bytes + 2) : 0;
    // `b .` in its 16-bit or 32-bit form.
    shape.selfLoop =
        (size == 2 && first == 0xE7FE) || (size == 4 && first == 0xF7FF && second == 0xBFFE);
    return shape;
}

// For the return address 0x08000105, bit 0 is dropped and the four bytes at 0x08000100 are read. A
// BL there gives 0x08000100; a BLX register in the second half gives 0x08000102. If neither
// matches, or the bytes cannot be read, the return address itself is the answer.
uint32_t callAddress(const Cpu &cpu, uint32_t returnAddress) {
    // The call is the BL (4 bytes) or BLX register (2 bytes) before the
    // return address.
    const uint32_t ret = returnAddress & ~1u;
    uint8_t bytes[4] = {};
    if (ret >= 4 && cpu.readMemory(ret - 4, bytes)) {
        const uint16_t first = halfwordAt(bytes);
        const uint16_t second = halfwordAt(bytes + 2);
        if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return ret - 4;
        if ((second & 0xFF87) == 0x4780) return ret - 2;
    }
    return ret;
}

// --- What a stop means ----------------------------------------------------

namespace {

// The default memory map's regions that never execute.
const char *executeNeverRegion(uint32_t address) {
    if (address >= 0x40000000 && address < 0x60000000) return "the peripheral region";
    if (address >= 0xA0000000 && address < 0xE0000000) return "the external device region";
    if (address >= 0xE0000000) return "the system region";
    return nullptr;
}

Fault usageFault(uint32_t pc, uint32_t status, std::string cause) {
    Fault fault;
    fault.raised = Exception::UsageFault;
    fault.pc = pc;
    fault.cfsr = status;
    fault.cause = std::move(cause);
    return fault;
}

// returnAddress is what the exception frame will hold: the faulting instruction itself for a
// fault, the instruction after it for a supervisor call.
Verdict deliver(Fault fault, uint32_t returnAddress) {
    Verdict verdict;
    verdict.action = Verdict::Action::Deliver;
    verdict.fault = std::move(fault);
    verdict.resumeAt = returnAddress;
    return verdict;
}


// The region is tested first: an execute-never address is a MemManage fault, and a failed fetch
// elsewhere is a bus error. In both cases pc is the address that could not be fetched, not the
// branch that led there.
Verdict instructionFetch(uint32_t address, const MemoryMap &memory, const std::string &prefix) {
    Fault fault;
    fault.pc = address;
    if (const char *region = executeNeverRegion(address)) {
        fault.raised = Exception::MemManage;
        fault.cfsr = fsr::kIaccviol;
        fault.cause = prefix + "instruction fetch from " + hex32(address) + " in " + region +
                      " (execute never)";
    } else {
        fault.raised = Exception::BusFault;
        fault.cfsr = fsr::kIbuserr;
        fault.cause = prefix + "instruction fetch from " + memory.describe(address) + " at " +
                      hex32(address);
    }
    return deliver(fault, address);
}

// Returned as 32 bits, so that undefinedCause() can shift the second halfword into the top of a
// word.
uint32_t readHalfword(const Cpu &cpu, uint32_t address) {
    uint8_t bytes[2] = {};
    cpu.readMemory(address, bytes);
    return halfwordAt(bytes);
}

// Erased flash reads as all ones, and SRAM nothing has written holds the
// paint: neither is an instruction. Code that runs into either is named for
// it; a halfword the image itself holds is the image's own.
std::string undefinedCause(const Cpu &cpu, uint32_t pc, const ElfImage *image) {
    const bool inImage =
        image && std::any_of(image->segments.begin(), image->segments.end(), [pc](const ElfSegment &s) {
            // An unsigned test of both ends of the segment. It uses the bytes the file holds, so a
            // zero-filled tail beyond them does not count as the image's.
            return pc - s.address < s.bytes.size();
        });
    const uint32_t word = readHalfword(cpu, pc) | readHalfword(cpu, pc + 2) << 16;
    if (!inImage && MemoryMap::inFlash(pc, 4) && word == 0xFFFFFFFF) {
        return "undefined instruction: erased flash at " + hex32(pc) + ", which the image does not program";
    }
    if (!inImage && MemoryMap::inSram(pc, 4) && word == kSramPaint) {
        return "undefined instruction: SRAM at " + hex32(pc) +
               " still holds the board's paint: nothing has written it since reset";
    }
    return "undefined instruction";
}

// Why the core found no coprocessor for an instruction: floating point is
// coprocessors 10 and 11, and this core has no other.
std::string noCoprocessorCause(const Cpu &cpu, uint32_t pc) {
    // Bits 11:8 of the second halfword hold the coprocessor number, so 0x0A10 names coprocessor
    // 10.
    const uint32_t coprocessor = (readHalfword(cpu, pc + 2) >> 8) & 0xF;
    if (coprocessor == 10 || coprocessor == 11) return "floating-point instruction with the FPU disabled";
    return "instruction for coprocessor " + std::to_string(coprocessor) + ", which this core lacks";
}

uint32_t regValue(const Cpu &cpu, unsigned reg) {
    return cpu.reg(static_cast<Reg>(static_cast<unsigned>(Reg::R0) + reg));
}

}  // namespace

// For bus errors stop.address is the data address, and the instruction has to be searched for; for
// the other faults it is a code address. A stop that calls for nothing returns the verdict as
// first set up, which resumes at stop.address.
Verdict judgeStop(const CpuStop &stop, const Cpu &cpu, const MemoryMap &memory, CoreState &state,
                  const ElfImage *image) {
    Verdict verdict;
    verdict.resumeAt = stop.address;
    switch (stop.kind) {
        case CpuStop::Kind::Requested:
            return verdict;
        case CpuStop::Kind::BusError:
        case CpuStop::Kind::WriteProtected: {
            Fault fault;
            fault.raised = Exception::BusFault;
            fault.cfsr = fsr::kPreciserr | fsr::kBfarvalid;
            fault.address = stop.address;
            fault.pc = locateFaultingInstruction(cpu, state.lastBlock, state.lastBlockSize,
                                                 stop.address);
            const std::string access = stop.write ? "store to " : "load from ";
            if (stop.kind == CpuStop::Kind::WriteProtected) {
                fault.cause = "store to " + memory.describe(stop.address) + " (read-only)";
            } else if (memory.absentAt(stop.address)) {
                fault.cause = access + memory.deviceAt(stop.address)->name() + ", which this chip lacks (--absent)";
            } else if (memory.gatedOff(stop.address)) {
                fault.cause = access + memory.deviceAt(stop.address)->name() + " while its clock is off";
            } else if (stop.write && stop.address < kSramBase &&
                       stop.address >= kSramBase - kStackOverflowWindow) {
                // This text is for stores less than or exactly kStackOverflowWindow bytes below
                // SRAM; a load from the same place is reported as an unmapped address.
                fault.cause = "stack overflow: store below the start of SRAM";
            } else {
                fault.cause = access + "unmapped address";
            }
            // The return address equals fault.pc, which ExceptionUnit::takeFault() requires before
            // it may ignore a bus fault.
            return deliver(fault, fault.pc);
        }
        case CpuStop::Kind::FetchError:
        case CpuStop::Kind::ExecuteNever:
            return instructionFetch(stop.address, memory, "");
        case CpuStop::Kind::UndefinedInstruction:
            return deliver(usageFault(stop.address, fsr::kUndefinstr, undefinedCause(cpu, stop.address, image)),
                           stop.address);
        case CpuStop::Kind::InvalidState:
            return deliver(usageFault(stop.address, fsr::kInvstate,
                                      "invalid state: execution at " + hex32(stop.address) +
                                          " with the Thumb bit clear (a branch to an even address)"),
                           stop.address);
        case CpuStop::Kind::Unaligned:
            return deliver(usageFault(stop.address, fsr::kUnaligned,
                                      "unaligned access by an exclusive load or store"),
                           stop.address);
        case CpuStop::Kind::NoCoprocessor:
            return deliver(usageFault(stop.address, fsr::kNocp, noCoprocessorCause(cpu, stop.address)),
                           stop.address);
        case CpuStop::Kind::SupervisorCall: {
            Fault fault;
            // The core has already moved past the 2-byte svc, so pc steps back for the report
            // while the handler returns to the next instruction. takeFault() goes by taken when
            // raised is None.
            fault.taken = Exception::SvCall;
            fault.pc = stop.address - 2;
            fault.cause = "supervisor call with no handler of its own";
            return deliver(fault, stop.address);
        }
        case CpuStop::Kind::Breakpoint: {
            Fault fault;
            // pc and the return address both stay on the breakpoint instruction, so a handler that
            // returns without changing its frame meets it again.
            fault.pc = stop.address;
            fault.hfsr = fsr::kDebugevt;
            fault.cause = "breakpoint with no debugger attached";
            return deliver(fault, stop.address);
        }
        case CpuStop::Kind::ExceptionReturn:
            if (state.handlerMode) {
                verdict.action = Verdict::Action::Return;
                // Bit 0 belongs to the EXC_RETURN value but not to a code address, so it is put
                // back: 0xfffffff8 becomes 0xfffffff9.
                verdict.resumeAt = stop.address | 1;
                return verdict;
            }
            // In thread mode an EXC_RETURN value is a plain address, in the
            // system region, which never executes.
            return instructionFetch(stop.address, memory,
                                    "branch to the EXC_RETURN value " + hex32(stop.address | 1) +
                                        " in thread mode, where no exception is active: ");
        case CpuStop::Kind::Halted: {
            // The engine sleeps on a wfi it ran; the instruction before pc.
            const uint32_t pc = decodeHint(readHalfword(cpu, stop.address - 2), 0) == Hint::Wfi
                                    ? stop.address - 2
                                    : stop.address - 4;
            verdict.action = Verdict::Action::Sleep;
            verdict.sleepAt = pc;
            verdict.resumeAt = stop.address;
            return verdict;
        }
        case CpuStop::Kind::CheckFailed: {
            // No verdict from judgeInstruction() means the registers are in order this time, and
            // the run resumes at the same instruction.
            if (auto refused = judgeInstruction(cpu, stop.address, state, image)) return *refused;
            return verdict;
        }
        case CpuStop::Kind::Other: {
            Fault fault;
            fault.pc = stop.address;
            fault.cause = stop.engineMessage;
            return deliver(fault, stop.address);
        }
    }
    return verdict;
}

// Decodes the instruction afresh from memory with the settings in state.config. nullopt means it
// may run as it is; a Verdict says what has to happen instead.
std::optional<Verdict> judgeInstruction(const Cpu &cpu, uint32_t address, CoreState &state,
                                        const ElfImage *) {
    const uint16_t first = static_cast<uint16_t>(readHalfword(cpu, address));
    const uint16_t second = static_cast<uint16_t>(readHalfword(cpu, address + 2));
    const InstructionCheck check = decodeCheck(first, second, state.config);
    const uint32_t next = address + check.length;
    switch (check.kind) {
        case InstructionCheck::Kind::None:
            return std::nullopt;
        case InstructionCheck::Kind::Hint: {
            const Hint hint = decodeHint(first, second);
            Verdict skip;
            skip.resumeAt = next;  // the engine does not run these hints itself
            switch (hint) {
                case Hint::Sev:
                    skip.action = Verdict::Action::Event;
                    skip.sleepAt = address;
                    return skip;
                case Hint::Yield:
                    return skip;
                case Hint::Wfe:
                case Hint::Wfi:
                    skip.action = Verdict::Action::Sleep;
                    skip.sleepAt = address;
                    skip.wfe = hint == Hint::Wfe;
                    return skip;
                case Hint::None:
                    break;
            }
            return std::nullopt;
        }
        case InstructionCheck::Kind::FloatingPoint:
            if (state.config.fpuEnabled) {
                // Lazy preservation reserved room for the FP state: the
                // board stacks it before the instruction runs.
                Verdict preserve;
                preserve.action = Verdict::Action::PreserveFp;
                preserve.resumeAt = address;
                return preserve;
            }
            return deliver(usageFault(address, fsr::kNocp,
                                      "floating-point instruction with the FPU disabled"),
                           address);
        case InstructionCheck::Kind::WordAligned: {
            const uint32_t base = regValue(cpu, check.reg);
            // The base alone decides, because the offsets of these encodings are multiples of 4.
            // 0x20000002 leaves 2 and faults; 0x20000004 leaves 0 and runs.
            if ((base & 3) == 0) return std::nullopt;
            Fault fault = usageFault(address, fsr::kUnaligned,
                                     "unaligned access: a multi-word or exclusive access at " +
                                         hex32(base) + ", which must be word aligned");
            return deliver(fault, address);
        }
        case InstructionCheck::Kind::Access: {
            unsigned size = 0;
            const auto target = accessAddress(cpu, address, size);
            // size is 2 or 4 here, so size - 1 masks the bits that must be zero: 0x20000002 faults
            // as a word access and passes as a halfword. An instruction whose address cannot be
            // worked out is let through.
            if (!target || size < 2 || (*target & (size - 1)) == 0) return std::nullopt;
            return deliver(usageFault(address, fsr::kUnaligned,
                                      "unaligned access to " + hex32(*target) + " (" +
                                          std::to_string(size) +
                                          " bytes) with CCR.UNALIGN_TRP set"),
                           address);
        }
        case InstructionCheck::Kind::Divide:
            if (regValue(cpu, check.reg) != 0) return std::nullopt;
            return deliver(usageFault(address, fsr::kDivbyzero,
                                      "division by zero with CCR.DIV_0_TRP set"),
                           address);
    }
    return std::nullopt;
}

// Walks the block from its start and returns the first instruction whose operands reach
// faultAddress, using the registers as they stand at the stop. If none matches, or an instruction
// cannot be decoded, blockStart is returned.
uint32_t locateFaultingInstruction(const Cpu &cpu, uint32_t blockStart, uint32_t blockSize,
                                   uint32_t faultAddress) {
    Disassembler &disassembler = Disassembler::kept(true);
    for (uint32_t pc = blockStart; pc < blockStart + blockSize;) {
        cs_insn *insn = disassembler.decode(cpu, pc);
        if (!insn) break;
        const bool match = touches(cpu, *insn, faultAddress);
        const uint32_t size = insn->size;
        cs_free(insn, 1);
        if (match) return pc;
        pc += size;
    }
    return blockStart;
}

// length is written just on success, so a caller must set it beforehand. An address that cannot be
// read or decoded gives an empty string, which describeFault() takes as a sign to leave the
// instruction out.
std::string disassemble(const Cpu &cpu, uint32_t address, unsigned *length) {
    cs_insn *insn = Disassembler::kept(false).decode(cpu, address);
    if (!insn) return "";
    std::string text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    if (length) *length = insn->size;
    cs_free(insn, 1);
    return text;
}

namespace {

// If demangling fails, the name is returned as it is. On success the buffer comes from malloc(),
// hence the copy and std::free().
std::string demangle(const std::string &name) {
    int status = 0;
    char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !plain) return name;
    std::string out = plain;
    std::free(plain);
    return out;
}

}  // namespace

std::string waitsForever(const char *instruction, uint32_t pc, const char *what, const ElfImage *image) {
    return std::string("boardsim: firmware waits forever: ") + instruction + " at " + codeAddress(pc, image) +
           " with " + what + "\n";
}

std::string hex32(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

std::string codeAddress(uint32_t address, const ElfImage *image) {
    std::string text = hex32(address);
    if (const ElfSymbol *symbol = image ? image->symbolAt(address) : nullptr) {
        // Thumb function symbols carry bit 0, which is cleared first: with a symbol value of
        // 0x08000101, address 0x08000106 is printed with +0x6. At the function's first instruction
        // the offset is left out.
        const uint32_t offset = address - (symbol->value & ~1u);
        text += " (" + demangle(symbol->name);
        if (offset) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "+0x%x", offset);
            text += buffer;
        }
        text += ')';
    }
    return text;
}

namespace {

struct StatusBit {
    uint32_t mask;
    const char *name;
};
constexpr StatusBit kCfsrBits[] = {
    {fsr::kIaccviol, "IACCVIOL"},   {fsr::kDaccviol, "DACCVIOL"},   {fsr::kMunstkerr, "MUNSTKERR"},
    {fsr::kMstkerr, "MSTKERR"},     {fsr::kMlsperr, "MLSPERR"},     {fsr::kMmarvalid, "MMARVALID"},
    {fsr::kIbuserr, "IBUSERR"},     {fsr::kPreciserr, "PRECISERR"}, {fsr::kImpreciserr, "IMPRECISERR"},
    {fsr::kUnstkerr, "UNSTKERR"},   {fsr::kStkerr, "STKERR"},       {fsr::kLsperr, "LSPERR"},
    {fsr::kBfarvalid, "BFARVALID"}, {fsr::kUndefinstr, "UNDEFINSTR"}, {fsr::kInvstate, "INVSTATE"},
    {fsr::kInvpc, "INVPC"},         {fsr::kNocp, "NOCP"},           {fsr::kUnaligned, "UNALIGNED"},
    {fsr::kDivbyzero, "DIVBYZERO"},
};
constexpr StatusBit kHfsrBits[] = {
    {fsr::kVecttbl, "VECTTBL"}, {fsr::kForced, "FORCED"}, {fsr::kDebugevt, "DEBUGEVT"}};

// Names appear in the order of the table. A set bit without a row shows in the hex value alone,
// and with no names at all the brackets are left out.
std::string withBits(const char *name, uint32_t value, std::span<const StatusBit> bits) {
    std::string text = std::string(name) + " " + hex32(value);
    std::string names;
    for (const StatusBit &bit : bits) {
        if (value & bit.mask) names += std::string(names.empty() ? "" : " ") + bit.name;
    }
    return names.empty() ? text : text + " (" + names + ")";
}

// "CFSR 0x00008200 (PRECISERR BFARVALID), HFSR 0x40000000 (FORCED), BFAR 0x4000c018"
std::string statusText(const FaultStatus &status) {
    std::string text = withBits("CFSR", status.cfsr, kCfsrBits) + ", " +
                       withBits("HFSR", status.hfsr, kHfsrBits);
    // The address registers are meaningful just while their valid bits are set, so they are
    // printed on that condition.
    if (status.cfsr & fsr::kMmarvalid) text += ", MMFAR " + hex32(status.mmfar);
    if (status.cfsr & fsr::kBfarvalid) text += ", BFAR " + hex32(status.bfar);
    return text;
}

}  // namespace

// Prints fault.status, the register values read back after recordFault(), and not the fault's own
// cfsr and hfsr. Lines with nothing to show, such as the instruction at an unreadable pc or a
// missing address, are left out.
std::string describeFault(const Cpu &cpu, const Fault &fault, const ElfImage *image,
                          std::optional<uint32_t> parkedAt) {
    std::string text = std::string("boardsim: ") + exceptionName(fault.taken);
    if (fault.raised != Exception::None && fault.raised != fault.taken) {
        text += std::string(" (escalated from ") + exceptionName(fault.raised) + ")";
    }
    text += ": " + fault.cause + "\n";
    text += "  faulting pc:  " + codeAddress(fault.pc, image) + "\n";
    unsigned length = 0;
    const std::string instruction = disassemble(cpu, fault.pc, &length);
    if (!instruction.empty()) {
        uint8_t bytes[4] = {};
        cpu.readMemory(fault.pc, std::span<uint8_t>(bytes, length));
        char encoding[16];
        if (length == 4) {
            std::snprintf(encoding, sizeof encoding, "%04x %04x", halfwordAt(bytes), halfwordAt(bytes + 2));
        } else {
            std::snprintf(encoding, sizeof encoding, "%04x", halfwordAt(bytes));
        }
        text += std::string("  instruction:  ") + encoding + "  " + instruction + "\n";
    }
    if (fault.address) text += "  address:      " + hex32(*fault.address) + "\n";
    text += "  status:       " + statusText(fault.status) + "\n";
    if (parkedAt) {
        text += "  handler parked at " + codeAddress(*parkedAt, image) + "\n";
    }
    return text;
}

}  // namespace boardsim
