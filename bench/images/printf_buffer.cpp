// Comparison (b): report lines formatted by newlib-nano's siprintf family into
// a buffer on the stack, then written to the console in one call.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "uartstdio.h"

namespace {

// Far longer than the longest report line, "AIN0: 4095\n".
constexpr int kLineBufferSize = 32;

}  // namespace

extern "C" void BenchPrintf(const char *pcString, ...) {
    char pcLine[kLineBufferSize];
    va_list vaArgP;
    va_start(vaArgP, pcString);
    const int iLen = vsiprintf(pcLine, pcString, vaArgP);
    va_end(vaArgP);
    if (iLen > 0) {
        UARTwrite(pcLine, static_cast<uint32_t>(iLen));
    }
}
