// The sampling application driven by interrupts: the product's set-up
// (sampling.h) and the same bytes on UART0 as the product (main.cpp), but
// the core sleeps in wfi between events instead of polling.
//
//   SysTick (every 100 us) starts a pass of ADC0 sequencer 1 when the last
//     pass has been reported and the ring buffer has room for a whole pass;
//   ADC0 sequencer 1's interrupt (line 15) collects the pair;
//   main formats the pair's two lines into the ring buffer;
//   UART0's transmit interrupt (line 5) moves the ring buffer into the
//     transmit FIFO as the FIFO drains.
//
// The pace is the serial line's, as in the product: a pass starts at the
// first tick after there is room for its lines, while the ring buffer and the
// FIFO still hold over 40 characters (about 3.5 ms of the line), so the line
// never waits for a pass. With inputs that do not change between two passes
// the stream is byte for byte the product's; inputs that move are sampled at
// moments that differ from the product's by up to a tick.
#include <stdint.h>

#include "chip.h"
#include "driverlib.h"
#include "sampling.h"
#include "startup.h"

namespace {

constexpr uint32_t kUartConfig8N1 = 0x60;  // 8 data bits, no parity, one stop bit

// SysTick from the system clock, one tick every 100 us.
constexpr uint32_t kTickHz = 10000;
constexpr uint32_t kTickReload = kSysClockHz / kTickHz - 1;
static_assert(kTickReload <= kSysTickMaxReload, "the tick fits SysTick's 24-bit counter");

// Ring buffer of characters waiting for the transmit FIFO. head counts the
// characters put in (by main), tail those moved to the FIFO (by the
// transmit interrupt, or by main with interrupts masked); both only grow, and
// head - tail is the fill, at most kRingSize.
constexpr uint32_t kRingSize = 64;
static_assert((kRingSize & (kRingSize - 1)) == 0, "a power of two, so the indices wrap cleanly");
// One pass's lines at their longest: "AIN0: 4095\r\n" twice.
constexpr uint32_t kPassCharacters = 2 * 12;
static_assert(kPassCharacters <= kRingSize, "a whole pass fits the ring");

char g_pcRing[kRingSize];
volatile uint32_t g_ui32RingHead;
volatile uint32_t g_ui32RingTail;

// A pass is running from the tick that starts it until main has put its
// lines in the ring; the pair is ready from the sequencer's interrupt until
// main takes it.
volatile bool g_bPassRunning;
volatile bool g_bPairReady;
uint32_t g_pui32Pair[kSequencerDepth];

inline volatile uint32_t &Register(uint32_t ui32Address) {
    return *reinterpret_cast<volatile uint32_t *>(ui32Address);
}

void MaskInterrupts() { __asm volatile("cpsid i" ::: "memory"); }
void UnmaskInterrupts() { __asm volatile("cpsie i" ::: "memory"); }

// Sleeps until an interrupt has run. Called with interrupts masked, so that
// an interrupt between the caller's test and the sleep still wakes it: wfi
// wakes on a pending interrupt even while PRIMASK holds it off.
void SleepMasked() {
    __asm volatile("wfi\n"
                   "cpsie i\n"
                   "isb\n"
                   "cpsid i" ::: "memory");
}

// Moves characters from the ring to the transmit FIFO while both allow.
// Runs in the transmit interrupt, or with interrupts masked.
void DrainRing() {
    uint32_t ui32Tail = g_ui32RingTail;
    while (ui32Tail != g_ui32RingHead &&
           (Register(kUart0Base + kUartFlags) & kUartFlagTxFull) == 0) {
        Register(kUart0Base + kUartData) = static_cast<uint8_t>(g_pcRing[ui32Tail % kRingSize]);
        ui32Tail++;
    }
    g_ui32RingTail = ui32Tail;
}

// Puts the characters in the ring, sleeping while it is full, and starts the
// transmitter on them when the FIFO has room.
void Send(const char *pcText, uint32_t ui32Length) {
    MaskInterrupts();
    for (uint32_t ui32Idx = 0; ui32Idx < ui32Length; ui32Idx++) {
        while (g_ui32RingHead - g_ui32RingTail == kRingSize) {
            SleepMasked();
        }
        g_pcRing[g_ui32RingHead % kRingSize] = pcText[ui32Idx];
        g_ui32RingHead = g_ui32RingHead + 1;
    }
    DrainRing();
    UnmaskInterrupts();
}

// "AINn: value\r\n", as the product's console writes it.
void SendReading(char cChannel, uint32_t ui32Value) {
    constexpr char kPrefix[] = "AIN?: ";
    constexpr uint32_t kChannelAt = 3;
    char pcLine[kPassCharacters / 2];
    uint32_t ui32Pos = 0;
    for (; kPrefix[ui32Pos] != '\0'; ui32Pos++) {
        pcLine[ui32Pos] = kPrefix[ui32Pos];
    }
    pcLine[kChannelAt] = cChannel;
    uint32_t ui32Place = 1;
    while (ui32Place <= ui32Value / 10) {
        ui32Place *= 10;
    }
    for (; ui32Place != 0; ui32Place /= 10) {
        pcLine[ui32Pos++] = static_cast<char>('0' + ui32Value / ui32Place % 10);
    }
    pcLine[ui32Pos++] = '\r';
    pcLine[ui32Pos++] = '\n';
    Send(pcLine, ui32Pos);
}

void ConfigureUart() {
    SysCtlPeripheralEnable(kPeriphGpioA);
    SysCtlPeripheralEnable(kPeriphUart0);
    while (!SysCtlPeripheralReady(kPeriphGpioA)) {
    }
    while (!SysCtlPeripheralReady(kPeriphUart0)) {
    }
    RouteConsole();
    UARTConfigSetExpClk(kUart0Base, kPioscHz, kConsoleBaud, kUartConfig8N1);
    UARTEnable(kUart0Base);
}

// The sources' interrupt masks, the two lines in the NVIC, then the tick.
void EnableInterrupts() {
    Register(kUart0Base + kUartIntMask) |= kUartIntTx;
    Register(kAdc0Base + kAdcIntMask) |= 1u << kSequencer;
    Register(kNvicEnable0) = (1u << kIntUart0) | (1u << (kIntAdc0Seq0 + kSequencer));
    Register(kSysTickReload) = kTickReload;
    Register(kSysTickCurrent) = 0;
    Register(kSysTickControl) = kSysTickEnable | kSysTickIntEnable | kSysTickSystemClock;
}

}  // namespace

extern "C" {

void SysTickISR(void) {
    if (!g_bPassRunning && kRingSize - (g_ui32RingHead - g_ui32RingTail) >= kPassCharacters) {
        g_bPassRunning = true;
        ADCProcessorTrigger(kAdc0Base, kSequencer);
    }
}

void ADC0Seq1ISR(void) {
    ADCIntClear(kAdc0Base, kSequencer);
    ADCSequenceDataGet(kAdc0Base, kSequencer, g_pui32Pair);
    g_bPairReady = true;
}

void UART0ISR(void) {
    Register(kUart0Base + kUartIntClear) = kUartIntTx;
    DrainRing();
}

}  // extern "C"

int main(void) {
    SysCtlClockSet(kSysClock80MHz);
    ConfigureAdc();
    ConfigureUart();
    EnableInterrupts();

    for (;;) {
        MaskInterrupts();
        while (!g_bPairReady) {
            SleepMasked();
        }
        const uint32_t ui32Ain0 = g_pui32Pair[0];
        const uint32_t ui32Ain1 = g_pui32Pair[1];
        g_bPairReady = false;
        UnmaskInterrupts();

        SendReading('0', ui32Ain0);
        SendReading('1', ui32Ain1);
        g_bPassRunning = false;
    }
}
