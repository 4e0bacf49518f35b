// What each ROM operation does to the device models' registers: one table
// of cases per operation, each setting up registers, calling the operation
// and checking the fields the firmware relies on (and those it must leave).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "chip/devices/adc.h"
#include "chip/devices/gpio.h"
#include "chip/devices/sysctl.h"
#include "chip/devices/uart.h"
#include "chip/memory_map.h"
#include "chip/peripherals.h"
#include "chip/rom.h"

namespace boardsim {
namespace {

// Register block bases come from the device models' own constants, while the identifiers below are
// written as the firmware passes them. In an identifier, bits 8 to 15 give the block's offset in
// the SysCtl gate and ready registers and the low byte gives the bit: 0xF0000804 is bit 4 at
// offset 0x08, which is port E.
constexpr uint32_t kSysCtl = SysCtl::kBase;
constexpr uint32_t kGpioA = Gpio::kPortABase;
constexpr uint32_t kGpioE = Gpio::kPortEBase;
constexpr uint32_t kUart0 = Uart::kBase0;
constexpr uint32_t kAdc = Adc::kBase;
constexpr uint32_t kUart0Id = 0xF0001800;
constexpr uint32_t kAdcId = 0xF0003800;
constexpr uint32_t kGpioAId = 0xF0000800;
constexpr uint32_t kGpioEId = 0xF0000804;

// The address of one sequencer's copy of a register: the per-sequencer blocks start at kSsBase and
// lie kSsStride apart, and reg is the offset inside one block. It does no range check on seq.
uint32_t sequencer(uint32_t reg, unsigned seq) { return kAdc + Adc::kSsBase + Adc::kSsStride * seq + reg; }

// The board's side of the operations, recording what they ask of it.
struct RecordingHost final : RomHost {
    // Holds a reference to the bench's clock, not a copy, so that time advanced in waitUntil is
    // the same time the device models see.
    explicit RecordingHost(Clock &clock) : clock(clock) {}
    // The event is recorded before the deadline is looked at, so a wait that can't end is listed
    // too. For kNever it returns false and leaves the clock alone; otherwise it jumps straight to
    // the deadline and returns true.
    bool waitUntil(Picos when, WaitKind, const RomCall &, const char *what) override {
        events.push_back(std::string("wait for ") + what);
        if (when == kNever) return false;
        clock.advanceTo(when);
        return true;
    }
    // Lets polling go on and records nothing, so a polled query doesn't disturb the tests that
    // compare the whole event list.
    bool polled(const RomCall &, uint32_t, Picos) override { return true; }
    void busFault(const RomCall &, uint32_t address, bool write) override {
        char text[48];
        std::snprintf(text, sizeof text, "bus fault: %s 0x%08x", write ? "store to" : "load from", address);
        events.push_back(text);
    }
    void unsupported(const RomCall &, const std::string &what) override {
        events.push_back("unsupported: " + what);
    }
    // Words an operation writes to memory land in this map instead of a RAM model, so a test can
    // compare the full set of addresses and values. A second store to the same address replaces
    // the first.
    bool storeWord(uint32_t address, uint32_t value) override {
        stored[address] = value;
        return true;
    }

    Clock &clock;
    std::vector<std::string> events;
    std::map<uint32_t, uint32_t> stored;
};

// The models behind the ROM, wired as the board wires them, with the
// peripherals the operations touch clocked and ready unless a case says
// otherwise.
struct RomBench {
    // The absent names leave peripherals such as "uart1" off the board. The analog source returns
    // 100 plus the channel number, so a sample tells which channel it came from: channel 3 reads
    // 103 and channel 0 reads 100.
    explicit RomBench(const std::set<std::string> &absent = {})
        : peripherals(DeviceContext{clock, [](unsigned channel, Picos) { return 100 + channel; }},
                      absent) {
        memory.addFixed(sysctl);
        peripherals.attach(sysctl, memory);
        // Passes each gate change on to the memory map, which is what lets an access to an
        // unclocked block fault. The listener captures this, so a bench has to stay where it was
        // constructed and must not be copied or moved.
        sysctl.setGateListener([this](uint32_t family, uint32_t instance, bool on) {
            memory.setClock(family, instance, on);
        });
    }

    // Runs an operation by its name, as the firmware would, and gives back its result. Arguments
    // left out are zero. The operation pointer refers to an element of Rom::operations() and is
    // used after the loop, so that table must outlive the call.
    uint32_t call(const std::string &name, std::array<uint32_t, 4> args = {}) {
        RomCall call;
        for (const RomOperation &operation : Rom::operations()) {
            if (name == operation.name) call.operation = &operation;
        }
        // An unknown name throws here, so a misspelt operation fails the test instead of reaching
        // the ROM with a null operation.
        if (!call.operation) throw std::invalid_argument(name);
        call.args = args;
        return rom.call(call, nullptr);
    }
    void enableAll() {
        for (uint32_t id : {kGpioAId, kGpioEId, kUart0Id, kAdcId}) call("SysCtlPeripheralEnable", {id});
        // Enabling a peripheral doesn't make it ready at once, so time moves on by a microsecond.
        // The ready delay in force has to fit into that step for the cases that follow to find the
        // blocks usable.
        clock.advanceTo(clock.now() + kPicosPerMicrosecond);
    }
    // Reads through the bus like the firmware, so clock gating applies. A refused read marks the
    // test as failed but doesn't stop it, and the caller still gets a value.
    uint32_t read(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(memory.busRead(address, value)) << std::hex << address;
        return value;
    }
    void write(uint32_t address, uint32_t value) { EXPECT_TRUE(memory.busWrite(address, value)); }

    // Members are constructed in the order declared here, and the later ones are handed the
    // earlier ones: the clock goes to sysctl, peripherals and host, and rom takes nearly all of
    // them. Reordering these lines would pass references to objects that don't exist yet.
    Clock clock;
    Cpu cpu;
    MemoryMap memory{cpu, [](const std::string &) {}};
    SysCtl sysctl{clock};
    Peripherals peripherals;
    RecordingHost host{clock};
    Rom rom{clock, memory, sysctl, peripherals, host};
};

// A register's field after the operation.
struct Field {
    // The register is masked before it is compared, so value may hold no bits outside mask; a
    // stray bit there could never match.
    uint32_t address;
    uint32_t mask;
    uint32_t value;
};

struct EffectCase {
    // Shown in the trace of a failing case, next to the operation's name.
    const char *what;
    std::function<void(RomBench &)> before;  // register state first (all clocked and ready)
    std::string operation;
    std::array<uint32_t, 4> args;
    std::vector<Field> fields;
};

// Gives each case a new bench, so no register state leaks from one case to the next. The order is
// fixed: clocks on, then the case's own setup, then the operation, then the checks. The checks
// don't abort, so one run reports all the fields that differ.
void runCases(std::initializer_list<EffectCase> cases) {
    for (const EffectCase &c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ": " + c.what);
        RomBench bench;
        bench.enableAll();
        if (c.before) c.before(bench);
        bench.call(c.operation, c.args);
        // Any wait, bus fault or unsupported request fails the case, even if the registers came
        // out right.
        EXPECT_EQ(bench.host.events, std::vector<std::string>{});
        for (const Field &field : c.fields) {
            EXPECT_EQ(bench.read(field.address) & field.mask, field.value)
                << "register 0x" << std::hex << field.address << " mask 0x" << field.mask;
        }
    }
}

// Bit 31 of the argument decides whether RCC2 takes part. With 0xC1000540 the upper part,
// 0xC1000000, shows up in RCC2 and 0x540 in RCC, and the PLL reports lock. With 0xD40 bit 31 is
// clear, so RCC2 stays out of use; bit 11, the bypass, is set and no lock is reported.
TEST(RomEffects, SysCtlClockSet) {
    runCases({
        {"80 MHz from the PLL through RCC2", nullptr, "SysCtlClockSet", {0xC1000540},
         {{kSysCtl + SysCtl::kRcc2, 0xFFFFFFFF, 0xC1000000},
          // Crystal 16 MHz, main oscillator, the PLL not bypassed.
          {kSysCtl + SysCtl::kRcc, 0x00000FF0, 0x540},
          {kSysCtl + SysCtl::kRis, SysCtl::kRisPllLock, SysCtl::kRisPllLock}}},
        {"bypass through RCC only", nullptr, "SysCtlClockSet", {0x00000D40},
         {{kSysCtl + SysCtl::kRcc2, 1u << 31, 0},
          {kSysCtl + SysCtl::kRcc, 0x00000FF0 | (1u << 11), 0xD40},
          {kSysCtl + SysCtl::kRis, SysCtl::kRisPllLock, 0}}},
    });
    // The resulting clock rate isn't a register field, so it is checked on a bench of its own.
    // SysCtl needs no gate opened first, hence no enableAll.
    RomBench bench;
    bench.call("SysCtlClockSet", {0xC1000540});
    EXPECT_EQ(bench.clock.systemHz(), 80000000u);
}

TEST(RomEffects, SysCtlPeripheralEnableReadyAndPresent) {
    RomBench bench({"uart1"});
    bench.sysctl.setReadyDelayCycles(100);  // beyond the cost of the calls in between
    bench.call("SysCtlPeripheralEnable", {0xF0001802});
    bench.call("SysCtlPeripheralEnable", {0xF0001801});  // absent: the gate does not stick
    // 0x18 and bit 2 come from the identifier 0xF0001802. Comparing the whole register with 1 << 2
    // also proves that bit 1, requested for the absent uart1, was dropped.
    EXPECT_EQ(bench.read(kSysCtl + SysCtl::kRcgc + 0x18), 1u << 2);
    // The gate is open but the delay of 100 cycles hasn't passed, so the query still answers 0.
    // The same query gives 1 after the clock advances.
    EXPECT_EQ(bench.call("SysCtlPeripheralReady", {0xF0001802}), 0u);
    bench.clock.advanceCycles(100);
    EXPECT_EQ(bench.read(kSysCtl + SysCtl::kPr + 0x18), 1u << 2);
    EXPECT_EQ(bench.call("SysCtlPeripheralReady", {0xF0001802}), 1u);
    // Time doesn't help an absent peripheral: its gate never opened, so it stays not ready.
    EXPECT_EQ(bench.call("SysCtlPeripheralReady", {0xF0001801}), 0u);
    struct PresentCase {
        uint32_t id;
        uint32_t present;
    };
    // Presence doesn't depend on the clock gate: UART0 and the ADC were not enabled on this bench
    // and still count as present. The two zeros differ in kind, one being left off by the bench's
    // absent list and the other a port the board doesn't model.
    for (const PresentCase &c : {PresentCase{kUart0Id, 1}, PresentCase{0xF0001801, 0},
                                 PresentCase{kAdcId, 1}, PresentCase{0xF0000801, 0}}) {
        EXPECT_EQ(bench.call("SysCtlPeripheralPresent", {c.id}), c.present) << std::hex << c.id;
    }
}

TEST(RomEffects, GpioPinTypes) {
    // Every register starts with all pins set (DR2R: all clear) so that
    // both the bits an operation changes and those it leaves show.
    const auto allSet = [](uint32_t port) {
        // Captures the port by value because the returned function runs later, inside runCases,
        // when the parameter is long gone.
        return [port](RomBench &b) {
            for (uint32_t reg : {Gpio::kDir, Gpio::kAfsel, Gpio::kDen, Gpio::kAmsel}) b.write(port + reg, 0xFF);
            b.write(port + Gpio::kDr2r, 0);
        };
    };
    // The opposite start to allSet. A bit the operation sets can't be seen from all ones:
    // GPIOPinTypeADC leaves AFSEL at 0xFF there, but turns 0 into 0x0C here.
    const auto allClear = [](uint32_t port) {
        return [port](RomBench &b) {
            for (uint32_t reg : {Gpio::kDir, Gpio::kAfsel, Gpio::kDen, Gpio::kAmsel, Gpio::kDr2r}) {
                b.write(port + reg, 0);
            }
        };
    };
    // The pin mask limits each change. For 0x0C, pins 2 and 3, the ADC type clears DIR and DEN to
    // 0xF3 and sets AFSEL, AMSEL and DR2R. The UART type with 0x03 sets DEN and clears AMSEL to
    // 0xFC instead.
    runCases({
        {"analog pins from all set", allSet(kGpioE), "GPIOPinTypeADC", {kGpioE, 0x0C},
         {{kGpioE + Gpio::kDir, 0xFF, 0xF3},
          {kGpioE + Gpio::kAfsel, 0xFF, 0xFF},
          {kGpioE + Gpio::kDen, 0xFF, 0xF3},
          {kGpioE + Gpio::kAmsel, 0xFF, 0xFF},
          {kGpioE + Gpio::kDr2r, 0xFF, 0x0C}}},
        {"analog pins from all clear", allClear(kGpioE), "GPIOPinTypeADC", {kGpioE, 0x0C},
         {{kGpioE + Gpio::kDir, 0xFF, 0},
          {kGpioE + Gpio::kAfsel, 0xFF, 0x0C},
          {kGpioE + Gpio::kDen, 0xFF, 0},
          {kGpioE + Gpio::kAmsel, 0xFF, 0x0C}}},
        {"UART pins from all set", allSet(kGpioA), "GPIOPinTypeUART", {kGpioA, 0x03},
         {{kGpioA + Gpio::kAfsel, 0xFF, 0xFF},
          {kGpioA + Gpio::kDen, 0xFF, 0xFF},
          {kGpioA + Gpio::kAmsel, 0xFF, 0xFC},
          {kGpioA + Gpio::kDr2r, 0xFF, 0x03}}},
        {"UART pins from all clear", allClear(kGpioA), "GPIOPinTypeUART", {kGpioA, 0x03},
         {{kGpioA + Gpio::kAfsel, 0xFF, 0x03},
          {kGpioA + Gpio::kDen, 0xFF, 0x03},
          {kGpioA + Gpio::kAmsel, 0xFF, 0}}},
    });
}

TEST(RomEffects, GpioPinConfigure) {
    // Presets the whole PCTL register. Filling it with 2s makes a change to any neighbouring pin's
    // nibble show.
    const auto pctl = [](uint32_t value) {
        return [value](RomBench &b) { b.write(kGpioA + Gpio::kPctl, value); };
    };
    // The argument packs the port index from bit 16 up, the bit position of the pin's nibble in
    // bits 8 to 15, and the function in the low bits. 0x00000401 means port 0, shift 4, function
    // 1, so 0x22222222 becomes 0x22222212. 0x00040C00 means port 4, shift 12, function 0, which
    // clears the top nibble of 0xFFFF.
    runCases({
        {"PA0 function 1", pctl(0x22222222), "GPIOPinConfigure", {0x00000001},
         {{kGpioA + Gpio::kPctl, 0xFFFFFFFF, 0x22222221}}},
        {"PA1 function 1", pctl(0x22222222), "GPIOPinConfigure", {0x00000401},
         {{kGpioA + Gpio::kPctl, 0xFFFFFFFF, 0x22222212}}},
        {"PE3 function 0 on port E", [](RomBench &b) { b.write(kGpioE + Gpio::kPctl, 0xFFFF); },
         "GPIOPinConfigure", {0x00040C00}, {{kGpioE + Gpio::kPctl, 0xFFFFFFFF, 0x0FFF}}},
    });
}

TEST(RomEffects, UartConfigSetExpClk) {
    // Registers left as UARTEnable leaves them, plus a stale HSE, so that
    // what the operation clears shows.
    const auto enabled = [](RomBench &b) {
        b.write(kUart0 + Uart::kLcrh, Uart::kLcrhFen);
        b.write(kUart0 + Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | Uart::kCtlHse);
    };
    // The enable bits that must be off after configuring; the first case adds HSE to check that
    // the stale one is gone too.
    const uint32_t off = Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe;
    // The divisor is clock / (16 * baud), with the fraction rounded to 64ths. At 115200 it is
    // 8.6806: IBRD 8, and 0.6806 * 64 = 43.6 gives FBRD 44. At 9600 it is 104.1667, giving 104 and
    // 11. Above 1/16 of the clock the factor drops to 8: 16000000 / (8 * 1500000) = 1.3333, giving
    // 1 and 21. That last case has no setup, so the HSE bit it finds was set by the operation.
    runCases({
        {"115200 from 16 MHz", enabled, "UARTConfigSetExpClk", {kUart0, 16000000, 115200, 0x60},
         {{kUart0 + Uart::kIbrd, 0xFFFF, 8},
          {kUart0 + Uart::kFbrd, 0x3F, 44},
          {kUart0 + Uart::kLcrh, 0xFF, 0x60},  // FEN off until UARTEnable
          {kUart0 + Uart::kCtl, off | Uart::kCtlHse, 0}}},
        {"9600 8E2 from 16 MHz", enabled, "UARTConfigSetExpClk",
         {kUart0, 16000000, 9600, 0x60 | Uart::kLcrhPen | Uart::kLcrhEps | Uart::kLcrhStp2},
         {{kUart0 + Uart::kIbrd, 0xFFFF, 104},
          {kUart0 + Uart::kFbrd, 0x3F, 11},
          {kUart0 + Uart::kLcrh, 0xFF, 0x6E}}},
        {"7 data bits", enabled, "UARTConfigSetExpClk", {kUart0, 16000000, 115200, 0x40},
         {{kUart0 + Uart::kLcrh, 0x60, 0x40}}},
        {"exactly 1/16 of the clock: no high-speed mode", enabled, "UARTConfigSetExpClk",
         {kUart0, 16000000, 1000000, 0x60},
         {{kUart0 + Uart::kCtl, Uart::kCtlHse, 0},
          {kUart0 + Uart::kIbrd, 0xFFFF, 1},
          {kUart0 + Uart::kFbrd, 0x3F, 0}}},
        {"above 1/16 of the clock: high-speed mode, divisors for half the rate", nullptr,
         "UARTConfigSetExpClk", {kUart0, 16000000, 1500000, 0x60},
         {{kUart0 + Uart::kCtl, Uart::kCtlHse, Uart::kCtlHse},
          {kUart0 + Uart::kIbrd, 0xFFFF, 1},
          {kUart0 + Uart::kFbrd, 0x3F, 21}}},
    });
}

TEST(RomEffects, UartEnableAndClockSource) {
    // Configured but not enabled: a line format and HSE are in place while the FIFO and enable
    // bits are clear, so the test sees both what UARTEnable adds and what it must keep.
    const auto configured = [](RomBench &b) {
        b.write(kUart0 + Uart::kLcrh, 0x60);
        b.write(kUart0 + Uart::kCtl, Uart::kCtlHse);
    };
    // The two clock source cases go in opposite directions, one from the untouched register and
    // one from a non-zero value back to 0, so an operation that merely ORs its argument in would
    // fail.
    runCases({
        {"FIFOs, UART, transmitter and receiver on; format and HSE kept", configured, "UARTEnable",
         {kUart0},
         {{kUart0 + Uart::kLcrh, 0xFF, 0x60 | Uart::kLcrhFen},
          {kUart0 + Uart::kCtl, 0xFFFF,
           Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | Uart::kCtlHse}}},
        {"clock source PIOSC", nullptr, "UARTClockSourceSet", {kUart0, Uart::kCcPiosc},
         {{kUart0 + Uart::kCc, 0xF, Uart::kCcPiosc}}},
        {"clock source system clock", [](RomBench &b) { b.write(kUart0 + Uart::kCc, 5); },
         "UARTClockSourceSet", {kUart0, 0}, {{kUart0 + Uart::kCc, 0xF, 0}}},
    });
}

TEST(RomEffects, UartCharPutQueuesAndWaitsForRoom) {
    RomBench bench;
    bench.enableAll();
    bench.call("UARTConfigSetExpClk", {kUart0, 16000000, 115200, 0x60});
    bench.call("UARTEnable", {kUart0});
    auto &uart = bench.peripherals.model<Uart>("uart0");
    // One in the shift register and 16 in the FIFO, then the 18th waits
    // for the first to leave.
    for (unsigned i = 0; i < 17; ++i) bench.call("UARTCharPut", {kUart0, 'a'});
    EXPECT_EQ(bench.host.events, std::vector<std::string>{});
    EXPECT_TRUE(bench.read(kUart0 + Uart::kFr) & Uart::kFrTxff);
    // Must be read before the next call, since that call consumes the space. At 115200 baud a
    // 10-bit character takes about 87 microseconds, far longer than queueing 17 characters should,
    // so the space still lies in the future.
    const Picos room = uart.txSpaceAt();
    EXPECT_GT(room, bench.clock.now());
    bench.call("UARTCharPut", {kUart0, 'b'});
    EXPECT_EQ(bench.host.events, std::vector<std::string>{"wait for room in the transmit FIFO"});
    // Equality shows that the call waited just until the first character left and not longer. The
    // new character then takes the freed slot, so the FIFO is full again.
    EXPECT_EQ(bench.clock.now(), room);
    EXPECT_TRUE(bench.read(kUart0 + Uart::kFr) & Uart::kFrTxff);
}

TEST(RomEffects, AdcSequencer) {
    // Presets one register; the cases use it to place bits in neighbouring sequencers or steps
    // that the operation has to leave alone.
    const auto fill = [](uint32_t address, uint32_t value) {
        return [address, value](RomBench &b) { b.write(address, value); };
    };
    // Triggers, priorities and steps each have one nibble per sequencer or step. Trigger 0 for
    // sequencer 1 turns 0xFFFF into 0xFF0F. Priorities start as 0x3210, so priority 3 for
    // sequencer 2 gives 0x3310. A step's argument splits: for 0x61 at step 1, the low nibble puts
    // channel 1 into SSMUX as 0x0010 and the high nibble puts 6 into SSCTL, turning 0x2222 into
    // 0x2262.
    runCases({
        {"sequencer 1: processor trigger, priority 0", fill(kAdc + Adc::kEmux, 0xFFFF),
         "ADCSequenceConfigure", {kAdc, 1, 0, 0},
         {{kAdc + Adc::kEmux, 0xFFFF, 0xFF0F}, {kAdc + Adc::kSspri, 0x3333, 0x3200}}},
        {"sequencer 2: trigger 4, priority 3", nullptr, "ADCSequenceConfigure", {kAdc, 2, 4, 3},
         {{kAdc + Adc::kEmux, 0xFFFF, 0x0400}, {kAdc + Adc::kSspri, 0x3333, 0x3310}}},
        {"step 1: channel 1, IE and END", fill(sequencer(Adc::kSsCtl, 1), 0x2222),
         "ADCSequenceStepConfigure", {kAdc, 1, 1, 0x61},
         {{sequencer(Adc::kSsMux, 1), 0xFFFF, 0x0010}, {sequencer(Adc::kSsCtl, 1), 0xFFFF, 0x2262}}},
        {"step 0: channel 0 leaves step 1", fill(sequencer(Adc::kSsMux, 1), 0x0030),
         "ADCSequenceStepConfigure", {kAdc, 1, 0, 0x00},
         {{sequencer(Adc::kSsMux, 1), 0xFFFF, 0x0030}, {sequencer(Adc::kSsCtl, 1), 0xFFFF, 0}}},
        {"step 3 of sequencer 0: temperature sensor", nullptr, "ADCSequenceStepConfigure",
         {kAdc, 0, 3, 0x80}, {{sequencer(Adc::kSsCtl, 0), 0xFFFFFFFF, 0x8000}}},
        {"enable sequencer 1 only", fill(kAdc + Adc::kActss, 0x4), "ADCSequenceEnable", {kAdc, 1},
         {{kAdc + Adc::kActss, 0xF, 0x6}}},
    });
}

// One pass of sequencer 1 (channels 3 then 0, IE and END at step 1) that
// has finished by the time the case looks.
void finishedPass(RomBench &b) {
    // The bench must have the ADC clocked already, or these calls fault. Channel 3 is sampled
    // first, so the FIFO ends up holding 103 and then 100.
    b.call("ADCSequenceStepConfigure", {kAdc, 1, 0, 0x03});
    b.call("ADCSequenceStepConfigure", {kAdc, 1, 1, 0x60});
    b.call("ADCSequenceEnable", {kAdc, 1});
    // Comes after the steps and the enable, so that the pass runs with the full configuration; the
    // clock then moves on 10 microseconds to let both conversions end.
    b.call("ADCProcessorTrigger", {kAdc, 1});
    b.clock.advanceTo(b.clock.now() + 10 * kPicosPerMicrosecond);
}

TEST(RomEffects, AdcStatusClearAndData) {
    struct StatusCase {
        const char *what;
        uint32_t im;
        bool masked;
        uint32_t expected;
    };
    // The sequencer's raw bit is 1 << 1 in all four cases. A masked query ANDs it with IM, so a
    // mask of 0 or one with just sequencer 2's bit gives 0.
    const StatusCase cases[] = {
        {"raw status with the interrupt masked", 0, false, 1u << 1},
        {"masked status with the interrupt masked", 0, true, 0},
        {"masked status with the interrupt on", 1u << 1, true, 1u << 1},
        {"raw status of another sequencer's mask", 1u << 2, true, 0},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.what);
        RomBench bench;
        bench.enableAll();
        finishedPass(bench);
        // Written after the pass has finished, which shows that the mask filters the answer and
        // not the recording of the raw status.
        bench.write(kAdc + Adc::kIm, c.im);
        EXPECT_EQ(bench.call("ADCIntStatus", {kAdc, 1, c.masked}), c.expected);
    }

    RomBench bench;
    bench.enableAll();
    EXPECT_EQ(bench.call("ADCIntStatus", {kAdc, 1, 0}), 0u);  // no pass yet
    finishedPass(bench);
    EXPECT_EQ(bench.read(kAdc + Adc::kRis), 1u << 1);
    // Clearing the interrupt must not touch the samples: the copy below still finds both of them.
    bench.call("ADCIntClear", {kAdc, 1});
    EXPECT_EQ(bench.read(kAdc + Adc::kRis), 0u);
    // Returns the number of samples copied and stores them oldest first, one word each, from the
    // given address up: 103 at 0x20000100 and 100 at 0x20000104.
    EXPECT_EQ(bench.call("ADCSequenceDataGet", {kAdc, 1, 0x20000100}), 2u);
    EXPECT_EQ(bench.host.stored, (std::map<uint32_t, uint32_t>{{0x20000100, 103}, {0x20000104, 100}}));
    EXPECT_TRUE(bench.read(sequencer(Adc::kSsFstat, 1)) & Adc::kFstatEmpty);
    EXPECT_EQ(bench.read(kAdc + Adc::kUstat), 0u);  // the copy stops at empty
}

struct RefusalCase {
    const char *what;
    std::string operation;
    std::array<uint32_t, 4> args;
    // The full text of the one event expected, including the address of the access that failed.
    std::string event;
};

TEST(RomEffects, OperationsOnBlocksTheBoardLacksAreRefused) {
    // An address without a block is reported as unsupported, while a modelled block with its clock
    // off gives a bus fault. The fault shows each operation's first access: ADCSequenceEnable
    // loads first because it keeps the other enable bits, whereas ADCIntClear and
    // ADCProcessorTrigger store straight away.
    const RefusalCase cases[] = {
        {"an address with no block", "UARTCharPut", {0x40010000, 'x'},
         "unsupported: no peripheral the board models at 0x40010000"},
        {"a port the board does not model", "GPIOPinTypeUART", {0x40005000, 0x3},
         "unsupported: no peripheral the board models at 0x40005000"},
        {"a port index beyond the modelled ports", "GPIOPinConfigure", {0x00050001},
         "unsupported: GPIO port 5 (F) is not on this board"},
        {"a block whose clock is off", "ADCSequenceEnable", {kAdc, 1},
         "bus fault: load from 0x40038000"},
        {"an ADC query at an address with no block", "ADCIntStatus", {0x40010000, 1, 0},
         "unsupported: no peripheral the board models at 0x40010000"},
        {"an ADC copy at an address with no block", "ADCSequenceDataGet", {0x40010000, 1, 0x20000100},
         "unsupported: no peripheral the board models at 0x40010000"},
        {"an ADC query whose clock is off", "ADCIntStatus", {kAdc, 1, 0}, "bus fault: load from 0x40038004"},
        {"an ADC copy whose clock is off", "ADCSequenceDataGet", {kAdc, 1, 0x20000100},
         "bus fault: load from 0x4003806c"},
        {"an ADC clear at an address with no block", "ADCIntClear", {0x40010000, 1},
         "unsupported: no peripheral the board models at 0x40010000"},
        {"an ADC trigger at an address with no block", "ADCProcessorTrigger", {0x40010000, 1},
         "unsupported: no peripheral the board models at 0x40010000"},
        {"an ADC clear whose clock is off", "ADCIntClear", {kAdc, 1}, "bus fault: store to 0x4003800c"},
        {"an ADC trigger whose clock is off", "ADCProcessorTrigger", {kAdc, 1}, "bus fault: store to 0x40038028"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Left without enableAll on purpose of the cases: with the gates closed, the ADC entries
        // fault.
        RomBench bench;
        bench.call(c.operation, c.args);
        // Comparing the whole list means the operation has to stop at its first refusal; going on
        // to a second access would add another event.
        EXPECT_EQ(bench.host.events, std::vector<std::string>{c.event});
    }
}

TEST(RomEffects, HintsNameWhyAQueryStaysZero) {
    RomBench bench({"uart1"});
    // Set on the model directly and not through the bus, so it works before the ADC has a clock.
    bench.peripherals.model<Adc>("adc0").setStalled(true);
    bench.enableAll();
    struct HintCase {
        std::string operation;
        std::array<uint32_t, 4> args;
        // When the queried value will change, as handed to the hint; kNever if it won't.
        Picos changesAt;
        std::string hint;
    };
    // Several reasons can hold at once, and the more basic one wins: uart1 was never enabled
    // either, yet the hint says it is absent. The 2.000 s in the UART0 hint comes from the time
    // passed in, not from the bench's clock.
    const HintCase cases[] = {
        {"SysCtlPeripheralReady", {0xF0001801}, kNever, " (the peripheral is absent)"},
        {"SysCtlPeripheralReady", {0xF0001802}, kNever, " (its clock was never enabled)"},
        {"SysCtlPeripheralReady", {0xF0000401}, kNever, " (the board does not model this peripheral)"},
        {"SysCtlPeripheralReady", {0x12345678}, kNever, " (not a peripheral identifier)"},
        {"SysCtlPeripheralReady", {kUart0Id}, 2 * kPicosPerSecond,
         " (it becomes ready at 2.000 s: --ready-delay is longer than --hang-timeout)"},
        {"ADCIntStatus", {kAdc, 1, 0}, kNever, " (conversions are stalled)"},
    };
    for (const HintCase &c : cases) {
        // The call is built by hand because RomBench::call would run the operation, and here only
        // the explanation for a query is wanted.
        RomCall call;
        for (const RomOperation &operation : Rom::operations()) {
            if (c.operation == operation.name) call.operation = &operation;
        }
        call.args = c.args;
        EXPECT_EQ(bench.rom.hint(call, c.changesAt), c.hint) << call.text();
    }
}

}  // namespace
}  // namespace boardsim
