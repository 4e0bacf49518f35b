#include "chip/devices/gpio.h"

namespace boardsim {

// Every register the chip has in the block. DATA is 256 words: the word's
// index (address bits 9:2) masks the pins an access sees. Pins come out of
// reset with 2 mA drive (DR2R is stored; nothing electrical acts on it).
// The other drive, pull and slew settings and the lock are not modelled.
const Register Gpio::kRegisters[] = {
    {.offset = kData, .name = "DATA", .writable = 0xFF, .count = 256,
     .read = readEffect<&Gpio::readData>, .write = writeEffect<&Gpio::writeData>},
    {.offset = kDir, .name = "DIR", .writable = 0xFF, .write = writeEffect<&Gpio::writeDir>},
    {.offset = kIs, .name = "IS", .writable = 0xFF},
    {.offset = kIbe, .name = "IBE", .writable = 0xFF},
    {.offset = kIev, .name = "IEV", .writable = 0xFF},
    {.offset = kIm, .name = "IM", .writable = 0xFF},
    {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .read = readEffect<&Gpio::readRis>},
    {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .read = readEffect<&Gpio::readMis>},
    {.offset = kIcr, .name = "ICR", .writable = 0xFF, .access = Access::WriteOnly,
     .write = writeEffect<&Gpio::writeIcr>},
    {.offset = kAfsel, .name = "AFSEL", .writable = 0xFF},
    {.offset = kDr2r, .name = "DR2R", .reset = 0xFF, .writable = 0xFF},
    {.offset = 0x504, .name = "DR4R", .access = Access::NotModelled},
    {.offset = 0x508, .name = "DR8R", .access = Access::NotModelled},
    {.offset = 0x50C, .name = "ODR", .access = Access::NotModelled},
    {.offset = 0x510, .name = "PUR", .access = Access::NotModelled},
    {.offset = 0x514, .name = "PDR", .access = Access::NotModelled},
    {.offset = 0x518, .name = "SLR", .access = Access::NotModelled},
    {.offset = kDen, .name = "DEN", .writable = 0xFF},
    {.offset = 0x520, .name = "LOCK", .access = Access::NotModelled},
    {.offset = 0x524, .name = "CR", .access = Access::NotModelled},
    {.offset = kAmsel, .name = "AMSEL", .writable = 0xFF},
    {.offset = kPctl, .name = "PCTL"},
    {.offset = 0x530, .name = "ADCCTL", .access = Access::NotModelled},
    {.offset = 0x534, .name = "DMACTL", .access = Access::NotModelled},
    {.offset = kIdentification, .name = "", .access = Access::NotModelled,
     .count = kIdentificationWords, .elementName = identificationName},
};

Gpio::Gpio(const char *name, char letter, uint32_t base)
    : Device(name, base, 0x1000, kRegisters), letter_(letter) {
    listsEveryRegister();
}

bool Gpio::pinIsAnalog(unsigned pin) const {
    const uint32_t bit = 1u << pin;
    return !(dir() & bit) && (afsel() & bit) && !(den() & bit) && (amsel() & bit);
}

std::string Gpio::routeProblem(unsigned pin, uint32_t function) const {
    const uint32_t bit = 1u << pin;
    const std::string number = std::to_string(pin);
    std::string missing;
    const auto add = [&missing](const std::string &what) {
        missing += (missing.empty() ? "" : ", ") + what;
    };
    if (!(afsel() & bit)) add("AFSEL bit " + number + " is clear");
    const uint32_t field = (pctl() >> (4 * pin)) & 0xF;
    if (field != function) {
        add("PCTL bits " + std::to_string(4 * pin + 3) + ":" + std::to_string(4 * pin) + " are " +
            std::to_string(field) + ", not " + std::to_string(function));
    }
    if (!(den() & bit)) add("DEN bit " + number + " is clear");
    return missing;
}

uint32_t Gpio::readData(unsigned mask, uint32_t) {
    // Inputs read back as driven low; the board drives no GPIO inputs.
    return data_ & dir() & mask;
}

void Gpio::writeData(unsigned mask, uint32_t value, uint32_t &) {
    const uint32_t before = levels();
    data_ = (data_ & ~mask) | (value & mask);
    sense(before);
}

void Gpio::writeDir(unsigned, uint32_t value, uint32_t &stored) {
    const uint32_t before = levels();
    stored = value;
    sense(before);
}

void Gpio::sense(uint32_t before) {
    const uint32_t now = levels();
    const uint32_t changed = before ^ now;
    if (!changed) return;
    const uint32_t ibe = reg(kIbe);
    const uint32_t iev = reg(kIev);
    // Both edges with IBE; else rising with IEV set, falling with it clear.
    const uint32_t wanted = (changed & ibe) | (changed & ~ibe & ~(now ^ iev));
    edges_ |= wanted & ~reg(kIs) & 0xFF;
}

uint32_t Gpio::rawInterrupts() const {
    // A level-sensed pin is flagged while its level is the one IEV names.
    const uint32_t level = reg(kIs) & ~(levels() ^ reg(kIev)) & 0xFF;
    return (edges_ & ~reg(kIs)) | level;
}

uint32_t Gpio::readRis(unsigned, uint32_t) { return rawInterrupts(); }

uint32_t Gpio::readMis(unsigned, uint32_t) { return rawInterrupts() & reg(kIm); }

// ICR clears a latched edge; a level stays flagged while it lasts.
void Gpio::writeIcr(unsigned, uint32_t value, uint32_t &) { edges_ &= ~value; }

}  // namespace boardsim
