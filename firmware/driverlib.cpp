// The one driver-library operation linked into the image; the others are
// calls through the chip's ROM table, made where they are called
// (driverlib.h).
#include "driverlib.h"

namespace {

// ADC0 clock registers, as offsets from the converter's base.
constexpr uint32_t kAdcPeripheralConfig = 0xFC4;  // PC: sample rate
constexpr uint32_t kAdcClockConfig = 0xFC8;       // CC: clock source, divider
constexpr uint32_t kAdcRateMask = 0xF0;           // rate field of the config word
constexpr uint32_t kAdcRateShift = 4;
constexpr uint32_t kAdcSourceMask = 0x0F;         // source field of the config word
constexpr uint32_t kAdcDividerShift = 4;          // divider - 1 sits in CC bits 9:4

inline volatile uint32_t &Register(uint32_t ui32Address) {
    return *reinterpret_cast<volatile uint32_t *>(ui32Address);
}

}  // namespace

extern "C" {

void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config,
                       uint32_t ui32ClockDiv) {
    Register(ui32Base + kAdcPeripheralConfig) =
        (ui32Config & kAdcRateMask) >> kAdcRateShift;
    Register(ui32Base + kAdcClockConfig) =
        (ui32Config & kAdcSourceMask) | ((ui32ClockDiv - 1) << kAdcDividerShift);
}

}  // extern "C"
