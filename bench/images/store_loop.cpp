// The store-density loop: nine instructions an iteration, one of them a
// store to SRAM, as in the product (380,738 stores in 3,348,484
// instructions). bench_run runs it on the board and on QEMU's mps2-an386
// and compares guest instructions per second. The iteration count is a
// word of SRAM, written by the harness before the core starts (on
// QEMU by its generic loader); the end is the call of BenchDone, which on
// QEMU is a semihosting exit.
#include <stdint.h>

extern "C" {

extern const uint32_t __stack_top;
// The iteration count, a word of SRAM no section covers (the linker
// script's symbol), so that nothing loaded or zeroed at reset overwrites
// what the harness wrote there.
extern const volatile uint32_t g_benchIterations;

// What the loop stores to (not zeroed: the section is NOLOAD).
__attribute__((section(".benchsink"), used)) volatile uint32_t g_benchSink[4];

[[noreturn]] void BenchDone();
[[noreturn]] void ResetISR();

__attribute__((section(".intvecs"), used)) const uintptr_t g_vectors[2] = {
    reinterpret_cast<uintptr_t>(&__stack_top), reinterpret_cast<uintptr_t>(&ResetISR)};

__attribute__((noinline)) void BenchDone() {
#ifdef BENCH_SEMIHOSTING
    // SYS_EXIT with ADP_Stopped_ApplicationExit: QEMU ends with status 0.
    asm volatile(
        "movs r0, #0x18\n"
        "movw r1, #0x0026\n"
        "movt r1, #0x0002\n"
        "bkpt #0xab\n" ::: "r0", "r1", "memory");
#endif
    for (;;) {
    }
}

void ResetISR() {
    uint32_t left = g_benchIterations;
    volatile uint32_t *sink = g_benchSink;
    asm volatile(
        "1: str r3, [%[sink]]\n"
        "   adds r3, r3, #1\n"
        "   eors r4, r4, r3\n"
        "   adds r5, r4, r3\n"
        "   lsls r6, r5, #1\n"
        "   subs r7, r6, r4\n"
        "   add r4, r4, r7\n"
        "   subs %[left], %[left], #1\n"
        "   bne 1b\n"
        : [left] "+r"(left)
        : [sink] "r"(sink)
        : "r3", "r4", "r5", "r6", "r7", "cc", "memory");
    BenchDone();
}

}  // extern "C"
