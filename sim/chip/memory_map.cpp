#include "chip/memory_map.h"

#include <algorithm>

namespace boardsim {

MemoryMap::MemoryMap(Cpu &cpu, Warn warn)
    : cpu_(cpu), warn_(std::move(warn)) {
    // Code memory first: SRAM, mapped after it, keeps its stores cheap.
    cpu_.mapMemory(kFlashBase, kFlashSize, kRead | kExec, kErasedFlash);
    cpu_.mapMemory(kRomBase, kRomSize, kRead | kExec);
    cpu_.mapDataMemory(kSramBase, kSramSize, kRead | kWrite | kExec);
}


namespace {

constexpr uint32_t kPeripheralBase = kPeripheralRegion;
constexpr uint32_t kPeripheralPages = 256;
constexpr uint32_t kAliasBytesPerByte = 32;  // a word for each of its 8 bits

}  // namespace

bool MemoryMap::inFlash(uint32_t address, uint32_t size) {
    return address >= kFlashBase && size <= kFlashSize && address - kFlashBase <= kFlashSize - size;
}

std::optional<uint32_t> MemoryMap::bitBandTarget(uint32_t address) {
    // Only the SRAM the chip has is aliased: past its 32 KiB the alias has
    // nothing behind it, as SRAM has not.
    if (address >= kSramAlias && address - kSramAlias < kSramSize * kAliasBytesPerByte) {
        return kSramBase + (address - kSramAlias) / kAliasBytesPerByte;
    }
    if (address >= kPeripheralAlias &&
        address - kPeripheralAlias < kPeripheralRegionSize * kAliasBytesPerByte) {
        return kPeripheralRegion + (address - kPeripheralAlias) / kAliasBytesPerByte;
    }
    return std::nullopt;
}

// Bit-banding as the core documents it: a read of an alias word reads the
// aliased location and gives its bit in bit 0 (the rest 0); a write is a
// read-modify-write of the aliased location that sets the bit to bit 0 of
// the value written, made as one access the rest of the system cannot come
// between. The access to the aliased location has the size of the alias
// access (a word access reads and writes the aligned word holding the
// byte), and it is an ordinary access there: a peripheral register sees a
// read and then a write of its whole word, so its read and write effects
// happen. Setting one bit of a register that clears on a write of one (an
// interrupt clear register) therefore writes back every bit that read as
// one, and a bit-band read of a data register pops it, as on the chip.
// The low two bits of an alias address do not select anything.
void MemoryMap::mapBitBandAliases() {
    const auto region = [this](uint32_t alias, uint32_t bytes) {
        cpu_.mapMmioOnFirstUse(
            alias, bytes * kAliasBytesPerByte,
            [this, alias](uint32_t offset, unsigned size) {
                return bitBandRead(alias + offset, *bitBandTarget(alias + offset), size);
            },
            [this, alias](uint32_t offset, uint32_t value, unsigned size) {
                bitBandWrite(alias + offset, *bitBandTarget(alias + offset), value, size);
            });
    };
    region(kSramAlias, kSramSize);
    region(kPeripheralAlias, kPeripheralRegionSize);
}

namespace {

// The location of `size` bytes holding `target`, and where its bit is in it.
struct Aliased {
    uint32_t address;
    unsigned shift;
};
Aliased aliased(uint32_t alias, uint32_t target, unsigned size) {
    const uint32_t address = target & ~(size - 1);
    return {address, 8 * (target - address) + ((alias >> 2) & 7)};
}

}  // namespace

uint32_t MemoryMap::bitBandRead(uint32_t alias, uint32_t target, unsigned size) {
    const Aliased at = aliased(alias, target, size);
    uint32_t value = 0;
    if (inSram(target)) {
        uint8_t bytes[4] = {};
        cpu_.readMemory(at.address, std::span<uint8_t>(bytes, size));
        for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    } else {
        const Entry *entry = entryAt(target);
        if (!reachable(entry)) {
            cpu_.refuseAccess(alias, size, false);
            return 0;
        }
        const uint32_t offset = at.address - entry->device->base();
        value = entry->device->read(offset, size);
        if (size < 4) value &= (1u << (8 * size)) - 1;
        if (trace_) trace_(*entry->device, offset, false, value);
    }
    return (value >> at.shift) & 1;
}

void MemoryMap::bitBandWrite(uint32_t alias, uint32_t target, uint32_t value, unsigned size) {
    const Aliased at = aliased(alias, target, size);
    const uint32_t bit = 1u << at.shift;
    if (inSram(target)) {
        uint8_t bytes[4] = {};
        cpu_.readMemory(at.address, std::span<uint8_t>(bytes, size));
        const unsigned byte = at.shift / 8;
        const auto mask = static_cast<uint8_t>(1u << (at.shift % 8));
        bytes[byte] = static_cast<uint8_t>((value & 1) ? bytes[byte] | mask : bytes[byte] & ~mask);
        cpu_.writeMemory(at.address, std::span<const uint8_t>(bytes, size));
        if (sramStored_) sramStored_(at.address & ~3u);
        return;
    }
    const Entry *entry = entryAt(target);
    if (!reachable(entry)) {
        cpu_.refuseAccess(alias, size, true);
        return;
    }
    Device &device = *entry->device;
    const uint32_t offset = at.address - device.base();
    uint32_t word = device.read(offset, size);
    if (size < 4) word &= (1u << (8 * size)) - 1;
    if (trace_) trace_(device, offset, false, word);
    word = (value & 1) ? word | bit : word & ~bit;
    if (trace_) trace_(device, offset, true, word);
    device.write(offset, word, size);
}

void MemoryMap::addFixed(Device &device, bool onFirstUse) {
    entries_.push_back(Entry{&device, false, 0, 0, false, true});
    index(entries_.back());
    map(entries_.back(), onFirstUse);
}

void MemoryMap::index(Entry &entry) {
    const uint32_t base = entry.device->base();
    if (base < kPeripheralBase || base - kPeripheralBase >= kPeripheralPages << 12) return;
    for (uint32_t page = 0; page < (entry.device->size() + 0xFFF) >> 12; ++page) {
        const uint32_t slot = ((base - kPeripheralBase) >> 12) + page;
        if (slot < kPeripheralPages) peripheralPages_[slot] = &entry;
    }
}

void MemoryMap::addGated(Device &device, uint32_t familyOffset, uint32_t instance, bool absent) {
    entries_.push_back(Entry{&device, true, familyOffset, instance, absent, false});
    index(entries_.back());
    map(entries_.back());
}

bool MemoryMap::busRead(uint32_t address, uint32_t &value) {
    const Entry *entry = entryAt(address);
    if (!reachable(entry)) return false;
    value = entry->device->read(address - entry->device->base(), 4);
    if (entry->watched && accessed_) accessed_(*entry->device);
    return true;
}

void MemoryMap::noteAccess(const Device &device) const {
    const Entry *entry = entryAt(device.base());
    if (entry && entry->device == &device && entry->watched && accessed_) accessed_(device);
}

bool MemoryMap::busWrite(uint32_t address, uint32_t value) {
    const Entry *entry = entryAt(address);
    if (!reachable(entry)) return false;
    entry->device->write(address - entry->device->base(), value, 4);
    if (entry->watched && accessed_) accessed_(*entry->device);
    return true;
}

void MemoryMap::map(Entry &entry, bool onFirstUse) {
    // A narrower read at offset o is the byte lane o & 3 of the word at
    // o & ~3; a narrower write goes to its lanes (the device keeps the
    // others). An absent block's clock never turns on, so every access to
    // it is refused.
    Entry *e = &entry;
    (cpu_.*(onFirstUse ? &Cpu::mapMmioOnFirstUse : &Cpu::mapMmio))(
        entry.device->base(), entry.device->size(),
        [this, e](uint32_t offset, unsigned size) -> uint32_t {
            if (!e->clockOn) {
                cpu_.refuseAccess(e->device->base() + offset, size, false);
                return 0;
            }
            const uint32_t value = e->device->read(offset & ~3u, size) >> (8 * (offset & 3));
            if (trace_) trace_(*e->device, offset, false, value);
            if (e->watched && accessed_) accessed_(*e->device);
            return value;
        },
        [this, e](uint32_t offset, uint32_t value, unsigned size) {
            if (!e->clockOn) {
                cpu_.refuseAccess(e->device->base() + offset, size, true);
                return;
            }
            if (trace_) trace_(*e->device, offset, true, value);
            e->device->write(offset, value, size);
            if (e->watched && accessed_) accessed_(*e->device);
        });
}

void MemoryMap::watch(const Device &device) {
    for (Entry &entry : entries_) {
        if (entry.device == &device) entry.watched = true;
    }
}

void MemoryMap::setClock(uint32_t familyOffset, uint32_t instance, bool on) {
    for (Entry &entry : entries_) {
        if (entry.gated && !entry.absent && entry.familyOffset == familyOffset &&
            entry.instance == instance) {
            entry.clockOn = on;
        }
    }
}

std::vector<bool> MemoryMap::clocks() const {
    std::vector<bool> out(entries_.size());
    std::transform(entries_.begin(), entries_.end(), out.begin(), [](const Entry &entry) { return entry.clockOn; });
    return out;
}

void MemoryMap::setClocks(const std::vector<bool> &clocks) {
    for (size_t i = 0; i < entries_.size() && i < clocks.size(); ++i) entries_[i].clockOn = clocks[i];
}

std::vector<Device *> MemoryMap::devices() const {
    std::vector<Device *> out;
    for (const Entry &entry : entries_) {
        if (entry.device && std::find(out.begin(), out.end(), entry.device) == out.end()) {
            out.push_back(entry.device);
        }
    }
    return out;
}

const MemoryMap::Entry *MemoryMap::entryAt(uint32_t address) const {
    if (address >= kPeripheralBase && address - kPeripheralBase < kPeripheralPages << 12) {
        const Entry *entry = peripheralPages_[(address - kPeripheralBase) >> 12];
        return entry && address - entry->device->base() < entry->device->size() ? entry : nullptr;
    }
    const auto found = std::find_if(entries_.begin(), entries_.end(), [address](const Entry &entry) {
        return address >= entry.device->base() &&
               address - entry.device->base() < entry.device->size();
    });
    return found != entries_.end() ? &*found : nullptr;
}

const MemoryMap::Entry *MemoryMap::entryOrAliasAt(uint32_t address) const {
    const std::optional<uint32_t> target = bitBandTarget(address);
    return entryAt(target ? *target : address);
}

Device *MemoryMap::deviceAt(uint32_t address) const {
    const Entry *entry = entryOrAliasAt(address);
    return entry ? entry->device : nullptr;
}

bool MemoryMap::gatedOff(uint32_t address) const {
    const Entry *entry = entryOrAliasAt(address);
    return entry && !reachable(entry);
}

bool MemoryMap::absentAt(uint32_t address) const {
    const Entry *entry = entryOrAliasAt(address);
    return entry && entry->absent;
}

std::string MemoryMap::describe(uint32_t address) const {
    if (const std::optional<uint32_t> target = bitBandTarget(address)) {
        return "the bit-band alias of " + describe(*target);
    }
    if (inFlash(address)) return "flash";
    if (address >= kRomBase && address - kRomBase < kRomSize) return "ROM";
    if (inSram(address)) return "SRAM";
    if (const Entry *entry = entryAt(address)) {
        if (entry->absent) return entry->device->name() + " (absent)";
        if (!reachable(entry)) return entry->device->name() + " (clock off)";
        return entry->device->name();
    }
    return "nothing";
}

}  // namespace boardsim
