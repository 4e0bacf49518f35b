// Vector table, default handlers and the reset path into main.
#include "startup.h"

#include <stdint.h>

#include "chip.h"

extern "C" {

int main(void);

// Provided by the linker script.
extern uint32_t __STACK_TOP;
extern const uint32_t __data_load__;
extern uint32_t __data_start__;
extern uint32_t __data_end__;
extern uint32_t __bss_start__;
extern uint32_t __bss_end__;

// Parks for ever, but is not declared [[noreturn]]: every weak alias of it
// must declare what it does, and a handler an image defines in an alias's
// place returns.
void IntDefaultHandler(void);
__attribute__((used)) void RuntimeStart(void);

// Every handler an image does not define is IntDefaultHandler under its own
// name: a weak alias, which the image's definition of that name replaces.
#define ADCSTREAM_DEFAULT_HANDLER(name) \
    void name(void) __attribute__((weak, alias("IntDefaultHandler")));
#define ADCSTREAM_NO_HANDLER()
ADCSTREAM_HANDLERS(ADCSTREAM_DEFAULT_HANDLER, ADCSTREAM_NO_HANDLER)
#undef ADCSTREAM_DEFAULT_HANDLER
#undef ADCSTREAM_NO_HANDLER

}  // extern "C"

namespace {

using Vector = void (*)(void);

// Entries of the handler list: exceptions 4 to 15, then the interrupt lines.
// A term of the sum, so it cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define ADCSTREAM_COUNT_ENTRY(...) +1
constexpr uint32_t kListedEntries =
    0 ADCSTREAM_HANDLERS(ADCSTREAM_COUNT_ENTRY, ADCSTREAM_COUNT_ENTRY);
#undef ADCSTREAM_COUNT_ENTRY
static_assert(kListedEntries == 12 + kInterruptCount,
              "the handler list names every entry from exception 4 up, one each");

// The table as the core reads it: word n is the handler of exception n.
struct VectorTable {
    const uint32_t *pui32StackTop;
    Vector pfnReset;
    Vector pfnNmi;
    Vector pfnHardFault;
    Vector pfnListed[kListedEntries];
};
static_assert(sizeof(VectorTable) == (16 + kInterruptCount) * sizeof(uint32_t),
              "one word per entry, no padding");

}  // namespace

// Handler addresses carry bit 0 (Thumb), set by the linker; the linker
// checks the whole table against the chip's vector count.
extern "C" __attribute__((section(".intvecs"), used))
const VectorTable g_pfnVectors = {
    .pui32StackTop = &__STACK_TOP,
    .pfnReset = ResetISR,
    .pfnNmi = NmiSR,
    .pfnHardFault = FaultISR,
#define ADCSTREAM_ENTRY(name) name,
#define ADCSTREAM_NO_ENTRY() nullptr,
    .pfnListed = {ADCSTREAM_HANDLERS(ADCSTREAM_ENTRY, ADCSTREAM_NO_ENTRY)},
#undef ADCSTREAM_ENTRY
#undef ADCSTREAM_NO_ENTRY
};

extern "C" {

// Naked, so that nothing can touch the stack before the stack pointer is set
// (the core loads it from entry 0 on reset, but a debugger or loader that
// starts the image at its entry point leaves whatever was there), and so that
// the frame of main starts at the very top of the stack: RuntimeStart saves
// nothing and hands over to main as its last step.
__attribute__((naked)) void ResetISR(void) {
    __asm volatile(
        "ldr r0, =__STACK_TOP\n"
        "msr msp, r0\n"
        "bl RuntimeStart\n"
        "1: b 1b\n");  // main never returns; if it did, stop here
}

void RuntimeStart(void) {
    *reinterpret_cast<volatile uint32_t *>(kCpacr) |= kCpacrFpuFullAccess;
    // The write must complete, and the pipeline refetch, before any
    // instruction that may use the FPU.
    __asm volatile("dsb\n"
                   "isb\n" ::: "memory");

    // Initial values of static data from flash, then zeroed static data. The
    // pointers are volatile so the loops stay loops and call no library.
    const uint32_t *pui32Src = &__data_load__;
    for (volatile uint32_t *pui32Dst = &__data_start__; pui32Dst < &__data_end__;) {
        *pui32Dst++ = *pui32Src++;
    }
    for (volatile uint32_t *pui32Dst = &__bss_start__; pui32Dst < &__bss_end__;) {
        *pui32Dst++ = 0;
    }

    main();
}

// Weak, as every handler but ResetISR is, so that an image may replace them.
__attribute__((weak)) void NmiSR(void) {
    for (;;) {
    }
}

__attribute__((weak)) void FaultISR(void) {
    for (;;) {
    }
}

void IntDefaultHandler(void) {
    for (;;) {
    }
}

}  // extern "C"
