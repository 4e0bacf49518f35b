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
[[noreturn]] __attribute__((used)) void RuntimeStart(void);
__attribute__((used)) void RuntimeInit(void);

}  // extern "C"

namespace {

// Coprocessor access control: full access to CP10 and CP11, the FPU.
constexpr uint32_t kCpacrAddress = 0xE000ED88;
constexpr uint32_t kCpacrFpuFullAccess = 0xFu << 20;

constexpr uint32_t kVectorCount = 155;

using Vector = void (*)(void);

}  // namespace

// Entry 0 is the initial stack pointer, the rest are handler addresses
// (Thumb, bit 0 set by the linker). Reserved and unused peripheral positions
// hold 0.
extern "C" __attribute__((section(".intvecs"), used))
const Vector g_pfnVectors[] = {
    reinterpret_cast<Vector>(&__STACK_TOP),  // 0: initial main stack pointer
    ResetISR,                                // 1: reset
    NmiSR,                                   // 2: non-maskable interrupt
    FaultISR,                                // 3: hard fault
    IntDefaultHandler,                       // 4: memory management fault
    IntDefaultHandler,                       // 5: bus fault
    IntDefaultHandler,                       // 6: usage fault
    nullptr, nullptr, nullptr, nullptr,      // 7-10: reserved
    IntDefaultHandler,                       // 11: supervisor call
    IntDefaultHandler,                       // 12: debug monitor
    nullptr,                                 // 13: reserved
    IntDefaultHandler,                       // 14: pendable service request
    IntDefaultHandler,                       // 15: system tick timer
    // 16-56: peripheral interrupts 0-40
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler,
    nullptr, nullptr,                        // 57-58: interrupts 41-42
    // 59-67: interrupts 43-51
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler,
    nullptr, nullptr,                        // 68-69: interrupts 52-53
    // 70-79: interrupts 54-63
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler,
    nullptr, nullptr, nullptr, nullptr,      // 80-83: interrupts 64-67
    // 84-87: interrupts 68-71
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    // 88-107: interrupts 72-91
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    // 108-122: interrupts 92-106
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    nullptr, nullptr,                        // 123-124: interrupts 107-108
    // 125-129: interrupts 109-113
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler,
    nullptr, nullptr,                        // 130-131: interrupts 114-115
    // 132-154: interrupts 116-138
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
};
static_assert(sizeof(g_pfnVectors) == kVectorCount * sizeof(uint32_t),
              "155 words: 16 core exceptions and 139 peripheral interrupts");

extern "C" {

// The reset handler hands over to the runtime start routine at once.
__attribute__((naked)) void ResetISR(void) {
    __asm volatile("b RuntimeStart\n");
}

// Runtime start: the stack pointer is set before any code that could use the
// stack runs; then the processor and static data are prepared and main is
// called from here, so main's frame starts at the top of the stack.
__attribute__((naked)) void RuntimeStart(void) {
    __asm volatile(
        "ldr r0, =__STACK_TOP\n"
        "msr msp, r0\n"
        "bl RuntimeInit\n"
        "bl main\n"
        "1: b 1b\n");  // main never returns; if it did, stop here
}

void RuntimeInit(void) {
    *reinterpret_cast<volatile uint32_t *>(kCpacrAddress) |= kCpacrFpuFullAccess;

    // Initial values of static data from flash, then zeroed static data. The
    // pointers are volatile so the loops stay loops and call no library.
    const uint32_t *pui32Src = &__data_load__;
    for (volatile uint32_t *pui32Dst = &__data_start__; pui32Dst < &__data_end__;) {
        *pui32Dst++ = *pui32Src++;
    }
    for (volatile uint32_t *pui32Dst = &__bss_start__; pui32Dst < &__bss_end__;) {
        *pui32Dst++ = 0;
    }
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
