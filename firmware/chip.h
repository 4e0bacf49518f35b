// The target chip as the firmware and its host tests name it: memory,
// register-block bases, peripheral identifiers, the core's own registers and
// the interrupt lines. The one place the firmware writes each of these
// numbers; images, fixtures and host tests include it.
//
// The board simulator does not: it keeps its own copy, written from the chip
// facts, on purpose, so that it checks the firmware instead of agreeing with
// it by construction.
#ifndef ADCSTREAM_CHIP_H
#define ADCSTREAM_CHIP_H

#include <stdint.h>

// Memory.
inline constexpr uint32_t kSramBase = 0x20000000;
inline constexpr uint32_t kSramSize = 32 * 1024;
// Word k from here points to the ROM's function table of driver family k.
inline constexpr uint32_t kRomTableBase = 0x01000010;

// Register-block bases.
inline constexpr uint32_t kGpioABase = 0x40004000;
inline constexpr uint32_t kGpioEBase = 0x40024000;
inline constexpr uint32_t kUart0Base = 0x4000C000;
inline constexpr uint32_t kUart1Base = 0x4000D000;
inline constexpr uint32_t kUart2Base = 0x4000E000;
inline constexpr uint32_t kAdc0Base = 0x40038000;
inline constexpr uint32_t kSysCtlBase = 0x400FE000;

// Peripheral identifiers for the system-control operations: 0xF000nnii names
// the family's register offset nn and the instance's bit ii.
constexpr uint32_t PeripheralId(uint32_t ui32Family, uint32_t ui32Instance) {
    return 0xF0000000u | (ui32Family << 8) | ui32Instance;
}
inline constexpr uint32_t kPeriphFamilyGpio = 0x08;
inline constexpr uint32_t kPeriphFamilyUart = 0x18;
inline constexpr uint32_t kPeriphFamilyAdc = 0x38;
inline constexpr uint32_t kPeriphGpioA = PeripheralId(kPeriphFamilyGpio, 0);
inline constexpr uint32_t kPeriphGpioE = PeripheralId(kPeriphFamilyGpio, 4);
inline constexpr uint32_t kPeriphUart0 = PeripheralId(kPeriphFamilyUart, 0);
inline constexpr uint32_t kPeriphUart1 = PeripheralId(kPeriphFamilyUart, 1);
inline constexpr uint32_t kPeriphUart2 = PeripheralId(kPeriphFamilyUart, 2);
inline constexpr uint32_t kPeriphAdc0 = PeripheralId(kPeriphFamilyAdc, 0);
static_assert(kPeriphUart0 == 0xF0001800u, "identifier layout: 0xF000nnii");

// System control: run-mode clock gating of the UARTs, one bit per instance.
inline constexpr uint32_t kSysCtlRcgcUart = kSysCtlBase + 0x600 + kPeriphFamilyUart;

// UART registers, as offsets from a UART's base.
inline constexpr uint32_t kUartData = 0x000;       // DR
inline constexpr uint32_t kUartFlags = 0x018;      // FR
inline constexpr uint32_t kUartIntMask = 0x038;    // IM
inline constexpr uint32_t kUartIntMasked = 0x040;  // MIS
inline constexpr uint32_t kUartIntClear = 0x044;   // ICR
inline constexpr uint32_t kUartFlagTxFull = 1u << 5;
inline constexpr uint32_t kUartIntTx = 1u << 5;

// ADC registers, as offsets from the converter's base.
inline constexpr uint32_t kAdcIntMask = 0x008;    // IM
inline constexpr uint32_t kAdcIntClear = 0x00C;   // ISC
inline constexpr uint32_t kAdcProcessorInitiate = 0x028;  // PSSI

// The core's own peripherals (system control space).
inline constexpr uint32_t kSysTickControl = 0xE000E010;
inline constexpr uint32_t kSysTickReload = 0xE000E014;
inline constexpr uint32_t kSysTickCurrent = 0xE000E018;
inline constexpr uint32_t kSysTickEnable = 1u << 0;
inline constexpr uint32_t kSysTickIntEnable = 1u << 1;
inline constexpr uint32_t kSysTickSystemClock = 1u << 2;
inline constexpr uint32_t kSysTickMaxReload = 0x00FFFFFF;  // a 24-bit counter
inline constexpr uint32_t kNvicEnable0 = 0xE000E100;       // EN0, lines 0-31
inline constexpr uint32_t kCpacr = 0xE000ED88;
inline constexpr uint32_t kCpacrFpuFullAccess = 0xFu << 20;  // CP10 and CP11

// Interrupt lines (exception number 16 + line).
inline constexpr uint32_t kInterruptCount = 139;
inline constexpr uint32_t kIntGpioA = 0;
inline constexpr uint32_t kIntGpioE = 4;
inline constexpr uint32_t kIntUart0 = 5;
inline constexpr uint32_t kIntUart1 = 6;
inline constexpr uint32_t kIntUart2 = 33;
inline constexpr uint32_t kIntAdc0Seq0 = 14;  // sequencer n: line 14 + n

#endif  // ADCSTREAM_CHIP_H
