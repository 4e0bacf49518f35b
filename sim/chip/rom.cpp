#include "chip/rom.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "core/cpu.h"
#include "chip/devices/adc.h"
#include "chip/devices/gpio.h"
#include "chip/devices/sysctl.h"
#include "chip/devices/uart.h"
#include "chip/memory_map.h"
#include "chip/peripherals.h"

namespace boardsim {

namespace {

using Abandon = Rom::Abandon;

// The driver families, one row each as the chip facts list them: the family
// number k and the word that points to its table. The firmware has its own
// copy (firmware/driverlib.h); this one is written from the chip facts on
// purpose, so that the board checks the firmware instead of agreeing with it.
struct RomFamily {
    unsigned number;
    // Read by the static_assert below, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    uint32_t tableWord;
};
constexpr RomFamily kUartFamily{1, 0x01000014};
constexpr RomFamily kGpioFamily{4, 0x01000020};
constexpr RomFamily kAdcFamily{5, 0x01000024};
constexpr RomFamily kSysCtlFamily{13, 0x01000044};
static_assert([] {
    for (const RomFamily &family : {kUartFamily, kGpioFamily, kAdcFamily, kSysCtlFamily}) {
        if (family.number >= kRomFamilies ||
            family.tableWord != kRomFamilyTableWords + 4 * family.number) {
            return false;
        }
    }
    return true;
}(), "each family's table word is the word at 0x01000010 + 4 * k");

constexpr unsigned kUart = kUartFamily.number;
constexpr unsigned kGpio = kGpioFamily.number;
constexpr unsigned kAdc = kAdcFamily.number;
constexpr unsigned kSysCtl = kSysCtlFamily.number;

constexpr uint32_t kThumbBxLr = 0x4770;

uint32_t field(uint32_t value, unsigned shift, uint32_t mask) { return (value >> shift) & mask; }

// System control.

uint32_t clockSet(Rom &rom, const RomCall &call) {
    uint32_t rcc = rom.readReg(call, SysCtl::kBase + SysCtl::kRcc);
    uint32_t rcc2 = rom.readReg(call, SysCtl::kBase + SysCtl::kRcc2);
    SysCtl::configWordToRegisters(call.args[0], rcc, rcc2);
    rom.writeReg(call, SysCtl::kBase + SysCtl::kRcc, rcc);
    rom.writeReg(call, SysCtl::kBase + SysCtl::kRcc2, rcc2);
    return 0;
}

uint32_t peripheralEnable(Rom &rom, const RomCall &call) {
    PeripheralId id{};
    if (PeripheralId::decode(call.args[0], id)) {
        rom.modifyReg(call, SysCtl::kBase + SysCtl::kRcgc + id.familyOffset, 0, 1u << id.instance);
    }
    return 0;
}

uint32_t peripheralReady(Rom &rom, const RomCall &call) {
    PeripheralId id{};
    if (!PeripheralId::decode(call.args[0], id)) return 0;
    const uint32_t ready =
        rom.readReg(call, SysCtl::kBase + SysCtl::kPr + id.familyOffset) >> id.instance & 1;
    if (!rom.host().polled(call, ready, rom.sysctl().readyAt(id.familyOffset, id.instance))) {
        throw Abandon{};
    }
    return ready;
}

std::string peripheralReadyHint(Rom &rom, const RomCall &call, Picos changesAt) {
    PeripheralId id{};
    if (!PeripheralId::decode(call.args[0], id)) return " (not a peripheral identifier)";
    const Peripherals::Block *block =
        rom.peripherals().find(static_cast<Family>(id.familyOffset), id.instance);
    if (!block) return " (the board does not model this peripheral)";
    if (block->absent) return " (the peripheral is absent)";
    if (!rom.sysctl().clockOn(id.familyOffset, id.instance)) return " (its clock was never enabled)";
    if (changesAt == kNever) return "";
    char text[96];
    std::snprintf(text, sizeof text,
                  " (it becomes ready at %.3f s: --ready-delay is longer than --hang-timeout)",
                  toSeconds(changesAt));
    return text;
}

uint32_t peripheralPresent(Rom &rom, const RomCall &call) {
    PeripheralId id{};
    if (!PeripheralId::decode(call.args[0], id)) return 0;
    return rom.readReg(call, SysCtl::kBase + SysCtl::kPp + id.familyOffset) >> id.instance & 1;
}

// GPIO.

uint32_t pinTypeAdc(Rom &rom, const RomCall &call) {
    const uint32_t port = call.args[0];
    const uint32_t pins = call.args[1] & 0xFF;
    rom.awaitReady(call, port);
    rom.modifyReg(call, port + Gpio::kDir, pins, 0);
    rom.modifyReg(call, port + Gpio::kAfsel, 0, pins);
    rom.modifyReg(call, port + Gpio::kDr2r, 0, pins);
    rom.modifyReg(call, port + Gpio::kDen, pins, 0);
    rom.modifyReg(call, port + Gpio::kAmsel, 0, pins);
    return 0;
}

uint32_t pinConfigure(Rom &rom, const RomCall &call) {
    // bits 31:16 port index (A = 0 ... F = 5), 15:8 PCTL field position, 7:0 value.
    const uint32_t code = call.args[0];
    const uint32_t index = code >> 16;
    const Peripherals::Block *port = rom.peripherals().find(Family::Gpio, index);
    if (!port) {
        char what[64];
        std::snprintf(what, sizeof what, "GPIO port %u (%c) is not on this board", index,
                      index < 26 ? static_cast<char>('A' + index) : '?');
        rom.unsupported(call, what);
    }
    const uint32_t base = port->row->base;
    const uint32_t shift = field(code, 8, 0xFF) & 0x1F;
    rom.awaitReady(call, base);
    rom.modifyReg(call, base + Gpio::kPctl, 0xFu << shift, (code & 0xF) << shift);
    return 0;
}

uint32_t pinTypeUart(Rom &rom, const RomCall &call) {
    const uint32_t port = call.args[0];
    const uint32_t pins = call.args[1] & 0xFF;
    rom.awaitReady(call, port);
    rom.modifyReg(call, port + Gpio::kAfsel, 0, pins);
    rom.modifyReg(call, port + Gpio::kDr2r, 0, pins);
    rom.modifyReg(call, port + Gpio::kDen, 0, pins);
    rom.modifyReg(call, port + Gpio::kAmsel, pins, 0);
    return 0;
}

// UART.

Uart *uartAt(Rom &rom, uint32_t base) { return rom.peripherals().model<Uart>(base); }

uint32_t uartClockSourceSet(Rom &rom, const RomCall &call) {
    rom.awaitReady(call, call.args[0]);
    rom.writeReg(call, call.args[0] + Uart::kCc, call.args[1]);
    return 0;
}

uint32_t uartConfigSetExpClk(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    const uint32_t clock = call.args[1];
    uint32_t baud = call.args[2];
    const uint32_t config = call.args[3];
    rom.awaitReady(call, base);

    // The library disables the UART first: it waits for the transmitter to
    // finish what it holds, turns the FIFOs off, then the UART.
    if (rom.readReg(call, base + Uart::kFr) & Uart::kFrBusy) {
        Uart *uart = uartAt(rom, base);
        if (!rom.host().waitUntil(uart ? uart->idleAt() : kNever, WaitKind::UartIdle, call,
                                  "the transmitter to go idle")) {
            throw Abandon{};
        }
    }
    rom.modifyReg(call, base + Uart::kLcrh, Uart::kLcrhFen, 0);
    rom.modifyReg(call, base + Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe, 0);

    // Above 1/16 of the UART clock the divisors need high-speed mode.
    if (baud * 16 > clock) {
        rom.modifyReg(call, base + Uart::kCtl, 0, Uart::kCtlHse);
        baud /= 2;
    } else {
        rom.modifyReg(call, base + Uart::kCtl, Uart::kCtlHse, 0);
    }
    if (baud == 0) return 0;
    const uint32_t divider = ((clock * 8) / baud + 1) / 2;
    rom.writeReg(call, base + Uart::kIbrd, divider / 64);
    rom.writeReg(call, base + Uart::kFbrd, divider % 64);
    rom.writeReg(call, base + Uart::kLcrh, config);
    return 0;
}

uint32_t uartEnable(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    rom.awaitReady(call, base);
    rom.modifyReg(call, base + Uart::kLcrh, 0, Uart::kLcrhFen);
    rom.modifyReg(call, base + Uart::kCtl, 0, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe);
    return 0;
}

// After an operation acted on `model` without the bus: what the bus's
// listener hears of an access (nothing while every output is masked: its
// lines stay low). A model of a final class: its mask is read in line.
template <typename Model> void noteModelAccess(Rom &rom, const Model &model) {
    static_assert(std::is_final_v<Model>);
    if (!model.outputsMasked()) rom.memory().noteAccess(model);
}

uint32_t uartCharPut(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    if (Uart *uart = rom.readyModel<Uart>(call, base)) {
        // A UART there, clocked and ready, the case of every character: what
        // the FR read and the DR write below do, on the model without the
        // bus, and what each tells the bus's listener (the exception unit
        // samples the UART's interrupt output there). With IM clear the
        // output is low before, during and after (IM changes only by a
        // register write, which the listener hears), so there is nothing to
        // tell.
        const bool unmasked = uart->interruptMask() != 0;
        const Picos space = uart->txSpaceAt();
        if (unmasked) rom.memory().noteAccess(*uart);
        if (space > rom.clock().now() &&
            !rom.host().waitUntil(space, WaitKind::TxFifo, call, "room in the transmit FIFO")) {
            throw Abandon{};
        }
        uart->transmit(static_cast<uint8_t>(call.args[1]));
        if (unmasked) rom.memory().noteAccess(*uart);
        return 0;
    }
    // Absent (FR reads 0, the DR write is ignored with a warning) or its
    // clock off (the FR read is a bus fault).
    rom.awaitReady(call, base);
    if (rom.readReg(call, base + Uart::kFr) & Uart::kFrTxff) {
        Uart *uart = uartAt(rom, base);
        const Picos space = uart ? uart->txSpaceAt() : kNever;
        if (!rom.host().waitUntil(space, WaitKind::TxFifo, call, "room in the transmit FIFO")) {
            throw Abandon{};
        }
    }
    rom.writeReg(call, base + Uart::kDr, call.args[1] & 0xFF);
    return 0;
}

// ADC.

uint32_t sequencerRegister(uint32_t base, uint32_t seq, uint32_t reg) {
    return base + Adc::kSsBase + Adc::kSsStride * (seq & 3) + reg;
}

uint32_t sequenceConfigure(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    const uint32_t shift = 4 * (call.args[1] & 3);
    rom.awaitReady(call, base);
    rom.modifyReg(call, base + Adc::kEmux, 0xFu << shift, (call.args[2] & 0xF) << shift);
    rom.modifyReg(call, base + Adc::kSspri, 0x3u << shift, (call.args[3] & 0x3) << shift);
    return 0;
}

uint32_t sequenceStepConfigure(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    const uint32_t seq = call.args[1];
    const uint32_t shift = 4 * (call.args[2] & 7);
    const uint32_t config = call.args[3];
    rom.awaitReady(call, base);
    rom.modifyReg(call, sequencerRegister(base, seq, Adc::kSsMux), 0xFu << shift,
                  (config & 0xF) << shift);
    rom.modifyReg(call, sequencerRegister(base, seq, Adc::kSsCtl), 0xFu << shift,
                  ((config >> 4) & 0xF) << shift);
    return 0;
}

uint32_t sequenceEnable(Rom &rom, const RomCall &call) {
    rom.awaitReady(call, call.args[0]);
    rom.modifyReg(call, call.args[0] + Adc::kActss, 0, 1u << (call.args[1] & 3));
    return 0;
}

// A write to one of an ADC's registers: on the model while one is there,
// clocked and ready (every pass of the product), else over the bus.
void writeAdc(Rom &rom, const RomCall &call, uint32_t reg, uint32_t value) {
    const uint32_t base = call.args[0];
    Adc *adc = rom.modelOrBus<Adc>(call, base);
    rom.writeReg(call, adc, base + reg, value);
    if (adc) noteModelAccess(rom, *adc);
}

uint32_t intClear(Rom &rom, const RomCall &call) {
    writeAdc(rom, call, Adc::kIsc, 1u << (call.args[1] & 3));
    return 0;
}

uint32_t processorTrigger(Rom &rom, const RomCall &call) {
    writeAdc(rom, call, Adc::kPssi, 1u << (call.args[1] & 0xF));
    return 0;
}

uint32_t intStatus(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    const uint32_t seq = call.args[1] & 3;
    // An ADC there, clocked and ready: the read without the bus's look-up.
    Adc *ready = rom.modelOrBus<Adc>(call, base);
    const uint32_t status = rom.readReg(call, ready, base + (call.args[2] ? Adc::kIsc : Adc::kRis)) & (1u << seq);
    if (ready) noteModelAccess(rom, *ready);
    Adc *adc = ready ? ready : rom.peripherals().model<Adc>(base);
    const Picos changesAt = adc ? adc->flagSetAt(seq) : kNever;
    if (!rom.host().polled(call, status, changesAt)) throw Abandon{};
    return status;
}

std::string intStatusHint(Rom &rom, const RomCall &call, Picos) {
    const Adc *adc = rom.peripherals().model<Adc>(call.args[0]);
    if (!adc) return "";
    return adc->stalled() ? " (conversions are stalled)" : " (no conversion is running)";
}

uint32_t sequenceDataGet(Rom &rom, const RomCall &call) {
    const uint32_t base = call.args[0];
    const uint32_t seq = call.args[1];
    uint32_t buffer = call.args[2];
    // An ADC there, clocked and ready, the product's case: the SSFSTAT and
    // SSFIFO reads below go to the model's registers without the bus's
    // look-up (and with one word to the bus's listener at the end).
    Adc *adc = rom.modelOrBus<Adc>(call, base);
    uint32_t count = 0;
    while (!(rom.readReg(call, adc, sequencerRegister(base, seq, Adc::kSsFstat)) & Adc::kFstatEmpty) &&
           count < 8) {
        const uint32_t value = rom.readReg(call, adc, sequencerRegister(base, seq, Adc::kSsFifo));
        if (!rom.host().storeWord(buffer, value)) {
            rom.host().busFault(call, buffer, true);
            throw Abandon{};
        }
        buffer += 4;
        ++count;
    }
    if (adc) noteModelAccess(rom, *adc);
    return count;
}

// The operations the board provides: adding one is adding a line.
constexpr RomOperation kOperations[] = {
    {kSysCtl, 23, "SysCtlClockSet", 1, false, clockSet},
    {kSysCtl, 6, "SysCtlPeripheralEnable", 1, false, peripheralEnable},
    {kSysCtl, 35, "SysCtlPeripheralReady", 1, true, peripheralReady, peripheralReadyHint},
    {kSysCtl, 4, "SysCtlPeripheralPresent", 1, true, peripheralPresent},
    {kGpio, 23, "GPIOPinTypeADC", 2, false, pinTypeAdc},
    {kGpio, 26, "GPIOPinConfigure", 1, false, pinConfigure},
    {kGpio, 21, "GPIOPinTypeUART", 2, false, pinTypeUart},
    {kUart, 31, "UARTClockSourceSet", 2, false, uartClockSourceSet},
    {kUart, 5, "UARTConfigSetExpClk", 4, false, uartConfigSetExpClk},
    {kUart, 7, "UARTEnable", 1, false, uartEnable},
    {kUart, 0, "UARTCharPut", 2, false, uartCharPut, nullptr, 1},
    {kAdc, 7, "ADCSequenceConfigure", 4, false, sequenceConfigure},
    {kAdc, 8, "ADCSequenceStepConfigure", 4, false, sequenceStepConfigure},
    {kAdc, 5, "ADCSequenceEnable", 2, false, sequenceEnable},
    {kAdc, 4, "ADCIntClear", 2, false, intClear},
    {kAdc, 13, "ADCProcessorTrigger", 2, false, processorTrigger},
    {kAdc, 3, "ADCIntStatus", 3, true, intStatus, intStatusHint},
    {kAdc, 0, "ADCSequenceDataGet", 3, true, sequenceDataGet},
};

uint32_t stubAddress(unsigned family, unsigned slot) {
    return kRomStubs + 2 * (family * kRomSlotsPerFamily + slot);
}

// A character argument as it would be written in source: 'A', '\n'.
std::string quoted(uint32_t value) {
    switch (value) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        default: break;
    }
    if (value < 0x20 || value > 0x7E) return "";
    return std::string("'") + static_cast<char>(value) + "'";
}

}  // namespace

uint32_t RomCall::returnAddress() const {
    if (!lr_) lr_ = core ? core->reg(Reg::LR) : 0;
    return *lr_;
}

std::string RomCall::text() const {
    std::string out = operation ? operation->name : "?";
    out += '(';
    const unsigned count = operation ? operation->argCount : 4;
    for (unsigned i = 0; i < count; ++i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%s0x%x", i ? ", " : "", args[i]);
        out += buffer;
        if (operation && operation->charArg == static_cast<int>(i)) {
            const std::string shown = quoted(args[i]);
            if (!shown.empty()) out += " " + shown;
        }
    }
    return out + ')';
}

Rom::Rom(Clock &clock, MemoryMap &memory, SysCtl &sysctl, Peripherals &peripherals, RomHost &host)
    : clock_(clock), memory_(memory), sysctl_(sysctl), peripherals_(peripherals), host_(host) {}

std::span<const RomOperation> Rom::operations() { return kOperations; }

void Rom::install(Cpu &cpu) const {
    // Built whole once and written in one go: the core's memory writes are
    // costly.
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes(kRomSize, 0);
        const auto put32 = [&bytes](uint32_t address, uint32_t value) {
            for (unsigned b = 0; b < 4; ++b) bytes[address - kRomBase + b] = static_cast<uint8_t>(value >> (8 * b));
        };
        for (unsigned family = 0; family < kRomFamilies; ++family) {
            const uint32_t table = kRomTables + family * 4 * kRomSlotsPerFamily;
            put32(tableWord(family), table);
            for (unsigned slot = 0; slot < kRomSlotsPerFamily; ++slot) {
                const uint32_t stub = stubAddress(family, slot);
                put32(table + 4 * slot, stub | 1);
                bytes[stub - kRomBase] = kThumbBxLr & 0xFF;
                bytes[stub - kRomBase + 1] = kThumbBxLr >> 8;
            }
        }
        return bytes;
    }();
    cpu.writeMemory(kRomBase, image);
}

constexpr std::array<const RomOperation *, kRomStubCount> Rom::kStubOperations = [] {
    std::array<const RomOperation *, kRomStubCount> table{};
    for (const RomOperation &operation : kOperations) {
        table[operation.family * kRomSlotsPerFamily + operation.slot] = &operation;
    }
    return table;
}();

uint32_t Rom::readReg(const RomCall &call, uint32_t address) {
    uint32_t value = 0;
    if (!memory_.busRead(address, value)) {
        host_.busFault(call, address, false);
        throw Abandon{};
    }
    return value;
}

void Rom::writeReg(const RomCall &call, uint32_t address, uint32_t value) {
    if (!memory_.busWrite(address, value)) {
        host_.busFault(call, address, true);
        throw Abandon{};
    }
}

void Rom::modifyReg(const RomCall &call, uint32_t address, uint32_t clear, uint32_t set) {
    writeReg(call, address, (readReg(call, address) & ~clear) | set);
}

void Rom::unsupported(const RomCall &call, const std::string &what) {
    host_.unsupported(call, what);
    throw Abandon{};
}

const Peripherals::Block &Rom::awaitReady(const RomCall &call, uint32_t base) {
    const Peripherals::Block *block = peripherals_.atBase(base);
    if (!block) {
        char what[64];
        std::snprintf(what, sizeof what, "no peripheral the board models at 0x%08x", base);
        unsupported(call, what);
    }
    const auto family = static_cast<uint32_t>(block->row->family);
    const uint32_t instance = block->row->instance;
    // Absent or unclocked blocks (never ready) are left to the register
    // access, which is a bus fault.
    const Picos ready = sysctl_.readyAt(family, instance);
    if (block->absent || ready == kNever) return *block;
    if (ready > clock_.now() &&
        !host_.waitUntil(ready, WaitKind::PeripheralReady, call, "the peripheral to be ready")) {
        throw Abandon{};
    }
    return *block;
}

void Rom::traceCall(std::ostream &trace, const RomCall &call, Picos start, std::optional<uint32_t> result) {
    char time[32];
    std::snprintf(time, sizeof time, "%.9f ", toSeconds(start));
    trace << time << call.text();
    if (!result) {
        trace << " (did not complete)";
    } else if (call.operation->returnsValue) {
        char value[16];
        std::snprintf(value, sizeof value, " = 0x%x", *result);
        trace << value;
    }
    trace << '\n';
}

}  // namespace boardsim
