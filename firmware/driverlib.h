// Driver-library operations used by the firmware.
//
// On the target each operation is a call through the chip's ROM function
// table, made where the operation is called: the word at 0x01000010 + 4 * k
// points to family k's table, and the operation is the Thumb address in its
// slot. The rows below are the firmware's one copy of these facts: each
// family's number, and each operation's family, slot and type. The host
// tests' fake (tests/fake_driverlib.cpp) is generated from the same rows.
// ADCClockConfigSet is not taken from the ROM: it is linked into the image
// (driverlib.cpp).
//
// The board simulator's ROM keeps its own copy, written from the chip facts,
// on purpose: so that the board checks the firmware instead of agreeing with
// it by construction.
//
// A host build (no __arm__) gets plain declarations of the same operations
// instead, which a fake defines, so the firmware sources compile unchanged.
#ifndef ADCSTREAM_DRIVERLIB_H
#define ADCSTREAM_DRIVERLIB_H

#include <stdint.h>

#include "chip.h"

// The word that points to family k's ROM function table.
constexpr uint32_t RomTableWord(uint32_t ui32Family) { return kRomTableBase + 4 * ui32Family; }

// The families used, by number.
inline constexpr uint32_t kRomUart = RomTableWord(1);
inline constexpr uint32_t kRomGpio = RomTableWord(4);
inline constexpr uint32_t kRomAdc = RomTableWord(5);
inline constexpr uint32_t kRomSysCtl = RomTableWord(13);

// One row per operation: OP(family table word, slot, result type, name,
// parenthesised parameter list, parenthesised argument list).
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ADCSTREAM_ROM_OPERATIONS(OP)                                                                \
    /* System control. */                                                                           \
    OP(kRomSysCtl, 23, void, SysCtlClockSet, (uint32_t ui32Config), (ui32Config))                   \
    OP(kRomSysCtl, 6, void, SysCtlPeripheralEnable, (uint32_t ui32Peripheral), (ui32Peripheral))    \
    OP(kRomSysCtl, 35, bool, SysCtlPeripheralReady, (uint32_t ui32Peripheral), (ui32Peripheral))    \
    OP(kRomSysCtl, 4, bool, SysCtlPeripheralPresent, (uint32_t ui32Peripheral),                     \
       (ui32Peripheral))                                                                            \
    /* GPIO. */                                                                                     \
    OP(kRomGpio, 23, void, GPIOPinTypeADC, (uint32_t ui32Port, uint32_t ui32Pins),                  \
       (ui32Port, ui32Pins))                                                                        \
    OP(kRomGpio, 26, void, GPIOPinConfigure, (uint32_t ui32PinConfig), (ui32PinConfig))             \
    OP(kRomGpio, 21, void, GPIOPinTypeUART, (uint32_t ui32Port, uint32_t ui32Pins),                 \
       (ui32Port, ui32Pins))                                                                        \
    /* UART. */                                                                                     \
    OP(kRomUart, 31, void, UARTClockSourceSet, (uint32_t ui32Base, uint32_t ui32Source),            \
       (ui32Base, ui32Source))                                                                      \
    OP(kRomUart, 5, void, UARTConfigSetExpClk,                                                      \
       (uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud, uint32_t ui32Config),           \
       (ui32Base, ui32UARTClk, ui32Baud, ui32Config))                                               \
    OP(kRomUart, 7, void, UARTEnable, (uint32_t ui32Base), (ui32Base))                              \
    OP(kRomUart, 0, void, UARTCharPut, (uint32_t ui32Base, unsigned char ucData),                   \
       (ui32Base, ucData))                                                                          \
    /* ADC. */                                                                                      \
    OP(kRomAdc, 7, void, ADCSequenceConfigure,                                                      \
       (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Trigger,                          \
        uint32_t ui32Priority),                                                                     \
       (ui32Base, ui32SequenceNum, ui32Trigger, ui32Priority))                                      \
    OP(kRomAdc, 8, void, ADCSequenceStepConfigure,                                                  \
       (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Step, uint32_t ui32Config),       \
       (ui32Base, ui32SequenceNum, ui32Step, ui32Config))                                           \
    OP(kRomAdc, 5, void, ADCSequenceEnable, (uint32_t ui32Base, uint32_t ui32SequenceNum),          \
       (ui32Base, ui32SequenceNum))                                                                 \
    OP(kRomAdc, 4, void, ADCIntClear, (uint32_t ui32Base, uint32_t ui32SequenceNum),                \
       (ui32Base, ui32SequenceNum))                                                                 \
    OP(kRomAdc, 13, void, ADCProcessorTrigger, (uint32_t ui32Base, uint32_t ui32SequenceNum),       \
       (ui32Base, ui32SequenceNum))                                                                 \
    OP(kRomAdc, 3, uint32_t, ADCIntStatus,                                                          \
       (uint32_t ui32Base, uint32_t ui32SequenceNum, bool bMasked),                                 \
       (ui32Base, ui32SequenceNum, bMasked))                                                        \
    OP(kRomAdc, 0, int32_t, ADCSequenceDataGet,                                                     \
       (uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t *pui32Buffer),                        \
       (ui32Base, ui32SequenceNum, pui32Buffer))

#if defined(__arm__)
// The operation in the given slot of the given table, called with the
// operation's own arguments; always inlined, so a call costs the loads of
// the table pointer and the slot and one blx, with no wrapper in between.
// The debug image (ADCSTREAM_DEBUG_IMAGE) makes each operation a function of
// its own instead, so that each call's code is on the caller's source line
// and a debugger stops there.
#if defined(ADCSTREAM_DEBUG_IMAGE)
#define ROM_OPERATION_INLINE __attribute__((noinline))
#else
#define ROM_OPERATION_INLINE __attribute__((always_inline))
#endif
#define ROM_OPERATION(table, slot, result, name, params, args)                                      \
    ROM_OPERATION_INLINE inline result name params {                                                \
        using Function = result(*) params;                                                          \
        const uint32_t *pui32Table = *reinterpret_cast<const uint32_t *const *>(table);             \
        return reinterpret_cast<Function>(pui32Table[slot]) args;                                   \
    }
#else
#define ROM_OPERATION(table, slot, result, name, params, args) result name params;
#endif
// NOLINTEND(bugprone-macro-parentheses)

#ifdef __cplusplus
extern "C" {
#endif

ADCSTREAM_ROM_OPERATIONS(ROM_OPERATION)

// Linked into the image: sets ADC0's clock source, rate and divider. It stays
// a whole function under its name (clang, which has no noipa, gets the
// nearest it has).
#if defined(__has_attribute) && __has_attribute(noipa)
#define DRIVERLIB_WHOLE __attribute__((used, noipa))
#else
#define DRIVERLIB_WHOLE __attribute__((used, noinline))
#endif
DRIVERLIB_WHOLE void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config,
                                       uint32_t ui32ClockDiv);

#ifdef __cplusplus
}
#endif

#undef ROM_OPERATION
#undef ROM_OPERATION_INLINE
#undef DRIVERLIB_WHOLE

#endif  // ADCSTREAM_DRIVERLIB_H
