/*
 * Holds the core's configuration and fault status registers, and turns their bits into answers for
 * the rest of the simulator. Guest writes pass through masks that keep unsupported bits at zero,
 * and a listener is called when a write changes the decoded CoreConfig. recordFault() fills in the
 * status that a guest fault handler then reads and clears.
 */
#include "scb.h"

namespace boardsim {

namespace {

// The bits software can write.
constexpr uint32_t kCcrWritable = 0x0000031B;    // NONBASETHRDENA, USERSETMPEND, traps, BFHFNMIGN, STKALIGN
constexpr uint32_t kShcsrWritable = 0x0007FD8B;  // enables, pending and active bits
constexpr uint32_t kCfsrBits = 0x030FBFBB;        // the status bits of MMFSR, BFSR, UFSR
constexpr uint32_t kHfsrBits = fsr::kVecttbl | fsr::kForced | fsr::kDebugevt;
constexpr uint32_t kCpacrWritable = 0x00F00000;  // only CP10 and CP11 exist

constexpr uint32_t kShcsrMemFaultEnable = 1u << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1u << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1u << 18;

// These are SHCSR bit positions, merged into shcsr_ by recordFault().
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

void Scb::reset() {
    ccr_ = kCcrReset;
    shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
}

uint32_t Scb::read(uint32_t offset, unsigned) {
    switch (offset) {
        case kCpuid: return kCpuidM4;
        case kCcr: return ccr_;
        case kShcsr: return shcsr_;
        case kCfsr: return cfsr_;
        case kHfsr: return hfsr_;
        case kMmfar: return mmfar_;
        case kBfar: return bfar_;
        case kCpacr: return cpacr_;
        default: return 0;
    }
}

void Scb::write(uint32_t offset, uint32_t value, unsigned) {
    const CoreConfig before = config();
    switch (offset) {
        case kCcr: ccr_ = value & kCcrWritable; break;
        case kShcsr: shcsr_ = value & kShcsrWritable; break;
        // Status bits clear where ones are written: with 0x82 set, writing 0x80 leaves 0x02.
        case kCfsr: cfsr_ &= ~(value & kCfsrBits); break;
        case kHfsr: hfsr_ &= ~(value & kHfsrBits); break;
        case kMmfar: mmfar_ = value; break;
        case kBfar: bfar_ = value; break;
        case kCpacr: cpacr_ = value & kCpacrWritable; break;
        default: break;
    }
    // Comparing decoded settings keeps the listener quiet for writes that don't affect them, such
    // as clearing a fault status or rewriting the same value.
    if (configListener_ && !(config() == before)) configListener_();
}

CoreConfig Scb::config() const {
    CoreConfig config;
    // Both coprocessor fields must grant full access: a CPACR of 0x00500000 still leaves the FPU
    // off.
    config.fpuEnabled = (cpacr_ & kCpacrFpuFull) == kCpacrFpuFull;
    config.unalignTrap = (ccr_ & kCcrUnalignTrap) != 0;
    config.divZeroTrap = (ccr_ & kCcrDivZeroTrap) != 0;
    config.stackAlign = (ccr_ & kCcrStackAlign) != 0;
    return config;
}

bool Scb::handlerEnabled(Exception exception) const {
    switch (exception) {
        case Exception::MemManage: return shcsr_ & kShcsrMemFaultEnable;
        case Exception::BusFault: return shcsr_ & kShcsrBusFaultEnable;
        case Exception::UsageFault: return shcsr_ & kShcsrUsageFaultEnable;
        default: return false;
    }
}

// Status bits accumulate across faults until software clears them. An address register changes
// only if the fault carries an address and its matching valid bit. `taken` is the exception
// actually entered, so a bus fault taken as HardFault sets no active bit.
void Scb::recordFault(const Fault &fault, Exception taken) {
    cfsr_ |= fault.cfsr & kCfsrBits;
    hfsr_ |= fault.hfsr & kHfsrBits;
    if (fault.address && (fault.cfsr & fsr::kBfarvalid)) bfar_ = *fault.address;
    if (fault.address && (fault.cfsr & fsr::kMmarvalid)) mmfar_ = *fault.address;
    shcsr_ |= activeBit(taken);
}

}  // namespace boardsim
