// The system control space (0xE000E000, 4 KiB): one block in the memory map
// whose registers belong to three models, SysTick (0x010-0x01F), the NVIC
// (0x004, 0x100-0x4FF, 0xF00) and the system control block (the rest). An
// access goes to the model that declares its offset; one nobody declares
// reads as zero with the system control block's warning ("scs: ...").
// Not behind a clock gate.
#pragma once

#include "chip/devices/nvic.h"
#include "chip/devices/scb.h"
#include "chip/devices/systick.h"

namespace boardsim {

class Scs final : public Device {
public:
    Scs(ExceptionModel &exceptions, Clock &clock);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    std::string registerName(uint32_t offset) const override;

    Scb &scb() { return scb_; }
    const Scb &scb() const { return scb_; }
    Nvic &nvic() { return nvic_; }
    SysTick &sysTick() { return sysTick_; }

protected:
    // The three blocks' registers and state (the NVIC's lives in the
    // exception model, which the board's snapshot holds).
    void keepState(StateArchive &state) override {
        scb_.keepSnapshot(state);
        nvic_.keepSnapshot(state);
        sysTick_.keepSnapshot(state);
    }

private:
    Device &owner(uint32_t offset);
    const Device &owner(uint32_t offset) const;

    Scb scb_;
    Nvic nvic_;
    SysTick sysTick_;
};

}  // namespace boardsim
