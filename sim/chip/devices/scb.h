// The system control block in the system control space (0xE000E000): what
// a fault handler, an interrupt-driven firmware and a debugger read, and the
// controls that change what the core checks. The exception state the
// registers show lives in the core's exception model (core/exception_model.h).
//
//   CPUID  0xD00  read-only, Cortex-M4 r0p1
//   ICSR   0xD04  VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING; PENDSTSET/CLR,
//                 PENDSVSET/CLR, NMIPENDSET
//   VTOR   0xD08  the vector table's address, 1024-byte aligned (155 entries)
//   AIRCR  0xD0C  VECTKEY 0x05FA to write, 0xFA05 read; PRIGROUP; SYSRESETREQ
//   SCR    0xD10  SLEEPONEXIT, SLEEPDEEP (stored), SEVONPEND
//   CCR    0xD14  reset 0x200; NONBASETHRDENA, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN,
//                 STKALIGN act; USERSETMPEND is stored
//   SHPR1-3 0xD18-0xD20  the system handlers' priorities, 3 bits each
//   SHCSR  0xD24  the faults' enables, the system handlers' active and pending bits
//   CFSR   0xD28  MMFSR, BFSR, UFSR; write one to clear
//   HFSR   0xD2C  VECTTBL, FORCED, DEBUGEVT; write one to clear
//   MMFAR  0xD34, BFAR 0xD38  the fault addresses (valid while MMARVALID/BFARVALID)
//   CPACR  0xD88  CP10/CP11 access: the FPU is usable only with both granted
//   DEMCR  0xDFC  TRCENA (bit 24) enables the DWT (its cycle counter); the
//                 vector-catch and monitor bits are stored and do nothing
//   FPCCR  0xF34  reset 0xC0000000 (ASPEN, LSPEN); LSPACT and the READY bits
//   FPCAR  0xF38  where lazy preservation stacks s0-s15 and FPSCR
//   FPDSCR 0xF3C  stored; the engine starts a new floating-point context itself
//
// Not declared (read as zero, writes ignored, with a warning): ACTLR, DFSR,
// AFSR, the MPU, the feature registers, the debug registers.
#pragma once

#include <functional>

#include "chip/device.h"
#include "core/exception_model.h"
#include "core/exceptions.h"

namespace boardsim {

class Scb final : public Device {
public:
    static constexpr uint32_t kBase = 0xE000E000;
    static constexpr uint32_t kCpuid = 0xD00;
    static constexpr uint32_t kIcsr = 0xD04;
    static constexpr uint32_t kVtor = 0xD08;
    static constexpr uint32_t kAircr = 0xD0C;
    static constexpr uint32_t kScr = 0xD10;
    static constexpr uint32_t kCcr = 0xD14;
    static constexpr uint32_t kShpr1 = 0xD18;
    static constexpr uint32_t kShcsr = 0xD24;
    static constexpr uint32_t kCfsr = 0xD28;
    static constexpr uint32_t kHfsr = 0xD2C;
    static constexpr uint32_t kMmfar = 0xD34;
    static constexpr uint32_t kBfar = 0xD38;
    static constexpr uint32_t kCpacr = 0xD88;
    static constexpr uint32_t kDemcr = 0xDFC;
    static constexpr uint32_t kDemcrTrcena = 1u << 24;
    static constexpr uint32_t kFpccr = 0xF34;
    static constexpr uint32_t kFpcar = 0xF38;
    static constexpr uint32_t kFpdscr = 0xF3C;

    static constexpr uint32_t kCpuidM4 = 0x410FC241;
    static constexpr uint32_t kCcrReset = 0x00000200;
    static constexpr uint32_t kCcrNonBaseThread = 1u << 0;
    static constexpr uint32_t kCcrUnalignTrap = 1u << 3;
    static constexpr uint32_t kCcrDivZeroTrap = 1u << 4;
    static constexpr uint32_t kCcrBfhfnmign = 1u << 8;
    static constexpr uint32_t kCcrStackAlign = 1u << 9;
    static constexpr uint32_t kCpacrFpuFull = 0xFu << 20;
    static constexpr uint32_t kVectKey = 0x05FA;
    static constexpr uint32_t kVectKeyStat = 0xFA05;
    static constexpr uint32_t kAircrSysResetReq = 1u << 2;
    static constexpr uint32_t kVtorWritable = 0xFFFFFC00;  // 155 vectors: 1024-byte aligned

    explicit Scb(ExceptionModel &exceptions);

    // What the core checks; `listener` hears every change of CCR, CPACR or
    // FPCCR.LSPACT.
    CoreConfig config() const;
    void setConfigListener(std::function<void()> listener) { configListener_ = std::move(listener); }
    // Hears a write of SYSRESETREQ (with the key).
    void setResetListener(std::function<void()> listener) { resetListener_ = std::move(listener); }

    // A fault taken: its status bits and its address where it has one.
    void recordFault(const Fault &fault);
    FaultStatus status() const { return {reg(kCfsr), reg(kHfsr), reg(kMmfar), reg(kBfar)}; }
    // DEMCR.TRCENA; `listener` hears every change of it.
    bool traceEnabled() const { return (reg(kDemcr) & kDemcrTrcena) != 0; }
    void setTraceListener(std::function<void(bool)> listener) { traceListener_ = std::move(listener); }
    uint32_t shcsr() const { return const_cast<Scb *>(this)->readShcsr(0, 0); }
    // An FPCCR.LSPACT change the core made (entry, return, preservation).
    void lazyStateChanged();

private:
    static const Register kRegisters[];
    void resetState() override;
    void writeControl(unsigned index, uint32_t value, uint32_t &stored);
    void writeDemcr(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readIcsr(unsigned index, uint32_t stored);
    void writeIcsr(unsigned index, uint32_t value, uint32_t &stored);
    void writeVtor(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readAircr(unsigned index, uint32_t stored);
    void writeAircr(unsigned index, uint32_t value, uint32_t &stored);
    void writeScr(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readShpr(unsigned index, uint32_t stored);
    void writeShpr(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readShcsr(unsigned index, uint32_t stored);
    void writeShcsr(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readFpccr(unsigned index, uint32_t stored);
    void writeFpccr(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readFpcar(unsigned index, uint32_t stored);
    void writeFpcar(unsigned index, uint32_t value, uint32_t &stored);
    void applyCcr();

    ExceptionModel &exceptions_;
    std::function<void()> configListener_;
    std::function<void(bool)> traceListener_;
    std::function<void()> resetListener_;
    bool warnedDebugOnly_ = false;
};

}  // namespace boardsim
