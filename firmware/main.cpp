// Sampling application: brings up the clock, the analog inputs, ADC0 and the
// console, then reports AIN0 and AIN1 forever.
#include <stdint.h>

#include "chip.h"
#include "driverlib.h"
#include "sampling.h"
#include "uartstdio.h"

namespace {

constexpr uint32_t kConsolePort = 0;  // UART0, as the console library numbers its ports

}  // namespace

extern "C" void ConfigureUART(void) {
    SysCtlPeripheralEnable(kPeriphGpioA);
    SysCtlPeripheralEnable(kPeriphUart0);
    RouteConsole();
    UARTStdioConfig(kConsolePort, kConsoleBaud, kPioscHz);
}

int main(void) {
    uint32_t array[kSequencerDepth];

    SysCtlClockSet(kSysClock80MHz);
    ConfigureAdc();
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
