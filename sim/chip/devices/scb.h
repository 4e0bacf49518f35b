// The system control block in the system control space (0xE000E000): the
// registers a fault handler and a debugger read, and the controls that
// change what the core checks.
//
//   CPUID  0xD00  read-only, Cortex-M4 r0p1
//   CCR    0xD14  reset 0x200 (STKALIGN); UNALIGN_TRP and DIV_0_TRP take effect
//   SHCSR  0xD24  MemManage/BusFault/UsageFault enables (16-18) and active bits
//   CFSR   0xD28  MMFSR, BFSR, UFSR; write one to clear
//   HFSR   0xD2C  VECTTBL, FORCED, DEBUGEVT; write one to clear
//   MMFAR  0xD34, BFAR 0xD38  the fault addresses (valid while MMARVALID/BFARVALID)
//   CPACR  0xD88  CP10/CP11 access: the FPU is usable only with both granted
//   DEMCR  0xDFC  TRCENA (bit 24) enables the DWT (its cycle counter); the
//                 vector-catch and monitor bits are stored and do nothing
//
// The rest of the block (NVIC, SysTick, ICSR, VTOR, AIRCR, SCR, SHPR, the
// MPU, the debug registers) is not modelled: it reads as zero and ignores
// writes, with a warning.
#pragma once

#include <functional>

#include "chip/device.h"
#include "board/faults.h"

namespace boardsim {

class Scb final : public Device {
public:
    static constexpr uint32_t kBase = 0xE000E000;
    static constexpr uint32_t kCpuid = 0xD00;
    static constexpr uint32_t kCcr = 0xD14;
    static constexpr uint32_t kShcsr = 0xD24;
    static constexpr uint32_t kCfsr = 0xD28;
    static constexpr uint32_t kHfsr = 0xD2C;
    static constexpr uint32_t kMmfar = 0xD34;
    static constexpr uint32_t kBfar = 0xD38;
    static constexpr uint32_t kCpacr = 0xD88;
    static constexpr uint32_t kDemcr = 0xDFC;
    static constexpr uint32_t kDemcrTrcena = 1u << 24;

    static constexpr uint32_t kCpuidM4 = 0x410FC241;
    static constexpr uint32_t kCcrReset = 0x00000200;
    static constexpr uint32_t kCcrUnalignTrap = 1u << 3;
    static constexpr uint32_t kCcrDivZeroTrap = 1u << 4;
    static constexpr uint32_t kCcrStackAlign = 1u << 9;
    static constexpr uint32_t kCpacrFpuFull = 0xFu << 20;

    Scb();

    // What the core checks; `listener` hears every change of CCR or CPACR.
    CoreConfig config() const;
    void setConfigListener(std::function<void()> listener) { configListener_ = std::move(listener); }

    // Whether a configurable fault is taken as itself (SHCSR enables it)
    // rather than escalating to HardFault.
    bool handlerEnabled(Exception exception) const;
    // A fault taken: its status bits, its address where it has one, and the
    // active bit of the exception entered.
    void recordFault(const Fault &fault, Exception taken);
    FaultStatus status() const { return {reg(kCfsr), reg(kHfsr), reg(kMmfar), reg(kBfar)}; }
    uint32_t shcsr() const { return reg(kShcsr); }
    // DEMCR.TRCENA; `listener` hears every change of it.
    bool traceEnabled() const { return (reg(kDemcr) & kDemcrTrcena) != 0; }
    void setTraceListener(std::function<void(bool)> listener) { traceListener_ = std::move(listener); }

private:
    static const Register kRegisters[];
    void writeControl(unsigned index, uint32_t value, uint32_t &stored);
    void writeDemcr(unsigned index, uint32_t value, uint32_t &stored);

    std::function<void()> configListener_;
    std::function<void(bool)> traceListener_;
};

}  // namespace boardsim
