// The system control space (0xE000E000): the coprocessor access control
// register, which start-up code sets to open the FPU. Everything else in the
// block reads as zero and ignores writes.
#pragma once

#include "device.h"

namespace boardsim {

class Scb : public Device {
public:
    static constexpr uint32_t kBase = 0xE000E000;
    static constexpr uint32_t kCpacr = 0xD88;
    static constexpr uint32_t kCpacrFpuFull = 0xFu << 20;

    Scb() : Device("scs", kBase, 0x1000) {}

    uint32_t read(uint32_t offset, unsigned) override { return offset == kCpacr ? cpacr_ : 0; }
    void write(uint32_t offset, uint32_t value, unsigned) override {
        if (offset == kCpacr) cpacr_ = value & 0x00F00000;  // only CP10/CP11 exist
    }
    void reset() override { cpacr_ = 0; }

    uint32_t cpacr() const { return cpacr_; }

private:
    uint32_t cpacr_ = 0;
};

}  // namespace boardsim
