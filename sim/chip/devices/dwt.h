// The data watchpoint and trace unit (0xE0001000): its cycle counter, as
// firmware and a debugger use it to time code.
//
//   CTRL    0x000  NUMCOMP 4 in bits 31:28 (read-only); CYCCNTENA (bit 0)
//                  starts and stops the counter; the other control bits are
//                  stored and do nothing here
//   CYCCNT  0x004  counts the core clock's cycles, waits included, while
//                  CYCCNTENA is set and DEMCR.TRCENA enables the unit;
//                  writable, wraps at 32 bits
//
// The counter is evaluated when read (its value is kept with the cycle it
// was last set at), so nothing ticks per cycle. Not modelled: the
// comparators (the debugger's watchpoints are the gdb server's own), the
// profiling counters, PC sampling and the trace packets; their offsets read
// as zero with a warning.
#pragma once

#include "chip/device.h"

namespace boardsim {

class Dwt final : public Device {
public:
    static constexpr uint32_t kBase = 0xE0001000;
    static constexpr uint32_t kCtrl = 0x000;
    static constexpr uint32_t kCyccnt = 0x004;
    static constexpr uint32_t kCtrlReset = 0x40000000;  // four comparators
    static constexpr uint32_t kCyccntEna = 1u << 0;

    explicit Dwt(const Clock &clock);

    // DEMCR.TRCENA, the unit's global enable, as the system control block
    // holds it.
    void setTraceEnabled(bool on);
    uint32_t cycleCount();

private:
    static const Register kRegisters[];
    bool counting() const { return traceEnabled_ && (reg(kCtrl) & kCyccntEna); }
    // Folds the cycles counted so far into the stored value.
    void settle();
    void writeCtrl(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readCyccnt(unsigned index, uint32_t stored);
    void writeCyccnt(unsigned index, uint32_t value, uint32_t &stored);
    void resetState() override;

    const Clock &clock_;
    bool traceEnabled_ = false;
    bool warnedDisabled_ = false;
    uint64_t since_ = 0;  // the core cycle CYCCNT's stored value holds for
};

}  // namespace boardsim
