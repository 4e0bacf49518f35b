// A GPIO port: masked data, direction, alternate function, drive, digital
// and analog enables, and the port control (pin function) register.
#pragma once

#include <cstdint>
#include <string>

#include "chip/device.h"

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

    // `letter` names the port in messages ("A" for PA0).
    Gpio(const char *name, char letter, uint32_t base);

    // A pin the converter can sample: input, alternate function, digital
    // off, analog on.
    bool pinIsAnalog(unsigned pin) const;
    // Whether `pin` carries peripheral signal `function` (its PCTL field
    // value): alternate function, that PCTL value, digital enable.
    bool routes(unsigned pin, uint32_t function) const {
        const uint32_t bit = 1u << pin;
        return (afsel() & bit) && (den() & bit) && ((pctl() >> (4 * pin)) & 0xF) == function;
    }
    // What keeps it from doing so, in words; empty when it is routed.
    std::string routeProblem(unsigned pin, uint32_t function) const;
    char letter() const { return letter_; }

    uint32_t dir() const { return reg(kDir); }
    uint32_t afsel() const { return reg(kAfsel); }
    uint32_t den() const { return reg(kDen); }
    uint32_t amsel() const { return reg(kAmsel); }
    uint32_t pctl() const { return reg(kPctl); }

    static const Register kRegisters[];

protected:
    void resetState() override { data_ = 0; }
    void keepState(StateArchive &state) override { state(data_); }

private:
    uint32_t readData(unsigned mask, uint32_t stored);
    void writeData(unsigned mask, uint32_t value, uint32_t &stored);

    char letter_;
    uint32_t data_ = 0;  // the pins' output latch; DATA's 256 addresses are masked views of it
};

}  // namespace boardsim
