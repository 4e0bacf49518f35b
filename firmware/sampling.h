// The set-up both sampling applications make, the product (main.cpp) and
// its interrupt-driven twin (adcstream_irq.cpp): the system clock's word,
// the analog inputs on ADC0's sequencer, UART0's pins and clock. An image
// calls each function once; static, they are compiled in place in the
// size-optimised images (the same code as when main held these lines) and
// stay functions of their own in the debug image.
#ifndef ADCSTREAM_SAMPLING_H
#define ADCSTREAM_SAMPLING_H

#include <stdint.h>

#include "chip.h"
#include "driverlib.h"

// System clock: PLL / 2.5 from a 16 MHz crystal on the main oscillator, 80 MHz.
inline constexpr uint32_t kSysClock80MHz = 0xC1000540;
inline constexpr uint32_t kSysClockHz = 80000000;

// The analog inputs: one pass of sequencer 1 reads AIN0, then AIN1.
inline constexpr uint32_t kAnalogPins = 0x0C;  // PE2 (AIN1) and PE3 (AIN0)
inline constexpr uint32_t kSequencer = 1;      // four steps, two used
inline constexpr uint32_t kSequencerDepth = 4;  // results the sequencer can hold
inline constexpr uint32_t kTriggerProcessor = 0;
inline constexpr uint32_t kPriorityHighest = 0;
inline constexpr uint32_t kStepAin0 = 0x00;      // channel 0
inline constexpr uint32_t kStepAin1Last = 0x61;  // channel 1, raise flag, end
inline constexpr uint32_t kAdcClockPiosc = 0x71;  // precision oscillator, full rate
inline constexpr uint32_t kAdcClockDivider = 1;

// The console: UART0 on PA0 and PA1 at 115200, from the 16 MHz oscillator.
inline constexpr uint32_t kUartPins = 0x03;  // PA0 and PA1
inline constexpr uint32_t kPinPA0U0Rx = 0x00000001;
inline constexpr uint32_t kPinPA1U0Tx = 0x00000401;
inline constexpr uint32_t kUartClockPiosc = 5;
inline constexpr uint32_t kConsoleBaud = 115200;
inline constexpr uint32_t kPioscHz = 16000000;

// Port E and ADC0 clocked and ready, PE2 and PE3 analog, sequencer 1's two
// steps, its flag clear, the converter on the precision oscillator.
static inline void ConfigureAdc() {
    SysCtlPeripheralEnable(kPeriphGpioE);
    SysCtlPeripheralEnable(kPeriphAdc0);
    while (!SysCtlPeripheralReady(kPeriphGpioE)) {
    }
    while (!SysCtlPeripheralReady(kPeriphAdc0)) {
    }
    GPIOPinTypeADC(kGpioEBase, kAnalogPins);
    ADCSequenceConfigure(kAdc0Base, kSequencer, kTriggerProcessor, kPriorityHighest);
    ADCSequenceStepConfigure(kAdc0Base, kSequencer, 0, kStepAin0);
    ADCSequenceStepConfigure(kAdc0Base, kSequencer, 1, kStepAin1Last);
    ADCSequenceEnable(kAdc0Base, kSequencer);
    ADCIntClear(kAdc0Base, kSequencer);
    ADCClockConfigSet(kAdc0Base, kAdcClockPiosc, kAdcClockDivider);
}

// PA0 and PA1 to UART0, UART0 on the 16 MHz oscillator whatever the system
// clock. Port A and UART0 are enabled first, by the caller.
static inline void RouteConsole() {
    GPIOPinConfigure(kPinPA0U0Rx);
    GPIOPinConfigure(kPinPA1U0Tx);
    GPIOPinTypeUART(kGpioABase, kUartPins);
    UARTClockSourceSet(kUart0Base, kUartClockPiosc);
}

#endif  // ADCSTREAM_SAMPLING_H
