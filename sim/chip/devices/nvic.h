// The NVIC's registers in the system control space, for the chip's 139
// interrupt lines (exceptions 16-154). The state is the core's exception
// model's; each register reads it and a write changes it.
//
//   ICTR      0x004  INTLINESNUM 4: lines in groups of 32, five groups
//   EN0-4     0x100  set-enable: reads the enables, a 1 written enables
//   DIS0-4    0x180  clear-enable: reads the enables, a 1 written disables
//   PEND0-4   0x200  set-pending, UNPEND0-4 0x280 clear-pending
//   ACTIVE0-4 0x300  read-only
//   PRI0-34   0x400  four lines a word, 3 bits each (7:5 of each byte)
//   SWTRIG    0xF00  write-only: a line number written pends that line
//
// Bits for lines past 138 read as zero and ignore writes.
#pragma once

#include "chip/device.h"
#include "core/exception_model.h"

namespace boardsim {

class Nvic final : public Device {
public:
    static constexpr uint32_t kIctr = 0x004;
    static constexpr uint32_t kEn = 0x100;
    static constexpr uint32_t kDis = 0x180;
    static constexpr uint32_t kPend = 0x200;
    static constexpr uint32_t kUnpend = 0x280;
    static constexpr uint32_t kActive = 0x300;
    static constexpr uint32_t kPri = 0x400;
    static constexpr uint32_t kSwtrig = 0xF00;
    static constexpr uint32_t kGroups = (kInterruptLines + 31) / 32;      // 5
    static constexpr uint32_t kPriorityWords = (kInterruptLines + 3) / 4;  // 35

    explicit Nvic(ExceptionModel &exceptions);

private:
    static const Register kRegisters[];
    uint32_t readEnabled(unsigned group, uint32_t stored);
    void writeEnable(unsigned group, uint32_t value, uint32_t &stored);
    void writeDisable(unsigned group, uint32_t value, uint32_t &stored);
    uint32_t readPending(unsigned group, uint32_t stored);
    void writePend(unsigned group, uint32_t value, uint32_t &stored);
    void writeUnpend(unsigned group, uint32_t value, uint32_t &stored);
    uint32_t readActive(unsigned group, uint32_t stored);
    uint32_t readPriority(unsigned word, uint32_t stored);
    void writePriority(unsigned word, uint32_t value, uint32_t &stored);
    void writeSwtrig(unsigned index, uint32_t value, uint32_t &stored);

    template <typename Each> void forEachLine(unsigned group, uint32_t bits, Each each);

    ExceptionModel &exceptions_;
};

}  // namespace boardsim
