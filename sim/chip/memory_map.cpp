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

bool MemoryMap::inFlash(uint32_t address, uint32_t size) {
    return address >= kFlashBase && size <= kFlashSize && address - kFlashBase <= kFlashSize - size;
}

bool MemoryMap::inSram(uint32_t address, uint32_t size) {
    return address >= kSramBase && size <= kSramSize && address - kSramBase <= kSramSize - size;
}

namespace {

constexpr uint32_t kPeripheralBase = 0x40000000;
constexpr uint32_t kPeripheralPages = 256;

}  // namespace

void MemoryMap::addFixed(Device &device) {
    entries_.push_back(Entry{&device, false, 0, 0, false, true, false});
    index(entries_.back());
    map(entries_.back());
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
    entries_.push_back(Entry{&device, true, familyOffset, instance, absent, false, false});
    index(entries_.back());
    map(entries_.back());
}

bool MemoryMap::busRead(uint32_t address, uint32_t &value) {
    const Entry *entry = entryAt(address);
    if (!reachable(entry)) return false;
    value = entry->absent ? 0 : entry->device->read(address - entry->device->base(), 4);
    return true;
}

bool MemoryMap::busWrite(uint32_t address, uint32_t value) {
    Entry *entry = const_cast<Entry *>(entryAt(address));
    if (!reachable(entry)) return false;
    if (entry->absent) {
        if (!entry->warned) {
            entry->warned = true;
            warn_(entry->device->name() + " is absent: writes to its registers are ignored");
        }
    } else {
        entry->device->write(address - entry->device->base(), value, 4);
    }
    return true;
}

void MemoryMap::map(Entry &entry) {
    Entry *e = &entry;
    if (entry.absent) {
        cpu_.mapMmio(
            entry.device->base(), entry.device->size(), [](uint32_t, unsigned) { return 0u; },
            [this, e](uint32_t, uint32_t, unsigned) {
                if (!e->warned) {
                    e->warned = true;
                    warn_(e->device->name() + " is absent: writes to its registers are ignored");
                }
            });
    } else {
        // A narrower read at offset o is the byte lane o & 3 of the word at
        // o & ~3; a narrower write goes to its lanes (the device keeps the
        // others).
        cpu_.mapMmio(
            entry.device->base(), entry.device->size(),
            [this, e](uint32_t offset, unsigned size) -> uint32_t {
                if (!e->clockOn) {
                    cpu_.refuseAccess(e->device->base() + offset, size, false);
                    return 0;
                }
                const uint32_t value = e->device->read(offset & ~3u, size) >> (8 * (offset & 3));
                if (trace_) trace_(*e->device, offset, false, value);
                return value;
            },
            [this, e](uint32_t offset, uint32_t value, unsigned size) {
                if (!e->clockOn) {
                    cpu_.refuseAccess(e->device->base() + offset, size, true);
                    return;
                }
                if (trace_) trace_(*e->device, offset, true, value);
                e->device->write(offset, value, size);
            });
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

Device *MemoryMap::deviceAt(uint32_t address) const {
    const Entry *entry = entryAt(address);
    return entry ? entry->device : nullptr;
}

bool MemoryMap::gatedOff(uint32_t address) const {
    const Entry *entry = entryAt(address);
    return entry && !reachable(entry);
}

std::string MemoryMap::describe(uint32_t address) const {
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
