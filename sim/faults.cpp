/*
 * Models how an M-class core takes an exception, and turns a fault into a readable report.
 * enterException() works on the Cpu directly: it stacks the frame, then points SP, LR and PC at
 * the handler. locateFaultingInstruction() walks a block through Capstone and puts each
 * instruction to touches(), which needs the registers as the fault left them, so it has to run
 * before enterException() changes them. describeFault() joins a filled-in Fault, a fresh
 * disassembly and any symbol names from the ElfImage into the text.
 */
#include "faults.h"

#include <capstone/capstone.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "cpu.h"
#include "elf_file.h"
#include "memory_map.h"

namespace boardsim {

namespace {

// Owns one Capstone handle for Thumb code. Copying is deleted because two owners would close the
// same handle twice.
class Disassembler {
public:
    Disassembler() {
        ok_ = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS),
                      &handle_) == CS_ERR_OK;
        // Without detail Capstone leaves insn->detail null, and touches() reads the operands
        // through it.
        if (ok_) cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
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
        // The first halfword has to be readable; the second is a best effort, so a 2-byte
        // instruction at the very end of a region still decodes, with zeros behind it.
        if (!cpu.readMemory(address, std::span<uint8_t>(bytes, 2))) return nullptr;
        cpu.readMemory(address + 2, std::span<uint8_t>(bytes + 2, 2));
        cs_insn *insn = nullptr;
        if (cs_disasm(handle_, bytes, sizeof bytes, address, 1, &insn) != 1) return nullptr;
        return insn;
    }

private:
    csh handle_ = 0;
    bool ok_ = false;
};

std::optional<uint32_t> registerValue(const Cpu &cpu, unsigned reg, uint32_t insnAddress) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        return cpu.reg(static_cast<Reg>(static_cast<unsigned>(Reg::R0) + (reg - ARM_REG_R0)));
    }
    switch (reg) {
        case ARM_REG_SP: return cpu.reg(Reg::SP);
        case ARM_REG_LR: return cpu.reg(Reg::LR);
        // The Thumb pc reads as the instruction's address plus 4, rounded down to a word: at 0x102
        // that is 0x106, then 0x104.
        case ARM_REG_PC: return (insnAddress + 4) & ~3u;  // as a literal base
        default: return std::nullopt;
    }
}

// Does the instruction, run with the current registers, touch `address`?
bool touches(const Cpu &cpu, const cs_insn &insn, uint32_t address) {
    const cs_arm &arm = insn.detail->arm;
    const auto inRange = [address](uint32_t low, uint32_t bytes) {
        // One unsigned comparison checks both ends, as an address below low wraps to a huge
        // difference. With low 0x20000000 and 8 bytes, 0x20000004 gives 4 and matches; 0x1ffffffc
        // gives 0xfffffffc and does not.
        return address - low < bytes;
    };
    switch (insn.id) {
        case ARM_INS_PUSH: {
            const uint32_t sp = cpu.reg(Reg::SP);
            // A faulting push has not moved sp, so its words lie below it: three registers with sp
            // at 0x20000100 cover 0x200000f4 to 0x200000ff.
            return inRange(sp - 4 * arm.op_count, 4 * arm.op_count);
        }
        case ARM_INS_POP: return inRange(cpu.reg(Reg::SP), 4 * arm.op_count);
        case ARM_INS_STM: case ARM_INS_LDM: case ARM_INS_STMDB: case ARM_INS_LDMDB: {
            if (arm.op_count < 1 || arm.operands[0].type != ARM_OP_REG) return false;
            const auto base = registerValue(cpu, arm.operands[0].reg, insn.address);
            if (!base) return false;
            const uint32_t bytes = 4 * (arm.op_count - 1);
            const bool down = insn.id == ARM_INS_STMDB || insn.id == ARM_INS_LDMDB;
            return inRange(down ? *base - bytes : *base, bytes);
        }
        default: break;
    }
    for (unsigned i = 0; i < arm.op_count; ++i) {
        const cs_arm_op &op = arm.operands[i];
        if (op.type != ARM_OP_MEM) continue;
        const auto base = registerValue(cpu, op.mem.base, insn.address);
        if (!base) continue;
        uint32_t ea = *base + static_cast<uint32_t>(op.mem.disp);
        if (op.mem.index != ARM_REG_INVALID) {
            const auto index = registerValue(cpu, op.mem.index, insn.address);
            if (!index) continue;
            const uint32_t scaled = *index << (op.shift.type == ARM_SFT_LSL ? op.shift.value : 0);
            ea += op.mem.scale < 0 ? 0 - scaled : scaled;
        }
        // The access width is not looked up: 8 bytes reach as far as a doubleword, so a narrower
        // access also matches a little beyond its own bytes.
        if (inRange(ea, 8)) return true;
    }
    return false;
}

}  // namespace

const char *exceptionName(Exception exception) {
    switch (exception) {
        case Exception::None: return "none";
        case Exception::Nmi: return "NMI";
        case Exception::HardFault: return "HardFault";
        case Exception::MemManage: return "MemManage";
        case Exception::BusFault: return "BusFault";
        case Exception::UsageFault: return "UsageFault";
        case Exception::SvCall: return "SVCall";
    }
    return "exception";
}

bool enterException(Cpu &cpu, Exception exception, uint32_t returnAddress, std::string &whyNot) {
    uint32_t sp = cpu.reg(Reg::SP);
    uint32_t xpsr = cpu.reg(Reg::XPSR);
    const bool realign = sp & 4;
    // Eight words are 32 bytes, and rounding down to 8 adds the padding word when sp was only
    // 4-aligned: 0x20001004 becomes 0x20000fe4, then 0x20000fe0. Bit 9 lets the exception return
    // undo that.
    sp = (sp - 32) & ~7u;
    if (realign) xpsr |= 1u << 9;
    const uint32_t frame[8] = {cpu.reg(Reg::R0), cpu.reg(Reg::R1), cpu.reg(Reg::R2),
                               cpu.reg(Reg::R3), cpu.reg(Reg::R12), cpu.reg(Reg::LR),
                               returnAddress & ~1u, xpsr};
    // Checked before anything is written, so a stack that has run out leaves memory and registers
    // as they were.
    if (!MemoryMap::inSram(sp, sizeof frame)) {
        whyNot = "the exception frame at " + hex32(sp) + " is outside SRAM (core locks up)";
        return false;
    }
    for (unsigned i = 0; i < 8; ++i) cpu.writeWord(sp + 4 * i, frame[i]);
    uint32_t handler = 0;
    // The exception number indexes the table of words at address 0, so HardFault (3) is read from
    // 0x0000000c. On failure the frame is already in memory, but SP, LR and PC are unchanged.
    if (!cpu.readWord(4 * static_cast<uint32_t>(exception), handler) || handler == 0) {
        whyNot = std::string("vector table has no ") + exceptionName(exception) + " handler";
        return false;
    }
    cpu.setReg(Reg::SP, sp);
    cpu.setReg(Reg::LR, kExcReturnThreadMsp);
    cpu.setReg(Reg::PC, handler | 1);
    return true;
}

uint32_t locateFaultingInstruction(const Cpu &cpu, uint32_t blockStart, uint32_t blockSize,
                                   uint32_t faultAddress) {
    Disassembler disassembler;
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

std::string disassemble(const Cpu &cpu, uint32_t address, unsigned *length) {
    Disassembler disassembler;
    cs_insn *insn = disassembler.decode(cpu, address);
    if (!insn) return "";
    std::string text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    if (length) *length = insn->size;
    cs_free(insn, 1);
    return text;
}

namespace {

std::string demangle(const std::string &name) {
    int status = 0;
    char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // Names the demangler rejects, such as those of C functions, come back unchanged.
    if (status != 0 || !plain) return name;
    std::string out = plain;
    std::free(plain);
    return out;
}

}  // namespace

std::string hex32(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

std::string codeAddress(uint32_t address, const ElfImage *image) {
    std::string text = hex32(address);
    if (const ElfSymbol *symbol = image ? image->symbolAt(address) : nullptr) {
        // A Thumb function's symbol value has bit 0 set, which would make the offset one too
        // small: with 0x32d, address 0x344 gives 0x344 - 0x32c = 0x18.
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

std::string describeFault(const Cpu &cpu, const Fault &fault, const ElfImage *image,
                          std::optional<uint32_t> parkedAt) {
    std::string text = std::string("boardsim: ") + exceptionName(fault.taken);
    if (fault.raised != Exception::None) {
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
            // Each halfword is little-endian in memory and printed as a value, first halfword
            // first: bytes df f8 04 10 become "f8df 1004".
            std::snprintf(encoding, sizeof encoding, "%04x %04x", bytes[0] | bytes[1] << 8,
                          bytes[2] | bytes[3] << 8);
        } else {
            std::snprintf(encoding, sizeof encoding, "%04x", bytes[0] | bytes[1] << 8);
        }
        text += std::string("  instruction:  ") + encoding + "  " + instruction + "\n";
    }
    if (fault.address) text += "  address:      " + hex32(*fault.address) + "\n";
    if (parkedAt) {
        text += "  handler parked at " + codeAddress(*parkedAt, image) + "\n";
    }
    return text;
}

}  // namespace boardsim
