// Serial console: binds one of UART0-2 and writes text and formatted output.
#ifndef ADCSTREAM_UARTSTDIO_H
#define ADCSTREAM_UARTSTDIO_H

#include <stdarg.h>
#include <stdint.h>

// The console functions stay in the image whole and under their plain names,
// whatever dead-code removal and inlining do, so C callers and a debugger find
// them. GCC's noipa says it all; clang (the host's fuzz build, the static
// analysis) has no noipa and gets the nearest it has.
#if defined(__has_attribute) && __has_attribute(noipa)
#define UARTSTDIO_API __attribute__((used, noipa))
#else
#define UARTSTDIO_API __attribute__((used, noinline))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Base address of the bound UART; 0 while the console is unbound.
extern uint32_t g_ui32Base;

UARTSTDIO_API void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud,
                                   uint32_t ui32SrcClock);
UARTSTDIO_API int UARTwrite(const char *pcBuf, uint32_t ui32Len);
UARTSTDIO_API void UARTprintf(const char *pcString, ...);
UARTSTDIO_API void UARTvprintf(const char *pcString, va_list vaArgP);

#ifdef __cplusplus
}
#endif

#endif  // ADCSTREAM_UARTSTDIO_H
