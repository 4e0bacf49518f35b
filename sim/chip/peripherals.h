// The peripheral registry: one row per peripheral block behind a clock gate
// (name, base, system-control family and instance, the model that serves
// it, and its wiring: a UART's pins, an ADC's analog pins, the NVIC lines).
// The rows drive the memory map, the clock gates, `--absent`, the present
// and ready bits, the ROM operations' waits, and the board's list of UARTs
// and analog inputs; adding a block (a fourth UART, a second ADC) is a
// model (or an existing one) plus a row in peripherals.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "chip/clock.h"
#include "chip/device.h"
#include "chip/devices/adc.h"
#include "chip/devices/sysctl.h"

namespace boardsim {

class MemoryMap;

// What the models are built from.
struct DeviceContext {
    Clock &clock;
    Adc::Sampler sampler;
};

// A UART's pins: which port, which pins, and the PCTL value that routes them.
struct UartPins {
    const char *port;  // the port's row name
    unsigned tx;
    unsigned rx;
    uint32_t function;
};

// An analog input's pin: the port's row name, the pin, the ADC channel.
struct AnalogPin {
    const char *port;
    unsigned pin;
    unsigned channel;
};

constexpr int16_t kNoLine = -1;

struct PeripheralRow {
    const char *name;  // as --absent takes it and messages say it
    uint32_t base;
    Family family;
    uint32_t instance;
    std::unique_ptr<Device> (*make)(const PeripheralRow &row, const DeviceContext &context);
    const UartPins *pins = nullptr;  // UARTs whose pins the board models
    // The NVIC line each interrupt output of the model drives, by output
    // index (Device::interruptOutputs); kNoLine past the model's outputs.
    std::array<int16_t, 4> irqLines{kNoLine, kNoLine, kNoLine, kNoLine};
    // ADCs: the pins of the analog inputs the board models.
    std::span<const AnalogPin> analogPins{};
};

class Peripherals {
public:
    struct Block {
        const PeripheralRow *row;
        std::unique_ptr<Device> device;
        bool absent;
    };

    // Builds every row's model; `absent` names blocks the chip lacks.
    Peripherals(const DeviceContext &context, const std::set<std::string> &absent);

    // Sets the present bits, puts the blocks in the memory map and routes
    // the UARTs' pins through their ports.
    void attach(SysCtl &sysctl, MemoryMap &memory);

    // The block whose base is `base`, or nullptr (in line: every ROM
    // operation looks its base up).
    const Block *atBase(uint32_t base) const {
        const uint32_t page = (base - kPeripheralSpace) >> 12;
        if (base < kPeripheralSpace || page >= byPage_.size()) return nullptr;
        const Block *block = byPage_[page];
        return block && block->row->base == base ? block : nullptr;
    }
    const Block *find(Family family, uint32_t instance) const;
    const Block *find(std::string_view name) const;
    // The block at `base` if its model is a T and it is there (not absent),
    // else nullptr. The models are final classes, so comparing types is
    // enough (and is cheaper than a cast on the path of every character).
    template <typename T> const Block *blockOf(uint32_t base) const {
        static_assert(std::is_final_v<T>);
        const Block *block = atBase(base);
        if (!block || block->absent) return nullptr;
        const Device &device = *block->device;
        return typeid(device) == typeid(T) ? block : nullptr;
    }
    // That block's model.
    template <typename T> T *model(uint32_t base) const {
        const Block *block = blockOf<T>(base);
        return block ? static_cast<T *>(block->device.get()) : nullptr;
    }
    template <typename T> T &model(std::string_view name) const {
        return dynamic_cast<T &>(*find(name)->device);
    }
    std::span<const Block> blocks() const { return blocks_; }

    static std::span<const PeripheralRow> rows();
    // The names --absent accepts.
    static const std::set<std::string> &names();

private:
    template <typename Match> const Block *first(Match match) const;

    std::vector<Block> blocks_;
    // Blocks by 4 KiB page of the peripheral space 0x40000000-0x400FFFFF.
    static constexpr uint32_t kPeripheralSpace = 0x40000000;
    std::array<const Block *, 256> byPage_{};
};

}  // namespace boardsim
