// Target implementation of the driver-library layer.
//
// The chip's ROM holds one function table per peripheral family; the word at
// 0x01000010 + 4 * k points to family k's table and an operation is the Thumb
// address in its slot. Each wrapper below is a tail call through that slot.
// ADCClockConfigSet is not taken from the ROM: it is linked into the image.
#include "driverlib.h"

namespace {

// Addresses of the words that point to each family's ROM function table.
constexpr uint32_t kRomUartTable = 0x01000014;    // k = 1
constexpr uint32_t kRomGpioTable = 0x01000020;    // k = 4
constexpr uint32_t kRomAdcTable = 0x01000024;     // k = 5
constexpr uint32_t kRomSysCtlTable = 0x01000044;  // k = 13

// The ROM function in slot ui32Slot of the table that ui32TableWord points to,
// typed as the operation it implements.
template <typename Function>
inline Function RomFunction(uint32_t ui32TableWord, uint32_t ui32Slot) {
    const uint32_t *pui32Table =
        *reinterpret_cast<const uint32_t *const *>(ui32TableWord);
    return reinterpret_cast<Function>(pui32Table[ui32Slot]);
}

#define ROM_CALL(table, slot, operation) \
    RomFunction<decltype(&(operation))>((table), (slot))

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

void SysCtlClockSet(uint32_t ui32Config) {
    ROM_CALL(kRomSysCtlTable, 23, SysCtlClockSet)(ui32Config);
}

void SysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    ROM_CALL(kRomSysCtlTable, 6, SysCtlPeripheralEnable)(ui32Peripheral);
}

bool SysCtlPeripheralReady(uint32_t ui32Peripheral) {
    return ROM_CALL(kRomSysCtlTable, 35, SysCtlPeripheralReady)(ui32Peripheral);
}

bool SysCtlPeripheralPresent(uint32_t ui32Peripheral) {
    return ROM_CALL(kRomSysCtlTable, 4, SysCtlPeripheralPresent)(ui32Peripheral);
}

void GPIOPinTypeADC(uint32_t ui32Port, uint32_t ui32Pins) {
    ROM_CALL(kRomGpioTable, 23, GPIOPinTypeADC)(ui32Port, ui32Pins);
}

void GPIOPinConfigure(uint32_t ui32PinConfig) {
    ROM_CALL(kRomGpioTable, 26, GPIOPinConfigure)(ui32PinConfig);
}

void GPIOPinTypeUART(uint32_t ui32Port, uint32_t ui32Pins) {
    ROM_CALL(kRomGpioTable, 21, GPIOPinTypeUART)(ui32Port, ui32Pins);
}

void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source) {
    ROM_CALL(kRomUartTable, 31, UARTClockSourceSet)(ui32Base, ui32Source);
}

void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk,
                         uint32_t ui32Baud, uint32_t ui32Config) {
    ROM_CALL(kRomUartTable, 5, UARTConfigSetExpClk)(ui32Base, ui32UARTClk,
                                                     ui32Baud, ui32Config);
}

void UARTEnable(uint32_t ui32Base) {
    ROM_CALL(kRomUartTable, 7, UARTEnable)(ui32Base);
}

void UARTCharPut(uint32_t ui32Base, unsigned char ucData) {
    ROM_CALL(kRomUartTable, 0, UARTCharPut)(ui32Base, ucData);
}

void ADCSequenceConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum,
                          uint32_t ui32Trigger, uint32_t ui32Priority) {
    ROM_CALL(kRomAdcTable, 7, ADCSequenceConfigure)(ui32Base, ui32SequenceNum,
                                                     ui32Trigger, ui32Priority);
}

void ADCSequenceStepConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum,
                              uint32_t ui32Step, uint32_t ui32Config) {
    ROM_CALL(kRomAdcTable, 8, ADCSequenceStepConfigure)(ui32Base, ui32SequenceNum,
                                                         ui32Step, ui32Config);
}

void ADCSequenceEnable(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    ROM_CALL(kRomAdcTable, 5, ADCSequenceEnable)(ui32Base, ui32SequenceNum);
}

void ADCIntClear(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    ROM_CALL(kRomAdcTable, 4, ADCIntClear)(ui32Base, ui32SequenceNum);
}

void ADCProcessorTrigger(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    ROM_CALL(kRomAdcTable, 13, ADCProcessorTrigger)(ui32Base, ui32SequenceNum);
}

uint32_t ADCIntStatus(uint32_t ui32Base, uint32_t ui32SequenceNum,
                      bool bMasked) {
    return ROM_CALL(kRomAdcTable, 3, ADCIntStatus)(ui32Base, ui32SequenceNum,
                                                    bMasked);
}

int32_t ADCSequenceDataGet(uint32_t ui32Base, uint32_t ui32SequenceNum,
                           uint32_t *pui32Buffer) {
    return ROM_CALL(kRomAdcTable, 0, ADCSequenceDataGet)(ui32Base, ui32SequenceNum,
                                                          pui32Buffer);
}

void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config,
                       uint32_t ui32ClockDiv) {
    Register(ui32Base + kAdcPeripheralConfig) =
        (ui32Config & kAdcRateMask) >> kAdcRateShift;
    Register(ui32Base + kAdcClockConfig) =
        (ui32Config & kAdcSourceMask) | ((ui32ClockDiv - 1) << kAdcDividerShift);
}

}  // extern "C"
