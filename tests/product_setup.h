// The product's set-up calls to the driver library, in order, as the host
// tests' fake records them and the simulator's trace shows them: the calls
// before the readiness polls, the polls, and the calls after them. The
// numbers are written out rather than taken from firmware/chip.h: they are
// what the calls must show, so a wrong number there fails here.
#ifndef ADCSTREAM_TESTS_PRODUCT_SETUP_H
#define ADCSTREAM_TESTS_PRODUCT_SETUP_H

#include <string>
#include <vector>

namespace product_setup {

inline const std::vector<std::string> kBeforeReady = {
    "SysCtlClockSet(0xc1000540)",
    "SysCtlPeripheralEnable(0xf0000804)",
    "SysCtlPeripheralEnable(0xf0003800)",
};

// Each answered nonzero at once.
inline const std::vector<std::string> kReadyPolls = {
    "SysCtlPeripheralReady(0xf0000804)",
    "SysCtlPeripheralReady(0xf0003800)",
};

inline const std::vector<std::string> kAfterReady = {
    "GPIOPinTypeADC(0x40024000, 0xc)",
    "ADCSequenceConfigure(0x40038000, 0x1, 0x0, 0x0)",
    "ADCSequenceStepConfigure(0x40038000, 0x1, 0x0, 0x0)",
    "ADCSequenceStepConfigure(0x40038000, 0x1, 0x1, 0x61)",
    "ADCSequenceEnable(0x40038000, 0x1)",
    "ADCIntClear(0x40038000, 0x1)",
    "ADCClockConfigSet(0x40038000, 0x71, 0x1)",
    "SysCtlPeripheralEnable(0xf0000800)",
    "SysCtlPeripheralEnable(0xf0001800)",
    "GPIOPinConfigure(0x1)",
    "GPIOPinConfigure(0x401)",
    "GPIOPinTypeUART(0x40004000, 0x3)",
    "UARTClockSourceSet(0x4000c000, 0x5)",
    "SysCtlPeripheralPresent(0xf0001800)",
    "SysCtlPeripheralEnable(0xf0001800)",
    "UARTConfigSetExpClk(0x4000c000, 0xf42400, 0x1c200, 0x60)",
    "UARTEnable(0x4000c000)",
};

}  // namespace product_setup

#endif  // ADCSTREAM_TESTS_PRODUCT_SETUP_H
