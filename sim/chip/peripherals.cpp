#include "chip/peripherals.h"

#include <algorithm>
#include <iterator>

#include "chip/devices/gpio.h"
#include "chip/devices/uart.h"
#include "chip/memory_map.h"

namespace boardsim {

namespace {

std::unique_ptr<Device> makeGpio(const PeripheralRow &row, const DeviceContext &) {
    return std::make_unique<Gpio>(row.name, static_cast<char>('A' + row.instance), row.base);
}

std::unique_ptr<Device> makeUart(const PeripheralRow &row, const DeviceContext &context) {
    return std::make_unique<Uart>(row.instance, context.clock);
}

std::unique_ptr<Device> makeAdc(const PeripheralRow &, const DeviceContext &context) {
    return std::make_unique<Adc>(context.clock, context.sampler);
}

// UART0 on PA1 (transmit) and PA0 (receive), PCTL function 1. UART1 and
// UART2's pins are on ports the board does not model; their characters go
// out unchecked.
constexpr UartPins kUart0Pins{"gpioa", 1, 0, 1};

// The analog inputs on port E's pins: AIN0 PE3, AIN1 PE2, AIN2 PE1, AIN3
// PE0, AIN8 PE5, AIN9 PE4; the other channels are on ports the board does
// not model.
constexpr AnalogPin kAdc0Pins[] = {
    {"gpioe", 3, 0}, {"gpioe", 2, 1}, {"gpioe", 1, 2},
    {"gpioe", 0, 3}, {"gpioe", 5, 8}, {"gpioe", 4, 9},
};

const PeripheralRow kRows[] = {
    {"gpioa", Gpio::kPortABase, Family::Gpio, 0, makeGpio, nullptr, {0, kNoLine, kNoLine, kNoLine}},
    {"gpioe", Gpio::kPortEBase, Family::Gpio, 4, makeGpio, nullptr, {4, kNoLine, kNoLine, kNoLine}},
    {"uart0", Uart::kBase0, Family::Uart, 0, makeUart, &kUart0Pins, {5, kNoLine, kNoLine, kNoLine}},
    {"uart1", Uart::kBase0 + 0x1000, Family::Uart, 1, makeUart, nullptr, {6, kNoLine, kNoLine, kNoLine}},
    {"uart2", Uart::kBase0 + 0x2000, Family::Uart, 2, makeUart, nullptr, {33, kNoLine, kNoLine, kNoLine}},
    {"adc0", Adc::kBase, Family::Adc, 0, makeAdc, nullptr, {14, 15, 16, 17}, kAdc0Pins},
};

// What keeps `pin` of `port` from carrying `signal`; empty when it is routed.
std::string pinProblem(const SysCtl &sysctl, const Peripherals::Block &port, unsigned pin,
                       uint32_t function, const std::string &signal) {
    const auto &gpio = static_cast<const Gpio &>(*port.device);
    const bool clocked =
        !port.absent && sysctl.clockOn(static_cast<uint32_t>(port.row->family), port.row->instance);
    if (clocked && gpio.routes(pin, function)) return "";  // every character: the quick answer
    std::string missing = port.absent ? "" : gpio.routeProblem(pin, function);
    const std::string letter(1, gpio.letter());
    if (port.absent) {
        missing = "GPIO port " + letter + " is absent";
    } else if (!clocked) {
        missing = "GPIO port " + letter + "'s clock is off" + (missing.empty() ? "" : ", ") + missing;
    }
    return "P" + letter + std::to_string(pin) + " (" + signal + ") is not routed: " + missing;
}

}  // namespace

std::span<const PeripheralRow> Peripherals::rows() { return kRows; }

const std::set<std::string> &Peripherals::names() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        std::transform(std::begin(kRows), std::end(kRows), std::inserter(out, out.end()),
                       [](const PeripheralRow &row) { return std::string(row.name); });
        return out;
    }();
    return names;
}

Peripherals::Peripherals(const DeviceContext &context, const std::set<std::string> &absent) {
    blocks_.reserve(std::size(kRows));
    std::transform(std::begin(kRows), std::end(kRows), std::back_inserter(blocks_),
                   [&](const PeripheralRow &row) {
                       return Block{&row, row.make(row, context), absent.count(row.name) != 0};
                   });
    for (const Block &block : blocks_) {
        const uint32_t page = (block.row->base - kPeripheralSpace) >> 12;
        if (block.row->base >= kPeripheralSpace && page < byPage_.size()) byPage_[page] = &block;
    }
}

void Peripherals::attach(SysCtl &sysctl, MemoryMap &memory) {
    for (Block &block : blocks_) {
        const PeripheralRow &row = *block.row;
        // An absent peripheral's present bit reads 0 and enabling it starts
        // no clock; its block has nothing behind it, so an access is a bus
        // fault, as on a part without it.
        sysctl.setPresent(static_cast<uint32_t>(row.family), row.instance, !block.absent);
        memory.addGated(*block.device, static_cast<uint32_t>(row.family), row.instance,
                        block.absent);
        if (!row.pins) continue;
        const Block *port = find(row.pins->port);
        auto &uart = static_cast<Uart &>(*block.device);
        const std::string prefix = "U" + std::to_string(row.instance);
        const UartPins pins = *row.pins;
        const auto route = [&sysctl, port, pins](unsigned pin, const std::string &signal) {
            return Uart::PinRoute(port->device.get(), &sysctl, [&sysctl, port, pins, pin, signal] {
                return pinProblem(sysctl, *port, pin, pins.function, signal);
            });
        };
        uart.setPins(route(pins.tx, prefix + "Tx"), route(pins.rx, prefix + "Rx"));
    }
}

template <typename Match> const Peripherals::Block *Peripherals::first(Match match) const {
    const auto found = std::find_if(blocks_.begin(), blocks_.end(), match);
    return found != blocks_.end() ? &*found : nullptr;
}

const Peripherals::Block *Peripherals::find(Family family, uint32_t instance) const {
    return first([family, instance](const Block &block) {
        return block.row->family == family && block.row->instance == instance;
    });
}

const Peripherals::Block *Peripherals::find(std::string_view name) const {
    return first([name](const Block &block) { return name == block.row->name; });
}

}  // namespace boardsim
