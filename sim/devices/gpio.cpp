#include "devices/gpio.h"

namespace boardsim {

Gpio::Gpio(const char *name, uint32_t base) : Device(name, base, 0x1000) { resetRegisters(); }

void Gpio::resetRegisters() {
    data_ = 0;
    dir_ = 0;
    afsel_ = 0;
    dr2r_ = 0xFF;  // pins come out of reset with 2 mA drive
    den_ = 0;
    amsel_ = 0;
    pctl_ = 0;
}

bool Gpio::pinIsAnalog(unsigned pin) const {
    const uint32_t bit = 1u << pin;
    return !(dir_ & bit) && (afsel_ & bit) && !(den_ & bit) && (amsel_ & bit);
}

uint32_t Gpio::read(uint32_t offset, unsigned) {
    if (offset < kDir) {
        // Inputs read back as driven low; the board drives no GPIO inputs.
        const uint32_t mask = (offset >> 2) & 0xFF;
        return data_ & dir_ & mask;
    }
    switch (offset) {
        case kDir: return dir_;
        case kAfsel: return afsel_;
        case kDr2r: return dr2r_;
        case kDen: return den_;
        case kAmsel: return amsel_;
        case kPctl: return pctl_;
        default: return 0;  // registers not modelled read as zero
    }
}

void Gpio::write(uint32_t offset, uint32_t value, unsigned) {
    if (offset < kDir) {
        const uint32_t mask = (offset >> 2) & 0xFF;
        data_ = (data_ & ~mask) | (value & mask);
        return;
    }
    switch (offset) {
        case kDir: dir_ = value & 0xFF; break;
        case kAfsel: afsel_ = value & 0xFF; break;
        case kDr2r: dr2r_ = value & 0xFF; break;
        case kDen: den_ = value & 0xFF; break;
        case kAmsel: amsel_ = value & 0xFF; break;
        case kPctl: pctl_ = value; break;
        default: break;  // not modelled
    }
}

}  // namespace boardsim
