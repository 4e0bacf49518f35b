// Sampling application: brings up the clock, the analog inputs, ADC0 and the
// console, then reports AIN0 and AIN1 forever.
#include <stdint.h>

#include "chip.h"
#include "driverlib.h"
#include "uartstdio.h"

namespace {

// System clock: PLL / 2.5 from a 16 MHz crystal on the main oscillator, 80 MHz.
constexpr uint32_t kSysClock80MHz = 0xC1000540;

constexpr uint32_t kAnalogPins = 0x0C;       // PE2 (AIN1) and PE3 (AIN0)
constexpr uint32_t kUartPins = 0x03;         // PA0 and PA1
constexpr uint32_t kPinPA0U0Rx = 0x00000001;
constexpr uint32_t kPinPA1U0Tx = 0x00000401;

constexpr uint32_t kSequencer = 1;           // four steps, two used
constexpr uint32_t kTriggerProcessor = 0;
constexpr uint32_t kPriorityHighest = 0;
constexpr uint32_t kStepAin0 = 0x00;         // channel 0
constexpr uint32_t kStepAin1Last = 0x61;     // channel 1, raise flag, end
constexpr uint32_t kAdcClockPiosc = 0x71;    // precision oscillator, full rate
constexpr uint32_t kAdcClockDivider = 1;

constexpr uint32_t kUartClockPiosc = 5;
constexpr uint32_t kConsolePort = 0;
constexpr uint32_t kConsoleBaud = 115200;
constexpr uint32_t kPioscHz = 16000000;

constexpr uint32_t kSequencerDepth = 4;      // results the sequencer can hold

}  // namespace

extern "C" void ConfigureUART(void) {
    SysCtlPeripheralEnable(kPeriphGpioA);
    SysCtlPeripheralEnable(kPeriphUart0);
    GPIOPinConfigure(kPinPA0U0Rx);
    GPIOPinConfigure(kPinPA1U0Tx);
    GPIOPinTypeUART(kGpioABase, kUartPins);
    // The console runs from the 16 MHz oscillator, whatever the system clock.
    UARTClockSourceSet(kUart0Base, kUartClockPiosc);
    UARTStdioConfig(kConsolePort, kConsoleBaud, kPioscHz);
}

int main(void) {
    uint32_t array[kSequencerDepth];

    SysCtlClockSet(kSysClock80MHz);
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

    ConfigureUART();

    for (;;) {
        ADCProcessorTrigger(kAdc0Base, kSequencer);
        while (!ADCIntStatus(kAdc0Base, kSequencer, false)) {
        }
        ADCIntClear(kAdc0Base, kSequencer);
        ADCSequenceDataGet(kAdc0Base, kSequencer, array);
        UARTprintf("AIN0: %d\n", array[0]);
        UARTprintf("AIN1: %d\n", array[1]);
    }
}
