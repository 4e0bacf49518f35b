/*
 * Turns a model's register table into working guest accesses. An offset is looked up in a layout
 * shared by devices with the same table and size, which leads to the table row and to this
 * device's own stored value. Reads and writes then bring the model up to the current time, apply
 * the row's access rule and call its effect if it has one. Accesses that reach no modelled
 * register end in a warning given once per word, and read as 0.
 */
#include "chip/device.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace boardsim {

// Follows the order of the offsets, where PeriphID4-7 come before PeriphID0-3. Past the end the
// null result makes registerName fall back to a numeric index.
const char *identificationName(unsigned index) {
    static constexpr const char *kNames[kIdentificationWords] = {
        "PeriphID4", "PeriphID5", "PeriphID6", "PeriphID7", "PeriphID0", "PeriphID1",
        "PeriphID2", "PeriphID3", "PCellID0",  "PCellID1",  "PCellID2",  "PCellID3"};
    return index < kIdentificationWords ? kNames[index] : nullptr;
}

Device::Device(std::string name, uint32_t base, uint32_t size, std::span<const Register> registers)
    : name_(std::move(name)),
      base_(base),
      size_(size),
      registers_(registers),
      layout_(layoutOf(name_, size, registers)),
      values_(layout_->elements.size()) {
    // Only the values are reset here: the derived model is not constructed yet, so a virtual call
    // to resetState would not reach its override.
    resetValues();
}

// Layouts are keyed by the table's address and the block size, and their elements point into the
// table, so a table must outlive every device and stay unchanged.
std::shared_ptr<const Device::Layout> Device::layoutOf(const std::string &name, uint32_t size,
                                                       std::span<const Register> registers) {
    static std::mutex mutex;
    static std::map<std::pair<const Register *, uint32_t>, std::shared_ptr<const Layout>> layouts;
    const std::lock_guard lock(mutex);
    // A reference into the map: if the build below throws, the entry stays null and the next
    // device with this table tries again.
    std::shared_ptr<const Layout> &known = layouts[{registers.data(), size}];
    if (known) return known;
    auto layout = std::make_shared<Layout>();
    layout->slots.assign(size / 4, -1);
    for (const Register &row : registers) {
        for (unsigned i = 0; i < row.count; ++i) {
            const uint32_t word = (row.offset + i * row.stride) >> 2;
            // A table that overlaps itself or leaves the block is a bug of
            // the model, found the first time it is built.
            if ((row.offset & 3) || word >= layout->slots.size() || layout->slots[word] >= 0) {
                throw std::logic_error(name + ": bad register table at " + row.name);
            }
            layout->slots[word] = static_cast<int16_t>(layout->elements.size());
            layout->elements.push_back(Element{&row, i});
        }
    }
    known = layout;
    return known;
}

// Registers go first, so resetState can adjust values that should not start at the table's reset
// value. The once-only warning flags survive a reset.
void Device::reset() {
    resetValues();
    resetState();
}

void Device::resetValues() {
    ++writeCount_;
    std::transform(layout_->elements.begin(), layout_->elements.end(), values_.begin(),
                   [](const Element &element) { return element.row->reset; });
}

// One flag per word serves reads and writes alike, so a read that warned silences a later write
// there. Offsets beyond the block never warn.
bool Device::warnOnce(uint32_t offset) {
    const uint32_t word = offset >> 2;
    if (warned_.empty()) warned_.resize(size_ / 4);
    if (word >= warned_.size() || warned_[word]) return false;
    warned_[word] = true;
    return true;
}

void Device::undeclared(uint32_t offset, bool isWrite) {
    // The chip reserves the offsets between its registers and answers them
    // without a bus fault (reads as 0, writes ignored); the board does the
    // same, but an access there is the guest's mistake, so it says so.
    if (!warnOnce(offset)) return;
    char text[160];
    if (complete_) {
        std::snprintf(text, sizeof text,
                      "%s: no register at offset 0x%03x (a %s): the chip has none there; it reads "
                      "as 0 and ignores writes",
                      name_.c_str(), offset & ~3u, isWrite ? "write" : "read");
    } else {
        std::snprintf(text, sizeof text,
                      "%s: %s offset 0x%03x, a register the board does not model (reads as 0, "
                      "writes are ignored)",
                      name_.c_str(), isWrite ? "write to" : "read of", offset & ~3u);
    }
    warn(text);
}

void Device::notModelled(uint32_t offset, bool isWrite) {
    if (!warnOnce(offset)) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s: %s %s (offset 0x%03x), a register the chip has but the board does not "
                  "model: not modelled (reads as 0, writes are ignored)",
                  name_.c_str(), isWrite ? "write to" : "read of",
                  registerName(offset & ~3u).c_str(), offset & ~3u);
    warn(text);
}

// Runs after the store and compares what was really kept. The flag is per element, not per field:
// once one field has been named, a later change to another in the same register is silent.
void Device::checkInert(int slot, const Element &element, uint32_t stored) {
    const Register &row = *element.row;
    unsigned fields = 0;
    std::string names;
    for (const InertField &field : row.inert) {
        // A field with low 16 and width 4 gives 0xF0000. Width 32 is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = ((field.width >= 32 ? 0u : 1u << field.width) - 1) << field.low;
        if (!((stored ^ row.reset) & mask)) continue;
        ++fields;
        const unsigned high = field.low + field.width - 1;
        names += std::string(names.empty() ? "" : ", ") + field.name +
                 (field.width == 1 ? " (bit " + std::to_string(field.low)
                                   : " (bits " + std::to_string(high) + ":" + std::to_string(field.low)) +
                 ")";
    }
    if (!fields) return;
    if (inertWarned_.empty()) inertWarned_.resize(layout_->elements.size());
    if (inertWarned_[static_cast<size_t>(slot)]) return;
    inertWarned_[static_cast<size_t>(slot)] = true;
    warn(name_ + ": " + registerName(row.offset + element.index * row.stride) + " " + names +
         (fields > 1 ? " written away from their reset values: the board stores them but does "
                       "not model their effect"
                     : " written away from its reset value: the board stores it but does not "
                       "model its effect"));
}

uint32_t Device::read(uint32_t offset, unsigned) {
    const int slot = slotOf(offset);
    if (slot < 0) {
        undeclared(offset, false);
        return 0;
    }
    const Element &element = layout_->elements[static_cast<size_t>(slot)];
    const Register &row = *element.row;
    if (row.access == Access::NotModelled) [[unlikely]] {
        notModelled(offset, false);
        return 0;
    }
    // Must precede the lookup of the value, since sync may change registers as time passes.
    sync();
    uint32_t &stored = values_[static_cast<size_t>(slot)];
    uint32_t value = 0;
    // The effect is tried before the access kind, so a write-only row that has a read effect still
    // answers with it.
    if (row.read) {
        value = row.read(*this, element.index, stored);
    } else if (row.access != Access::WriteOnly) {
        value = stored;
    }
    // Moves the addressed byte down to bit 0: 0x12345678 read at offset 2 gives 0x1234. The result
    // is not cut to the access size.
    return value >> (8 * (offset & 3));
}

void Device::write(uint32_t offset, uint32_t value, unsigned size) {
    const int slot = slotOf(offset);
    if (slot < 0) {
        undeclared(offset, true);
        return;
    }
    const Element &element = layout_->elements[static_cast<size_t>(slot)];
    const Register &row = *element.row;
    if (row.access == Access::NotModelled) [[unlikely]] {
        notModelled(offset, true);
        return;
    }
    sync();
    uint32_t &stored = values_[static_cast<size_t>(slot)];
    // Leaves before the count, so ignored writes do not look like a change to users of writeCount.
    if (row.access == Access::ReadOnly) return;
    ++writeCount_;
    // The lanes this access writes; the others keep the stored value.
    const unsigned shift = 8 * (offset & 3);
    // A byte write of 0xAB at offset 1 has shift 8, lanes 0xFF00 and written 0xAB00.
    const uint32_t lanes = (size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1)) << shift;
    const uint32_t written = value << shift;
    if (row.access == Access::WriteOneClear) {
        // Stored bits are not merged in here: a flag already set in an unwritten lane would count
        // as a 1 and be cleared.
        const uint32_t cleared = written & lanes & row.writable;
        if (row.write) {
            row.write(*this, element.index, cleared, stored);
        } else {
            stored &= ~cleared;
        }
        return;
    }
    const uint32_t mask = lanes & row.writable;
    // Continuing that byte write, a fully writable register holding 0x11223344 becomes 0x1122AB44.
    const uint32_t merged = (stored & ~mask) | (written & mask);
    if (row.write) {
        row.write(*this, element.index, merged, stored);
    } else {
        stored = merged;
    }
    if (!row.inert.empty()) [[unlikely]] checkInert(slot, element, stored);
}

// Does not sync or call read effects, so naming a register for a trace leaves the model's state
// alone.
std::string Device::registerName(uint32_t offset) const {
    const int slot = slotOf(offset);
    if (slot < 0) return "";
    const Element &element = layout_->elements[static_cast<size_t>(slot)];
    const Register &row = *element.row;
    std::string text = row.name;
    if (row.count == 1) return text;
    if (row.elementName) {
        if (const char *suffix = row.elementName(element.index)) return text + suffix;
    }
    char index[16];
    std::snprintf(index, sizeof index, row.count > 16 ? "[0x%x]" : "%u", element.index);
    return text + index;
}

}  // namespace boardsim
