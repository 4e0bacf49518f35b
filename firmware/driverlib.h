// Driver-library operations used by the firmware.
//
// On the target each operation reaches the chip's ROM function table (see
// driverlib.cpp); ADCClockConfigSet is linked into the image. The host build
// links a fake of these same declarations instead, so the firmware sources
// compile unchanged for both.
#ifndef ADCSTREAM_DRIVERLIB_H
#define ADCSTREAM_DRIVERLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// System control.
void SysCtlClockSet(uint32_t ui32Config);
void SysCtlPeripheralEnable(uint32_t ui32Peripheral);
bool SysCtlPeripheralReady(uint32_t ui32Peripheral);
bool SysCtlPeripheralPresent(uint32_t ui32Peripheral);

// GPIO.
void GPIOPinTypeADC(uint32_t ui32Port, uint32_t ui32Pins);
void GPIOPinConfigure(uint32_t ui32PinConfig);
void GPIOPinTypeUART(uint32_t ui32Port, uint32_t ui32Pins);

// UART.
void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source);
void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk,
                         uint32_t ui32Baud, uint32_t ui32Config);
void UARTEnable(uint32_t ui32Base);
void UARTCharPut(uint32_t ui32Base, unsigned char ucData);

// ADC.
void ADCSequenceConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum,
                          uint32_t ui32Trigger, uint32_t ui32Priority);
void ADCSequenceStepConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum,
                              uint32_t ui32Step, uint32_t ui32Config);
void ADCSequenceEnable(uint32_t ui32Base, uint32_t ui32SequenceNum);
void ADCIntClear(uint32_t ui32Base, uint32_t ui32SequenceNum);
void ADCProcessorTrigger(uint32_t ui32Base, uint32_t ui32SequenceNum);
uint32_t ADCIntStatus(uint32_t ui32Base, uint32_t ui32SequenceNum,
                      bool bMasked);
int32_t ADCSequenceDataGet(uint32_t ui32Base, uint32_t ui32SequenceNum,
                           uint32_t *pui32Buffer);
void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config,
                       uint32_t ui32ClockDiv);

#ifdef __cplusplus
}
#endif

#endif  // ADCSTREAM_DRIVERLIB_H
