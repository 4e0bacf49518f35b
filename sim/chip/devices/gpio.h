// A GPIO port: masked data, direction, interrupt registers, alternate
// function, drive, digital and analog enables, and the port control (pin
// function) register.
//
// Interrupts: IS (1 level, 0 edge), IBE (both edges), IEV (1 rising edge or
// high level, 0 falling or low), IM, RIS, MIS (RIS AND IM), ICR (write 1
// clears an edge); the port's interrupt output is asserted while MIS is not
// zero. They watch the pins' levels as DATA reads them: an output pin's
// latch, an input pin low, since nothing on this board drives one. So an
// edge comes from the firmware writing DATA or DIR, and a low-level input
// interrupt is there at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chip/device.h"

namespace boardsim {

class Gpio final : public Device {
public:
    static constexpr uint32_t kPortABase = 0x40004000;
    static constexpr uint32_t kPortEBase = 0x40024000;

    static constexpr uint32_t kData = 0x000;  // 0x000-0x3FC, address bits 9:2 mask the pins
    static constexpr uint32_t kDir = 0x400;
    static constexpr uint32_t kIs = 0x404;
    static constexpr uint32_t kIbe = 0x408;
    static constexpr uint32_t kIev = 0x40C;
    static constexpr uint32_t kIm = 0x410;
    static constexpr uint32_t kRis = 0x414;
    static constexpr uint32_t kMis = 0x418;
    static constexpr uint32_t kIcr = 0x41C;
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
    // The pins' output latch (what DATA drives on the pins set as outputs).
    uint32_t latch() const { return data_; }

    // Runs after every write to the port's registers, the firmware's or a
    // ROM operation's: the pins may have changed (the board's signal trace
    // follows them so).
    void setWriteListener(std::function<void()> listener) { listener_ = std::move(listener); }
    void write(uint32_t offset, uint32_t value, unsigned size) override {
        Device::write(offset, value, size);
        if (listener_) listener_();
    }

    // The port's one interrupt output: MIS not zero. Nothing changes it but
    // a register access.
    unsigned interruptOutputs() const override { return 1; }
    bool interruptAsserted(unsigned) override { return (rawInterrupts() & reg(kIm)) != 0; }
    bool outputsMasked() const override { return reg(kIm) == 0; }

    static const Register kRegisters[];

protected:
    void resetState() override {
        data_ = 0;
        edges_ = 0;
    }
    void keepState(StateArchive &state) override { state(data_, edges_); }

private:
    uint32_t levels() const { return data_ & dir(); }  // the pins as DATA reads them
    uint32_t rawInterrupts() const;
    // The pins went from `before` to levels(): the edges the sense
    // registers ask for are latched in RIS.
    void sense(uint32_t before);

    uint32_t readData(unsigned mask, uint32_t stored);
    void writeData(unsigned mask, uint32_t value, uint32_t &stored);
    void writeDir(unsigned, uint32_t value, uint32_t &stored);
    uint32_t readRis(unsigned, uint32_t stored);
    uint32_t readMis(unsigned, uint32_t stored);
    void writeIcr(unsigned, uint32_t value, uint32_t &stored);

    char letter_;
    uint32_t data_ = 0;  // the pins' output latch; DATA's 256 addresses are masked views of it
    uint32_t edges_ = 0;  // edge-sensed pins whose edge came, until ICR clears them
    std::function<void()> listener_;
};

}  // namespace boardsim
