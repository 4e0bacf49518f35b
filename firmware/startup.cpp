// Vector table, exception handlers and the reset path into main.
#include <stdint.h>

extern "C" {

int main(void);

// Provided by the linker script.
extern uint32_t __STACK_TOP;
extern const uint32_t __data_load__;
extern uint32_t __data_start__;
extern uint32_t __data_end__;
extern uint32_t __bss_start__;
extern uint32_t __bss_end__;

[[noreturn]] void ResetISR(void);
[[noreturn]] void NmiSR(void);
[[noreturn]] void FaultISR(void);
[[noreturn]] void IntDefaultHandler(void);
__attribute__((used)) void RuntimeStart(void);

}  // extern "C"

namespace {

// Coprocessor access control: full access to CP10 and CP11, the FPU.
constexpr uint32_t kCpacrAddress = 0xE000ED88;
constexpr uint32_t kCpacrFpuFullAccess = 0xFu << 20;

using Vector = void (*)(void);

// Interrupt positions after the 16 core exceptions; the linker checks the
// whole table against the chip's vector count.
constexpr uint32_t kInterruptCount = 139;

// The table as the core reads it: word n is the handler of exception n.
struct VectorTable {
    const uint32_t *pui32StackTop;
    Vector pfnReset;
    Vector pfnNmi;
    Vector pfnHardFault;
    Vector pfnMemManage;
    Vector pfnBusFault;
    Vector pfnUsageFault;
    Vector pfnReserved7[4];
    Vector pfnSVCall;
    Vector pfnDebugMonitor;
    Vector pfnReserved13;
    Vector pfnPendSV;
    Vector pfnSysTick;
    Vector pfnInterrupts[kInterruptCount];
};
static_assert(sizeof(VectorTable) == (16 + kInterruptCount) * sizeof(uint32_t),
              "one word per entry, no padding");

// In the interrupt table: parks, as every unexpected interrupt does.
constexpr Vector Dflt = IntDefaultHandler;

}  // namespace

// Handler addresses carry bit 0 (Thumb), set by the linker. An interrupt
// position with no peripheral behind it holds 0; giving an interrupt a handler
// of its own is writing its name in place of the Dflt at its position.
extern "C" __attribute__((section(".intvecs"), used))
const VectorTable g_pfnVectors = {
    .pui32StackTop = &__STACK_TOP,
    .pfnReset = ResetISR,
    .pfnNmi = NmiSR,
    .pfnHardFault = FaultISR,
    .pfnMemManage = IntDefaultHandler,
    .pfnBusFault = IntDefaultHandler,
    .pfnUsageFault = IntDefaultHandler,
    .pfnReserved7 = {nullptr, nullptr, nullptr, nullptr},
    .pfnSVCall = IntDefaultHandler,
    .pfnDebugMonitor = IntDefaultHandler,
    .pfnReserved13 = nullptr,
    .pfnPendSV = IntDefaultHandler,
    .pfnSysTick = IntDefaultHandler,
    // Interrupt numbers, ten a row; the comment is the row's first number.
    .pfnInterrupts = {
        /*   0 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  10 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  20 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  30 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  40 */ Dflt, 0,    0,    Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  50 */ Dflt, Dflt, 0,    0,    Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /*  60 */ Dflt, Dflt, Dflt, Dflt, 0,    0,    0,    0,    Dflt, Dflt,
        /*  70 */ Dflt, Dflt, 0,    0,    0,    0,    0,    0,    0,    0,
        /*  80 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        /*  90 */ 0,    0,    Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /* 100 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, 0,    0,    Dflt,
        /* 110 */ Dflt, Dflt, Dflt, Dflt, 0,    0,    Dflt, Dflt, Dflt, Dflt,
        /* 120 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
        /* 130 */ Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt, Dflt,
    },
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
    *reinterpret_cast<volatile uint32_t *>(kCpacrAddress) |= kCpacrFpuFullAccess;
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

void NmiSR(void) {
    for (;;) {
    }
}

void FaultISR(void) {
    for (;;) {
    }
}

void IntDefaultHandler(void) {
    for (;;) {
    }
}

}  // extern "C"
