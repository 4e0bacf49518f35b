// The board's address space: flash, ROM and SRAM as plain memory, the
// peripheral blocks routed to their device models, the system control space.
// Everything else is unmapped, so touching it is a bus fault.
//
// A clock-gated peripheral's block stays mapped; an access while its clock
// is off is refused as a bus error, from the instruction that makes it, so a
// gate switched off takes effect at once and costs nothing however often the
// guest switches it. describe() tells a gated block from an unmapped address
// for the diagnosis. An absent peripheral's block has nothing behind it: any
// access is a bus fault, whatever its clock-gate bit says.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "chip/device.h"

namespace boardsim {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 256 * 1024;
// Flash the image does not program stays erased, and erased flash reads as
// all ones: code that runs into it takes a UsageFault on its first word.
constexpr uint8_t kErasedFlash = 0xFF;
// Flash erases in blocks of this size (a debugger's erase covers whole ones).
constexpr uint32_t kFlashEraseBlock = 1024;
constexpr uint32_t kRomBase = 0x01000000;
constexpr uint32_t kRomSize = 64 * 1024;
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 32 * 1024;
// Before reset the board paints SRAM with this word: the stack high-water
// mark is the lowest word that no longer holds it, and each of its halfwords
// is `udf #0xde`, so code that runs into SRAM nothing has written faults on
// the spot instead of running on through it.
constexpr uint32_t kSramPaint = 0xDEDEDEDE;
// The bit-band aliases: the word at alias + 32·n + 4·b is bit b of byte n
// of the region (SRAM, the peripherals).
constexpr uint32_t kSramAlias = 0x22000000;
constexpr uint32_t kPeripheralRegion = 0x40000000;
constexpr uint32_t kPeripheralRegionSize = 0x00100000;
constexpr uint32_t kPeripheralAlias = 0x42000000;

class MemoryMap {
public:
    using Warn = std::function<void(const std::string &)>;

    MemoryMap(Cpu &cpu, Warn warn);

    // Maps the bit-band aliases of SRAM and the peripherals, on the guest's
    // first touch (Cpu::mapMmioOnFirstUse): every other access keeps the
    // engine's shorter look-up of its region.
    void mapBitBandAliases();

    // A block that is always there (system control, the SCS).
    // `onFirstUse`: mapped in the core when the guest (or a debugger) first
    // touches it, for a block the firmware rarely uses (see
    // Cpu::mapMmioOnFirstUse).
    void addFixed(Device &device, bool onFirstUse = false);
    // A block behind a clock gate; `absent`: a block the chip lacks.
    void addGated(Device &device, uint32_t familyOffset, uint32_t instance, bool absent);

    // The clock gate of (family, instance) opened or closed; the core and
    // ROM routines see it from the next access on.
    void setClock(uint32_t familyOffset, uint32_t instance, bool on);
    // Every block's clock, in block order, for the board's snapshots.
    std::vector<bool> clocks() const;
    void setClocks(const std::vector<bool> &clocks);
    // Every device the map reaches, each once, in the order they were added
    // (what a board snapshot saves).
    std::vector<Device *> devices() const;

    // The device whose block contains address, or nullptr.
    Device *deviceAt(uint32_t address) const;
    // Plain words for a diagnosis: "flash", "SRAM", "uart0 (clock off)",
    // "the bit-band alias of uart1 (clock off)", ...
    std::string describe(uint32_t address) const;
    bool gatedOff(uint32_t address) const;
    // The block at address is one the chip lacks (--absent).
    bool absentAt(uint32_t address) const;

    // Called for each access the core makes to a device (not for the ROM
    // operations' accesses), before a write takes effect.
    using AccessTrace =
        std::function<void(const Device &device, uint32_t offset, bool write, uint32_t value)>;
    void setAccessTrace(AccessTrace trace) { trace_ = std::move(trace); }
    // Called after each access to a watched device, the core's and the ROM
    // operations' alike (the exception unit samples interrupt lines there).
    using AccessListener = std::function<void(const Device &device)>;
    void setAccessListener(AccessListener listener) { accessed_ = std::move(listener); }
    void watch(const Device &device);
    // For a ROM operation that acts on a model without the bus: what a
    // busRead or busWrite of it would tell the access listener.
    void noteAccess(const Device &device) const;

    // Register access on behalf of a ROM routine: the same devices the core
    // sees, false wherever the core's access would fault.
    bool busRead(uint32_t address, uint32_t &value);
    bool busWrite(uint32_t address, uint32_t value);

    static bool inFlash(uint32_t address, uint32_t size = 1);
    // In line: a ROM operation's store asks twice.
    static bool inSram(uint32_t address, uint32_t size = 1) {
        return address >= kSramBase && size <= kSramSize && address - kSramBase <= kSramSize - size;
    }
    // The byte a bit-band alias address names, or nullopt outside the
    // aliases of SRAM and the peripherals.
    static std::optional<uint32_t> bitBandTarget(uint32_t address);

    // Called after a bit-band write has changed SRAM, with the address of
    // the word it changed (so translated code there can be dropped).
    void setSramStored(std::function<void(uint32_t address)> stored) { sramStored_ = std::move(stored); }

private:
    struct Entry {
        Device *device;
        bool gated;
        uint32_t familyOffset;
        uint32_t instance;
        bool absent;
        bool clockOn;
        bool watched = false;
    };
    static bool reachable(const Entry *entry) {
        return entry && !entry->absent && (!entry->gated || entry->clockOn);
    }
    void map(Entry &entry, bool onFirstUse = false);
    void index(Entry &entry);
    const Entry *entryAt(uint32_t address) const;
    // entryAt for an address or the block a bit-band alias points into.
    const Entry *entryOrAliasAt(uint32_t address) const;
    uint32_t bitBandRead(uint32_t alias, uint32_t target, unsigned size);
    void bitBandWrite(uint32_t alias, uint32_t target, uint32_t value, unsigned size);

    Cpu &cpu_;
    Warn warn_;
    AccessTrace trace_;
    std::function<void(uint32_t address)> sramStored_;
    AccessListener accessed_;
    std::deque<Entry> entries_;  // stable addresses: handlers point at entries
    // Entries by 4 KiB page of the peripheral space 0x40000000-0x400FFFFF.
    std::array<Entry *, 256> peripheralPages_{};
};

}  // namespace boardsim
