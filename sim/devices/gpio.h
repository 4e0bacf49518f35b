// A GPIO port: masked data, direction, alternate function, drive, digital
// and analog enables, and the port control (pin function) register.
#pragma once

#include <cstdint>

#include "device.h"

namespace boardsim {

class Gpio final : public Device {
public:
    static constexpr uint32_t kPortABase = 0x40004000;
    static constexpr uint32_t kPortEBase = 0x40024000;

    static constexpr uint32_t kData = 0x000;  // 0x000-0x3FC, address bits 9:2 mask the pins
    static constexpr uint32_t kDir = 0x400;
    static constexpr uint32_t kAfsel = 0x420;
    static constexpr uint32_t kDr2r = 0x500;
    static constexpr uint32_t kDen = 0x51C;
    static constexpr uint32_t kAmsel = 0x528;
    static constexpr uint32_t kPctl = 0x52C;

    Gpio(const char *name, uint32_t base);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override { resetRegisters(); }

    // A pin the converter can sample: input, alternate function, digital
    // off, analog on.
    bool pinIsAnalog(unsigned pin) const;

    uint32_t dir() const { return dir_; }
    uint32_t afsel() const { return afsel_; }
    uint32_t den() const { return den_; }
    uint32_t amsel() const { return amsel_; }
    uint32_t pctl() const { return pctl_; }

private:
    void resetRegisters();  // the reset state, also set up by the constructor
    uint32_t data_ = 0;
    uint32_t dir_ = 0;
    uint32_t afsel_ = 0;
    uint32_t dr2r_ = 0;
    uint32_t den_ = 0;
    uint32_t amsel_ = 0;
    uint32_t pctl_ = 0;
};

}  // namespace boardsim
