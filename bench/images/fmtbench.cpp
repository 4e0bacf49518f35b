// Formatter micro-benchmark: a fixed set of representative formats, each run
// kRepeats times through the console's UARTvprintf, through newlib-nano's
// vsiprintf into a buffer, and through vsiprintf followed by UARTwrite (what a
// console built on newlib would do per line).
//
// Every measured call sits between two calls of BenchMark(); the host harness
// stops at BenchMark's address and reads the instruction counter, so the
// count between a pair is the call plus a constant the harness calibrates
// away with pairs around nothing (formatter kNone). The marker's argument
// tells the harness what is being measured:
//   bits 31..16 case index, bits 15..8 formatter, bit 0 end of the call.
// After the last pair the program calls BenchDone() and parks.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "uartstdio.h"

namespace {

struct FormatCase {
    const char *pcConsole;  // format for UARTvprintf
    const char *pcLibc;     // format for vsiprintf giving the same text
    uint32_t ui32Value;     // the argument, unless pcText is set
    const char *pcText;     // the argument for %s
};

// UARTvprintf pads a %s on the right, as printf's "%-Ns" does.
const FormatCase g_psCases[] = {
    {"AIN0: %d\n", "AIN0: %d\n", 291, nullptr},
    {"%d", "%d", 0, nullptr},
    {"%d", "%d", 4095, nullptr},
    {"%u", "%u", 4294967295u, nullptr},
    {"%d", "%d", static_cast<uint32_t>(-1234), nullptr},
    {"%5d", "%5d", 42, nullptr},
    {"%04d", "%04d", 7, nullptr},
    {"%05d", "%05d", static_cast<uint32_t>(-42), nullptr},
    {"%x", "%x", 0xdeadbeef, nullptr},
    {"%08x", "%08x", 0xbeef, nullptr},
    {"%s", "%s", 0, "hello"},
    {"%10s|", "%-10s|", 0, "abc"},
    {"Literal text, no conversions.\n", "Literal text, no conversions.\n", 0, nullptr},
};
constexpr uint32_t kCaseCount = sizeof(g_psCases) / sizeof(g_psCases[0]);

constexpr uint32_t kRepeats = 8;

enum Formatter : uint32_t {
    kNone = 0,
    kConsole = 1,
    kLibcBuffer = 2,
    kLibcConsole = 3,
};

constexpr uint32_t kLineBufferSize = 64;

uint32_t MarkerId(uint32_t ui32Case, Formatter eFormatter) {
    return (ui32Case << 16) | (static_cast<uint32_t>(eFormatter) << 8);
}

}  // namespace

extern "C" {

__attribute__((noipa, used)) void BenchMark(uint32_t ui32Id) {
    __asm volatile("" : : "r"(ui32Id) : "memory");
}

__attribute__((noipa, used)) void BenchDone(void) {
    __asm volatile("" : : : "memory");
}

}  // extern "C"

namespace {

__attribute__((noipa)) void MeasureNothing(uint32_t ui32Id, const char *, ...) {
    BenchMark(ui32Id);
    BenchMark(ui32Id | 1);
}

__attribute__((noipa)) void MeasureConsole(uint32_t ui32Id, const char *pcFormat, ...) {
    va_list vaArgP;
    va_start(vaArgP, pcFormat);
    BenchMark(ui32Id);
    UARTvprintf(pcFormat, vaArgP);
    BenchMark(ui32Id | 1);
    va_end(vaArgP);
}

__attribute__((noipa)) void MeasureLibcBuffer(uint32_t ui32Id, const char *pcFormat, ...) {
    char pcLine[kLineBufferSize];
    va_list vaArgP;
    va_start(vaArgP, pcFormat);
    BenchMark(ui32Id);
    vsiprintf(pcLine, pcFormat, vaArgP);
    BenchMark(ui32Id | 1);
    va_end(vaArgP);
}

__attribute__((noipa)) void MeasureLibcConsole(uint32_t ui32Id, const char *pcFormat, ...) {
    char pcLine[kLineBufferSize];
    va_list vaArgP;
    va_start(vaArgP, pcFormat);
    BenchMark(ui32Id);
    const int iLen = vsiprintf(pcLine, pcFormat, vaArgP);
    UARTwrite(pcLine, static_cast<uint32_t>(iLen));
    BenchMark(ui32Id | 1);
    va_end(vaArgP);
}

using Measure = void (*)(uint32_t, const char *, ...);

void RunCase(uint32_t ui32Case, Formatter eFormatter, Measure pfnMeasure,
             const char *pcFormat) {
    const FormatCase &sCase = g_psCases[ui32Case];
    const uint32_t ui32Id = MarkerId(ui32Case, eFormatter);
    for (uint32_t ui32Rep = 0; ui32Rep < kRepeats; ui32Rep++) {
        if (sCase.pcText != nullptr) {
            pfnMeasure(ui32Id, pcFormat, sCase.pcText);
        } else {
            pfnMeasure(ui32Id, pcFormat, sCase.ui32Value);
        }
    }
}

}  // namespace

// The product's console set-up (main.cpp, linked here with its main renamed),
// so UARTvprintf's output really goes out, as it does in the product.
extern "C" void ConfigureUART(void);

int main(void) {
    ConfigureUART();
    for (uint32_t ui32Case = 0; ui32Case < kCaseCount; ui32Case++) {
        const FormatCase &sCase = g_psCases[ui32Case];
        RunCase(ui32Case, kNone, MeasureNothing, sCase.pcConsole);
        RunCase(ui32Case, kConsole, MeasureConsole, sCase.pcConsole);
        RunCase(ui32Case, kLibcBuffer, MeasureLibcBuffer, sCase.pcLibc);
        RunCase(ui32Case, kLibcConsole, MeasureLibcConsole, sCase.pcLibc);
    }
    BenchDone();
    for (;;) {
    }
}
