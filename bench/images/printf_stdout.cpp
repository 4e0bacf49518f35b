// Comparison (a): report lines formatted by newlib-nano's iprintf family on
// standard output, which the system calls retarget to the console.
#include <stdarg.h>
#include <stdio.h>

extern "C" void BenchPrintf(const char *pcString, ...) {
    va_list vaArgP;
    va_start(vaArgP, pcString);
    viprintf(pcString, vaArgP);
    va_end(vaArgP);
}
