// Driver-library operations used by the firmware.
//
// On the target each operation is a call through the chip's ROM function
// table, made where the operation is called: the word at 0x01000010 + 4 * k
// points to family k's table, and the operation is the Thumb address in its
// slot. The list below is the one place that names an operation's table word
// and slot. ADCClockConfigSet is not taken from the ROM: it is linked into the
// image (driverlib.cpp).
//
// A host build (no __arm__) gets plain declarations of the same operations
// instead, which a fake defines, so the firmware sources compile unchanged.
#ifndef ADCSTREAM_DRIVERLIB_H
#define ADCSTREAM_DRIVERLIB_H

#include <stdint.h>

// Addresses of the words that point to each family's ROM function table.
#define ROM_TABLE_UART 0x01000014u    // k = 1
#define ROM_TABLE_GPIO 0x01000020u    // k = 4
#define ROM_TABLE_ADC 0x01000024u     // k = 5
#define ROM_TABLE_SYSCTL 0x01000044u  // k = 13

// params and args are the parenthesised parameter and argument lists.
// NOLINTBEGIN(bugprone-macro-parentheses)
#if defined(__arm__)
// The operation in the given slot of the given table, called with the
// operation's own arguments; always inlined, so a call costs the loads of
// the table pointer and the slot and one blx, with no wrapper in between.
#define ROM_OPERATION(table, slot, result, name, params, args)                   \
    __attribute__((always_inline)) inline result name params {                  \
        using Function = result(*) params;                                      \
        const uint32_t *pui32Table = *reinterpret_cast<const uint32_t *const *>(table); \
        return reinterpret_cast<Function>(pui32Table[slot]) args;               \
    }
#else
#define ROM_OPERATION(table, slot, result, name, params, args) result name params;
#endif
// NOLINTEND(bugprone-macro-parentheses)

#ifdef __cplusplus
extern "C" {
#endif

// System control.
ROM_OPERATION(ROM_TABLE_SYSCTL, 23, void, SysCtlClockSet, (uint32_t ui32Config), (ui32Config))
ROM_OPERATION(ROM_TABLE_SYSCTL, 6, void, SysCtlPeripheralEnable, (uint32_t ui32Peripheral),
              (ui32Peripheral))
ROM_OPERATION(ROM_TABLE_SYSCTL, 35, bool, SysCtlPeripheralReady, (uint32_t ui32Peripheral),
              (ui32Peripheral))
ROM_OPERATION(ROM_TABLE_SYSCTL, 4, bool, SysCtlPeripheralPresent, (uint32_t ui32Peripheral),
              (ui32Peripheral))

// GPIO.
ROM_OPERATION(ROM_TABLE_GPIO, 23, void, GPIOPinTypeADC, (uint32_t ui32Port, uint32_t ui32Pins),
              (ui32Port, ui32Pins))
ROM_OPERATION(ROM_TABLE_GPIO, 26, void, GPIOPinConfigure, (uint32_t ui32PinConfig),
              (ui32PinConfig))
ROM_OPERATION(ROM_TABLE_GPIO, 21, void, GPIOPinTypeUART, (uint32_t ui32Port, uint32_t ui32Pins),
              (ui32Port, ui32Pins))

// UART.
ROM_OPERATION(ROM_TABLE_UART, 31, void, UARTClockSourceSet,
              (uint32_t ui32Base, uint32_t ui32Source), (ui32Base, ui32Source))
ROM_OPERATION(ROM_TABLE_UART, 5, void, UARTConfigSetExpClk,
              (uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud, uint32_t ui32Config),
              (ui32Base, ui32UARTClk, ui32Baud, ui32Config))
ROM_OPERATION(ROM_TABLE_UART, 7, void, UARTEnable, (uint32_t ui32Base), (ui32Base))
ROM_OPERATION(ROM_TABLE_UART, 0, void, UARTCharPut, (uint32_t ui32Base, unsigned char ucData),
              (ui32Base, ucData))

// ADC.
ROM_OPERATION(ROM_TABLE_ADC, 7, void, ADCSequenceConfigure,
              (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Trigger,
               uint32_t ui32Priority),
              (ui32Base, ui32SequenceNum, ui32Trigger, ui32Priority))
ROM_OPERATION(ROM_TABLE_ADC, 8, void, ADCSequenceStepConfigure,
              (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Step,
               uint32_t ui32Config),
              (ui32Base, ui32SequenceNum, ui32Step, ui32Config))
ROM_OPERATION(ROM_TABLE_ADC, 5, void, ADCSequenceEnable,
              (uint32_t ui32Base, uint32_t ui32SequenceNum), (ui32Base, ui32SequenceNum))
ROM_OPERATION(ROM_TABLE_ADC, 4, void, ADCIntClear, (uint32_t ui32Base, uint32_t ui32SequenceNum),
              (ui32Base, ui32SequenceNum))
ROM_OPERATION(ROM_TABLE_ADC, 13, void, ADCProcessorTrigger,
              (uint32_t ui32Base, uint32_t ui32SequenceNum), (ui32Base, ui32SequenceNum))
ROM_OPERATION(ROM_TABLE_ADC, 3, uint32_t, ADCIntStatus,
              (uint32_t ui32Base, uint32_t ui32SequenceNum, bool bMasked),
              (ui32Base, ui32SequenceNum, bMasked))
ROM_OPERATION(ROM_TABLE_ADC, 0, int32_t, ADCSequenceDataGet,
              (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t *pui32Buffer),
              (ui32Base, ui32SequenceNum, pui32Buffer))

// Linked into the image: sets ADC0's clock source, rate and divider. It stays
// a whole function under its name.
__attribute__((used, noipa)) void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config,
                                                    uint32_t ui32ClockDiv);

#ifdef __cplusplus
}
#endif

#undef ROM_OPERATION

#endif  // ADCSTREAM_DRIVERLIB_H
