// The image's exception and interrupt handlers, by name.
//
// Every handler but ResetISR is a weak default of the start-up
// (startup.cpp): an image gives an exception or an interrupt line a handler
// of its own by defining a function of that name with C linkage, and the
// vector table takes it; nothing in the start-up changes.
//
//     extern "C" void SysTickISR(void) { ... }
//
// Left alone, NmiSR and FaultISR park in a loop of their own, every other
// handler in IntDefaultHandler's, so a debugger shows which one was taken.
#ifndef ADCSTREAM_STARTUP_H
#define ADCSTREAM_STARTUP_H

// The vector table's entries after the fixed ones (stack pointer,
// ResetISR, NmiSR, FaultISR), from exception 4 up, in order: H(name) an
// entry with a handler of that name, NONE() a reserved entry or an interrupt
// position with no peripheral behind it, which holds 0. Lines the chip facts
// name are named after their peripheral; every other line n has the handler
// IntLine<n>ISR (INT_LINE). The comment is the row's first interrupt line.
#define INT_LINE(H, n) H(IntLine##n##ISR)
#define ADCSTREAM_HANDLERS(H, NONE)                                                                 \
    /* exceptions 4 to 15 */                                                                        \
    H(MemManageISR) H(BusFaultISR) H(UsageFaultISR) NONE() NONE() NONE() NONE()                     \
    H(SVCallISR) H(DebugMonitorISR) NONE() H(PendSVISR) H(SysTickISR)                               \
    /*   0 */ H(GPIOPortAISR) INT_LINE(H, 1) INT_LINE(H, 2) INT_LINE(H, 3) H(GPIOPortEISR)          \
    /*   5 */ H(UART0ISR) H(UART1ISR) INT_LINE(H, 7) INT_LINE(H, 8) INT_LINE(H, 9)                  \
    /*  10 */ INT_LINE(H, 10) INT_LINE(H, 11) INT_LINE(H, 12) INT_LINE(H, 13) H(ADC0Seq0ISR)        \
    /*  15 */ H(ADC0Seq1ISR) H(ADC0Seq2ISR) H(ADC0Seq3ISR) INT_LINE(H, 18) INT_LINE(H, 19)          \
    /*  20 */ INT_LINE(H, 20) INT_LINE(H, 21) INT_LINE(H, 22) INT_LINE(H, 23) INT_LINE(H, 24)       \
    /*  25 */ INT_LINE(H, 25) INT_LINE(H, 26) INT_LINE(H, 27) INT_LINE(H, 28) INT_LINE(H, 29)       \
    /*  30 */ INT_LINE(H, 30) INT_LINE(H, 31) INT_LINE(H, 32) H(UART2ISR) INT_LINE(H, 34)           \
    /*  35 */ INT_LINE(H, 35) INT_LINE(H, 36) INT_LINE(H, 37) INT_LINE(H, 38) INT_LINE(H, 39)       \
    /*  40 */ INT_LINE(H, 40) NONE() NONE() INT_LINE(H, 43) INT_LINE(H, 44)                         \
    /*  45 */ INT_LINE(H, 45) INT_LINE(H, 46) INT_LINE(H, 47) INT_LINE(H, 48) INT_LINE(H, 49)       \
    /*  50 */ INT_LINE(H, 50) INT_LINE(H, 51) NONE() NONE() INT_LINE(H, 54)                         \
    /*  55 */ INT_LINE(H, 55) INT_LINE(H, 56) INT_LINE(H, 57) INT_LINE(H, 58) INT_LINE(H, 59)       \
    /*  60 */ INT_LINE(H, 60) INT_LINE(H, 61) INT_LINE(H, 62) INT_LINE(H, 63) NONE()                \
    /*  65 */ NONE() NONE() NONE() INT_LINE(H, 68) INT_LINE(H, 69)                                  \
    /*  70 */ INT_LINE(H, 70) INT_LINE(H, 71) NONE() NONE() NONE()                                  \
    /*  75 */ NONE() NONE() NONE() NONE() NONE()                                                    \
    /*  80 */ NONE() NONE() NONE() NONE() NONE()                                                    \
    /*  85 */ NONE() NONE() NONE() NONE() NONE()                                                    \
    /*  90 */ NONE() NONE() INT_LINE(H, 92) INT_LINE(H, 93) INT_LINE(H, 94)                         \
    /*  95 */ INT_LINE(H, 95) INT_LINE(H, 96) INT_LINE(H, 97) INT_LINE(H, 98) INT_LINE(H, 99)       \
    /* 100 */ INT_LINE(H, 100) INT_LINE(H, 101) INT_LINE(H, 102) INT_LINE(H, 103) INT_LINE(H, 104)  \
    /* 105 */ INT_LINE(H, 105) INT_LINE(H, 106) NONE() NONE() INT_LINE(H, 109)                      \
    /* 110 */ INT_LINE(H, 110) INT_LINE(H, 111) INT_LINE(H, 112) INT_LINE(H, 113) NONE()            \
    /* 115 */ NONE() INT_LINE(H, 116) INT_LINE(H, 117) INT_LINE(H, 118) INT_LINE(H, 119)            \
    /* 120 */ INT_LINE(H, 120) INT_LINE(H, 121) INT_LINE(H, 122) INT_LINE(H, 123) INT_LINE(H, 124)  \
    /* 125 */ INT_LINE(H, 125) INT_LINE(H, 126) INT_LINE(H, 127) INT_LINE(H, 128) INT_LINE(H, 129)  \
    /* 130 */ INT_LINE(H, 130) INT_LINE(H, 131) INT_LINE(H, 132) INT_LINE(H, 133) INT_LINE(H, 134)  \
    /* 135 */ INT_LINE(H, 135) INT_LINE(H, 136) INT_LINE(H, 137) INT_LINE(H, 138)

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void ResetISR(void);
void NmiSR(void);
void FaultISR(void);
#define ADCSTREAM_DECLARE_HANDLER(name) void name(void);
#define ADCSTREAM_NO_HANDLER()
ADCSTREAM_HANDLERS(ADCSTREAM_DECLARE_HANDLER, ADCSTREAM_NO_HANDLER)
#undef ADCSTREAM_DECLARE_HANDLER
#undef ADCSTREAM_NO_HANDLER

#ifdef __cplusplus
}
#endif

#endif  // ADCSTREAM_STARTUP_H
