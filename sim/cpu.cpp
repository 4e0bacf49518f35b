/*
 * Runs guest code on a Unicorn Cortex-M4 and turns whatever ends a run into a CpuStop. The engine
 * calls back through static functions, which find their object in the user pointer registered with
 * them. During run(), the fault callbacks leave their finding in lastFault_ and set faulted_, and
 * run() prefers that record to the engine's own error code. Setup and mapping calls throw on
 * failure, while guest memory accesses report it as false.
 */
#include "cpu.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

namespace boardsim {

namespace {

int unicornReg(Reg r) {
    switch (r) {
        case Reg::R0: return UC_ARM_REG_R0;
        case Reg::R1: return UC_ARM_REG_R1;
        case Reg::R2: return UC_ARM_REG_R2;
        case Reg::R3: return UC_ARM_REG_R3;
        case Reg::R4: return UC_ARM_REG_R4;
        case Reg::R5: return UC_ARM_REG_R5;
        case Reg::R6: return UC_ARM_REG_R6;
        case Reg::R7: return UC_ARM_REG_R7;
        case Reg::R8: return UC_ARM_REG_R8;
        case Reg::R9: return UC_ARM_REG_R9;
        case Reg::R10: return UC_ARM_REG_R10;
        case Reg::R11: return UC_ARM_REG_R11;
        case Reg::R12: return UC_ARM_REG_R12;
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
    }
    return UC_ARM_REG_INVALID;
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

}  // namespace

// The engine keeps `this` for its callbacks, so the object must stay at one address for its whole
// life. A hook range that begins at 1 and ends at 0 is Unicorn's way to cover all addresses.
Cpu::Cpu() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
          "opening the core");
    // Unicorn takes the model only before the engine is first used, so this precedes the hooks.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "selecting Cortex-M4");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Cpu::onBlock), this, 1,
                      0),
          "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Cpu::onInvalid),
                      this, 1, 0),
          "memory fault hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Cpu::onInterrupt), this,
                      1, 0),
          "exception hook");
}

Cpu::~Cpu() { uc_close(uc_); }

void Cpu::mapMemory(uint32_t address, uint32_t size, unsigned permissions) {
    uint32_t prot = 0;
    if (permissions & kRead) prot |= UC_PROT_READ;
    if (permissions & kWrite) prot |= UC_PROT_WRITE;
    if (permissions & kExec) prot |= UC_PROT_EXEC;
    check(uc_mem_map(uc_, address, size, prot), "mapping memory");
}

// The guest works directly in `buffer`, with no copy made, so the buffer must outlive the mapping.
void Cpu::mapHostMemory(uint32_t address, uint32_t size, unsigned permissions, void *buffer) {
    uint32_t prot = 0;
    if (permissions & kRead) prot |= UC_PROT_READ;
    if (permissions & kWrite) prot |= UC_PROT_WRITE;
    if (permissions & kExec) prot |= UC_PROT_EXEC;
    check(uc_mem_map_ptr(uc_, address, size, prot, buffer), "mapping memory");
}

void Cpu::mapMmio(uint32_t address, uint32_t size, MmioRead read, MmioWrite write) {
    // Held on the heap because the engine keeps this raw pointer; it must not move when mmio_
    // changes.
    auto mmio = std::make_unique<Mmio>(Mmio{std::move(read), std::move(write)});
    check(uc_mmio_map(uc_, address, size, &Cpu::onMmioRead, mmio.get(), &Cpu::onMmioWrite,
                      mmio.get()),
          "mapping a peripheral");
    mmio_[address] = std::move(mmio);
}

void Cpu::unmap(uint32_t address, uint32_t size) {
    check(uc_mem_unmap(uc_, address, size), "unmapping");
    // Handlers go only once the engine no longer points at them. They are found by the region's
    // start address; for plain memory nothing is erased.
    mmio_.erase(address);
}

bool Cpu::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    return uc_mem_write(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Cpu::readMemory(uint32_t address, std::span<uint8_t> bytes) const {
    return uc_mem_read(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Cpu::readWord(uint32_t address, uint32_t &value) const {
    uint8_t bytes[4];
    if (!readMemory(address, bytes)) return false;
    // Little-endian whatever the host: bytes 78 56 34 12 give 0x12345678. The top byte is cast
    // first because shifting a promoted int by 24 could reach its sign bit. On a failed read
    // `value` keeps what it had.
    value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

bool Cpu::writeWord(uint32_t address, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return writeMemory(address, bytes);
}

uint32_t Cpu::reg(Reg r) const {
    uint32_t value = 0;
    uc_reg_read(uc_, unicornReg(r), &value);
    return value;
}

void Cpu::setReg(Reg r, uint32_t value) { uc_reg_write(uc_, unicornReg(r), &value); }

// Fetches all five in one engine call instead of five; ids and values must keep the same order.
void Cpu::callRegisters(std::array<uint32_t, 4> &args, uint32_t &lr) const {
    int ids[5] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_LR};
    void *values[5] = {&args[0], &args[1], &args[2], &args[3], &lr};
    uc_reg_read_batch(uc_, ids, values, 5);
}

CpuStop Cpu::run(uint32_t pc) {
    running_ = true;
    stopRequested_ = false;
    faulted_ = false;
    // Bit 0 selects Thumb state, the only one an M-profile core has: 0x08000100 starts as
    // 0x08000101. The two zeros set no time or instruction limit.
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
    running_ = false;
    // Tested before `err`, since onInterrupt ends the run with a plain stop that the engine
    // reports as UC_ERR_OK, which would otherwise pass for a requested one.
    if (faulted_) {
        return lastFault_;
    }
    CpuStop ended;
    switch (err) {
        case UC_ERR_OK:
            ended.kind = CpuStop::Kind::Requested;
            break;
        case UC_ERR_INSN_INVALID:
            ended.kind = CpuStop::Kind::InvalidInstruction;
            ended.address = reg(Reg::PC);
            break;
        default:
            ended.kind = CpuStop::Kind::Exception;
            ended.address = reg(Reg::PC);
            ended.engineMessage = uc_strerror(err);
            break;
    }
    return ended;
}

void Cpu::stop() {
    // Outside a run this does nothing, and run() clears the flag on starting, so a stop cannot be
    // stored up for the next run. Repeated calls within a run reach the engine once.
    if (running_ && !stopRequested_) {
        stopRequested_ = true;
        uc_emu_stop(uc_);
    }
}

void Cpu::onBlock(uc_struct *, uint64_t address, uint32_t size, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (cpu->blockHook_) cpu->blockHook_(cpu->blockContext_, static_cast<uint32_t>(address), size);
}

bool Cpu::onInvalid(uc_struct *, int type, uint64_t address, int size, int64_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    CpuStop &fault = cpu->lastFault_;
    // Cleared first so that write or fetch flags from an earlier fault do not carry over.
    fault = CpuStop{};
    fault.address = static_cast<uint32_t>(address);
    fault.size = static_cast<unsigned>(size);
    switch (type) {
        case UC_MEM_READ_UNMAPPED: fault.kind = CpuStop::Kind::Unmapped; break;
        case UC_MEM_WRITE_UNMAPPED: fault.kind = CpuStop::Kind::Unmapped; fault.write = true; break;
        case UC_MEM_FETCH_UNMAPPED: fault.kind = CpuStop::Kind::Unmapped; fault.fetch = true; break;
        case UC_MEM_WRITE_PROT: fault.kind = CpuStop::Kind::WriteProtected; fault.write = true; break;
        case UC_MEM_FETCH_PROT: fault.kind = CpuStop::Kind::FetchProtected; fault.fetch = true; break;
        // Other kinds, plain protected reads among them, are reported as unmapped with write and
        // fetch clear.
        default: fault.kind = CpuStop::Kind::Unmapped; break;
    }
    cpu->faulted_ = true;
    return false;  // the access fails and the run ends
}

void Cpu::onInterrupt(uc_struct *uc, uint32_t number, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    cpu->lastFault_ = CpuStop{};
    cpu->lastFault_.kind = CpuStop::Kind::Exception;
    cpu->lastFault_.exception = number;
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    cpu->lastFault_.address = pc;
    cpu->faulted_ = true;
    // Calls the engine directly, leaving stopRequested_ for stops asked for through stop().
    uc_emu_stop(uc);
}

uint64_t Cpu::onMmioRead(uc_struct *, uint64_t offset, unsigned size, void *mmio) {
    // The offset counts from the start of the mapped region, so handlers never see absolute
    // addresses.
    return static_cast<Mmio *>(mmio)->read(static_cast<uint32_t>(offset), size);
}

void Cpu::onMmioWrite(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *mmio) {
    static_cast<Mmio *>(mmio)->write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value),
                                     size);
}

}  // namespace boardsim
