#include "chip/devices/sysctl.h"

namespace boardsim {

namespace {

// Crystal frequencies by the XTAL field (bits 10:6), as the chip documents
// them; 0 marks values the chip reserves.
constexpr uint32_t kCrystalHz[32] = {
    0, 0, 0, 0, 0, 0, 4000000, 4096000, 4915200, 5000000, 5120000, 6000000, 6144000, 7372800,
    8000000, 8192000, 10000000, 12000000, 12288000, 13560000, 14318180, 16000000, 16384000,
    18000000, 20000000, 24000000, 25000000, 0, 0, 0, 0, 0};

constexpr uint32_t kPllHz = 400000000;

uint32_t oscillatorHz(uint32_t source, uint32_t xtal) {
    switch (source) {
        case 0: return kCrystalHz[xtal & 0x1F] ? kCrystalHz[xtal & 0x1F] : kPioscHz;
        case 1: return kPioscHz;
        case 2: return kPioscHz / 4;
        default: return 30000;  // low-frequency internal oscillator
    }
}

uint32_t bits(uint32_t value, unsigned high, unsigned low) {
    return (value >> low) & ((1u << (high - low + 1)) - 1);
}

}  // namespace

bool PeripheralId::decode(uint32_t id, PeripheralId &out) {
    if ((id & 0xFFFF0000) != 0xF0000000) return false;
    out.familyOffset = (id >> 8) & 0xFF;
    out.instance = id & 0xFF;
    return out.familyOffset < 0x40 && (out.familyOffset & 3) == 0 && out.instance < 32;
}

namespace {

// The family registers' names by word offset: PPUART, RCGCGPIO, PRADC, ...
const char *familyName(unsigned slot) {
    static constexpr const char *kNames[] = {"WD",  "TIMER", "GPIO", "DMA", nullptr, "HIB",
                                             "UART", "SSI",  "I2C",  nullptr, "USB", nullptr,
                                             nullptr, "CAN", "ADC",  "ACMP"};
    return slot < std::size(kNames) ? kNames[slot] : nullptr;
}

}  // namespace

namespace {

constexpr Access kNo = Access::NotModelled;

}  // namespace

// PP is set by the board (which peripherals the chip has), RCGC opens the
// clock gates, PR follows them a few cycles later. The chip's other
// registers are rows the board does not model, so that an access to one is
// told apart from an offset with no register at all. PWM, QEI, EEPROM and
// the wide timers, families past those the board models, have a register in
// each of PP, SR, RCGC, SCGC, DCGC and PR: rows of their own, since the
// arrays stop at offset 0x3C.

const Register SysCtl::kRegisters[] = {
    {.offset = 0x000, .name = "DID0", .access = kNo},
    {.offset = 0x004, .name = "DID1", .access = kNo},
    {.offset = 0x008, .name = "DC0", .access = kNo},
    {.offset = 0x010, .name = "DC1", .access = kNo},
    {.offset = 0x014, .name = "DC2", .access = kNo},
    {.offset = 0x018, .name = "DC3", .access = kNo},
    {.offset = 0x01C, .name = "DC4", .access = kNo},
    {.offset = 0x020, .name = "DC5", .access = kNo},
    {.offset = 0x024, .name = "DC6", .access = kNo},
    {.offset = 0x028, .name = "DC7", .access = kNo},
    {.offset = 0x02C, .name = "DC8", .access = kNo},
    {.offset = 0x030, .name = "PBORCTL", .access = kNo},
    {.offset = 0x040, .name = "SRCR", .access = kNo, .count = 3},
    {.offset = kRis, .name = "RIS", .access = Access::ReadOnly},
    {.offset = 0x054, .name = "IMC", .access = kNo},
    {.offset = 0x058, .name = "MISC", .access = kNo},
    {.offset = 0x05C, .name = "RESC", .access = kNo},
    {.offset = kRcc, .name = "RCC", .reset = kRccReset, .write = writeEffect<&SysCtl::writeClock>},
    {.offset = 0x06C, .name = "GPIOHBCTL", .access = kNo},
    {.offset = kRcc2, .name = "RCC2", .reset = kRcc2Reset,
     .write = writeEffect<&SysCtl::writeClock>},
    {.offset = 0x07C, .name = "MOSCCTL", .access = kNo},
    {.offset = 0x100, .name = "RCGC", .access = kNo, .count = 3},
    {.offset = 0x110, .name = "SCGC", .access = kNo, .count = 3},
    {.offset = 0x120, .name = "DCGC", .access = kNo, .count = 3},
    {.offset = 0x144, .name = "DSLPCLKCFG", .access = kNo},
    {.offset = 0x14C, .name = "SYSPROP", .access = kNo},
    {.offset = 0x150, .name = "PIOSCCAL", .access = kNo},
    {.offset = 0x154, .name = "PIOSCSTAT", .access = kNo},
    {.offset = 0x160, .name = "PLLFREQ0", .access = kNo},
    {.offset = 0x164, .name = "PLLFREQ1", .access = kNo},
    {.offset = 0x168, .name = "PLLSTAT", .access = kNo},
    {.offset = 0x188, .name = "SLPPWRCFG", .access = kNo},
    {.offset = 0x18C, .name = "DSLPPWRCFG", .access = kNo},
    {.offset = 0x190, .name = "DC9", .access = kNo},
    {.offset = 0x1A0, .name = "NVMSTAT", .access = kNo},
    {.offset = 0x1B4, .name = "LDOSPCTL", .access = kNo},
    {.offset = 0x1B8, .name = "LDOSPCAL", .access = kNo},
    {.offset = 0x1BC, .name = "LDODPCTL", .access = kNo},
    {.offset = 0x1C0, .name = "LDODPCAL", .access = kNo},
    {.offset = 0x1CC, .name = "SDPMST", .access = kNo},
    {.offset = kPp, .name = "PP", .access = Access::ReadOnly, .count = kFamilySlots,
     .read = readEffect<&SysCtl::readPresent>, .elementName = familyName},
    {.offset = kPp + 0x40, .name = "PPPWM", .access = kNo},
    {.offset = kPp + 0x44, .name = "PPQEI", .access = kNo},
    {.offset = kPp + 0x58, .name = "PPEEPROM", .access = kNo},
    {.offset = kPp + 0x5C, .name = "PPWTIMER", .access = kNo},
    {.offset = 0x500, .name = "SR", .access = kNo, .count = kFamilySlots, .elementName = familyName},
    {.offset = 0x500 + 0x40, .name = "SRPWM", .access = kNo},
    {.offset = 0x500 + 0x44, .name = "SRQEI", .access = kNo},
    {.offset = 0x500 + 0x58, .name = "SREEPROM", .access = kNo},
    {.offset = 0x500 + 0x5C, .name = "SRWTIMER", .access = kNo},
    {.offset = kRcgc, .name = "RCGC", .count = kFamilySlots,
     .write = writeEffect<&SysCtl::writeGates>, .elementName = familyName},
    {.offset = kRcgc + 0x40, .name = "RCGCPWM", .access = kNo},
    {.offset = kRcgc + 0x44, .name = "RCGCQEI", .access = kNo},
    {.offset = kRcgc + 0x58, .name = "RCGCEEPROM", .access = kNo},
    {.offset = kRcgc + 0x5C, .name = "RCGCWTIMER", .access = kNo},
    {.offset = 0x700, .name = "SCGC", .access = kNo, .count = kFamilySlots, .elementName = familyName},
    {.offset = 0x700 + 0x40, .name = "SCGCPWM", .access = kNo},
    {.offset = 0x700 + 0x44, .name = "SCGCQEI", .access = kNo},
    {.offset = 0x700 + 0x58, .name = "SCGCEEPROM", .access = kNo},
    {.offset = 0x700 + 0x5C, .name = "SCGCWTIMER", .access = kNo},
    {.offset = 0x800, .name = "DCGC", .access = kNo, .count = kFamilySlots, .elementName = familyName},
    {.offset = 0x800 + 0x40, .name = "DCGCPWM", .access = kNo},
    {.offset = 0x800 + 0x44, .name = "DCGCQEI", .access = kNo},
    {.offset = 0x800 + 0x58, .name = "DCGCEEPROM", .access = kNo},
    {.offset = 0x800 + 0x5C, .name = "DCGCWTIMER", .access = kNo},
    {.offset = kPr, .name = "PR", .access = Access::ReadOnly, .count = kFamilySlots,
     .read = readEffect<&SysCtl::readReady>, .elementName = familyName},
    {.offset = kPr + 0x40, .name = "PRPWM", .access = kNo},
    {.offset = kPr + 0x44, .name = "PRQEI", .access = kNo},
    {.offset = kPr + 0x58, .name = "PREEPROM", .access = kNo},
    {.offset = kPr + 0x5C, .name = "PRWTIMER", .access = kNo},
};

SysCtl::SysCtl(Clock &clock) : Device("sysctl", kBase, 0x1000, kRegisters), clock_(clock) {
    listsEveryRegister();
    resetState();
}

void SysCtl::resetState() {
    for (auto &family : readyAt_) family.fill(kNever);
    applyClock();
}

uint32_t SysCtl::systemHzFor(uint32_t rcc, uint32_t rcc2) {
    const uint32_t xtal = bits(rcc, 10, 6);
    if (rcc2 & (1u << 31)) {
        // RCC2 fields: OSCSRC2 6:4, BYPASS2 11, DIV400 30, SYSDIV2 28:23, LSB 22.
        const uint32_t source = bits(rcc2, 6, 4);
        if (rcc2 & (1u << 11)) return oscillatorHz(source, xtal);
        const uint32_t divider = bits(rcc2, 28, 23);
        if (rcc2 & (1u << 30)) {
            return kPllHz / (((divider << 1) | bits(rcc2, 22, 22)) + 1);
        }
        return kPllHz / 2 / (divider + 1);
    }
    // RCC fields: OSCSRC 5:4, BYPASS 11, USESYSDIV 22, SYSDIV 26:23.
    const uint32_t source = bits(rcc, 5, 4);
    const uint32_t base = (rcc & (1u << 11)) ? oscillatorHz(source, xtal) : kPllHz / 2;
    return (rcc & (1u << 22)) ? base / (bits(rcc, 26, 23) + 1) : base;
}

void SysCtl::configWordToRegisters(uint32_t config, uint32_t &rcc, uint32_t &rcc2) {
    // The crystal, the oscillator source and the bypass always go to RCC;
    // with bit 31 RCC2 takes over the source, the bypass and the divider.
    rcc = (rcc & ~0x00000FF0u & ~(1u << 11)) | (config & 0x000007F0) | (config & (1u << 11));
    if (config & (1u << 31)) {
        rcc2 = (1u << 31) | (config & ((1u << 30) | 0x1FC00000 | (1u << 11) | 0x30));
    } else {
        rcc = (rcc & ~0x07C00000u) | (config & 0x07C00000);
        rcc2 &= ~(1u << 31);
    }
}

void SysCtl::applyClock() {
    const uint32_t rcc = reg(kRcc);
    const uint32_t rcc2 = reg(kRcc2);
    clock_.setSystemHz(systemHzFor(rcc, rcc2));
    const bool bypass = (rcc2 & (1u << 31)) ? (rcc2 & (1u << 11)) : (rcc & (1u << 11));
    // The PLL locks at once here; its lock time is not modelled.
    uint32_t &ris = reg(kRis);
    ris = bypass ? (ris & ~kRisPllLock) : (ris | kRisPllLock);
}

void SysCtl::writeClock(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    applyClock();
}

void SysCtl::setPresent(uint32_t familyOffset, uint32_t instance, bool present) {
    uint32_t &word = present_[familyOffset / 4];
    word = present ? (word | 1u << instance) : (word & ~(1u << instance));
    // Absent, it is never ready, whatever its gate bit said.
    if (!present) readyAt_[familyOffset / 4][instance] = kNever;
}

bool SysCtl::present(uint32_t familyOffset, uint32_t instance) const {
    return familyOffset / 4 < kFamilySlots && instance < kInstances &&
           (present_[familyOffset / 4] >> instance & 1);
}

bool SysCtl::clockOn(uint32_t familyOffset, uint32_t instance) const {
    return familyOffset / 4 < kFamilySlots && instance < kInstances &&
           (reg(kRcgc + (familyOffset & ~3u)) >> instance & 1);
}

bool SysCtl::ready(uint32_t familyOffset, uint32_t instance) const {
    return readyAt(familyOffset, instance) <= clock_.now();
}

void SysCtl::writeGates(unsigned slot, uint32_t value, uint32_t &stored) {
    // A gate bit for an instance the chip lacks does not stick.
    value &= present_[slot];
    const uint32_t old = stored;
    stored = value;
    for (unsigned i = 0; i < kInstances; ++i) {
        const bool was = old >> i & 1;
        const bool now = value >> i & 1;
        if (was == now) continue;
        readyAt_[slot][i] = now ? clock_.now() + clock_.cyclesToPicos(readyDelayCycles_) : kNever;
        if (gateListener_) gateListener_(slot * 4, i, now);
    }
}

uint32_t SysCtl::readReady(unsigned slot, uint32_t) {
    uint32_t value = 0;
    for (unsigned i = 0; i < kInstances; ++i) {
        if (ready(slot * 4, i)) value |= 1u << i;
    }
    return value;
}

}  // namespace boardsim
