#include "chip/devices/scb.h"

namespace boardsim {

namespace {

constexpr uint32_t kCfsrBits = 0x030FBFBB;  // the status bits of MMFSR, BFSR, UFSR
constexpr uint32_t kHfsrBits = fsr::kVecttbl | fsr::kForced | fsr::kDebugevt;

constexpr uint32_t kShcsrMemFaultEnable = 1u << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1u << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1u << 18;

uint32_t activeBit(Exception exception) {
    switch (exception) {
        case Exception::MemManage: return 1u << 0;
        case Exception::BusFault: return 1u << 1;
        case Exception::UsageFault: return 1u << 3;
        case Exception::SvCall: return 1u << 7;
        default: return 0;  // HardFault and NMI have no active bit here
    }
}

}  // namespace

// CCR: NONBASETHRDENA, USERSETMPEND, the two traps, BFHFNMIGN, STKALIGN.
// SHCSR: the enables, pending and active bits. CPACR: only CP10 and CP11
// exist.
const Register Scb::kRegisters[] = {
    {.offset = kCpuid, .name = "CPUID", .reset = kCpuidM4, .access = Access::ReadOnly},
    {.offset = kCcr, .name = "CCR", .reset = kCcrReset, .writable = 0x0000031B,
     .write = writeEffect<&Scb::writeControl>},
    {.offset = kShcsr, .name = "SHCSR", .writable = 0x0007FD8B},
    {.offset = kCfsr, .name = "CFSR", .writable = kCfsrBits, .access = Access::WriteOneClear},
    {.offset = kHfsr, .name = "HFSR", .writable = kHfsrBits, .access = Access::WriteOneClear},
    {.offset = kMmfar, .name = "MMFAR"},
    {.offset = kBfar, .name = "BFAR"},
    {.offset = kCpacr, .name = "CPACR", .writable = 0x00F00000,
     .write = writeEffect<&Scb::writeControl>},
    // TRCENA, the monitor bits and the vector catches.
    {.offset = kDemcr, .name = "DEMCR", .writable = 0x010F07F1, .write = writeEffect<&Scb::writeDemcr>},
};

Scb::Scb() : Device("scs", kBase, 0x1000, kRegisters) {}

void Scb::writeControl(unsigned, uint32_t value, uint32_t &stored) {
    if (stored == value) return;
    stored = value;
    if (configListener_) configListener_();
}

void Scb::writeDemcr(unsigned, uint32_t value, uint32_t &stored) {
    const bool was = (stored & kDemcrTrcena) != 0;
    stored = value;
    if (traceListener_ && was != traceEnabled()) traceListener_(traceEnabled());
}

CoreConfig Scb::config() const {
    CoreConfig config;
    config.fpuEnabled = (reg(kCpacr) & kCpacrFpuFull) == kCpacrFpuFull;
    config.unalignTrap = (reg(kCcr) & kCcrUnalignTrap) != 0;
    config.divZeroTrap = (reg(kCcr) & kCcrDivZeroTrap) != 0;
    config.stackAlign = (reg(kCcr) & kCcrStackAlign) != 0;
    return config;
}

bool Scb::handlerEnabled(Exception exception) const {
    switch (exception) {
        case Exception::MemManage: return reg(kShcsr) & kShcsrMemFaultEnable;
        case Exception::BusFault: return reg(kShcsr) & kShcsrBusFaultEnable;
        case Exception::UsageFault: return reg(kShcsr) & kShcsrUsageFaultEnable;
        default: return false;
    }
}

void Scb::recordFault(const Fault &fault, Exception taken) {
    reg(kCfsr) |= fault.cfsr & kCfsrBits;
    reg(kHfsr) |= fault.hfsr & kHfsrBits;
    if (fault.address && (fault.cfsr & fsr::kBfarvalid)) reg(kBfar) = *fault.address;
    if (fault.address && (fault.cfsr & fsr::kMmarvalid)) reg(kMmfar) = *fault.address;
    reg(kShcsr) |= activeBit(taken);
}

}  // namespace boardsim
