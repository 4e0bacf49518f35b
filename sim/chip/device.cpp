#include "chip/device.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace boardsim {

Device::Device(std::string name, uint32_t base, uint32_t size, std::span<const Register> registers)
    : name_(std::move(name)),
      base_(base),
      size_(size),
      registers_(registers),
      layout_(layoutOf(name_, size, registers)),
      values_(layout_->elements.size()) {
    resetValues();
}

std::shared_ptr<const Device::Layout> Device::layoutOf(const std::string &name, uint32_t size,
                                                       std::span<const Register> registers) {
    static std::mutex mutex;
    static std::map<std::pair<const Register *, uint32_t>, std::shared_ptr<const Layout>> layouts;
    const std::lock_guard lock(mutex);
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

void Device::reset() {
    resetValues();
    resetState();
}

void Device::resetValues() {
    std::transform(layout_->elements.begin(), layout_->elements.end(), values_.begin(),
                   [](const Element &element) { return element.row->reset; });
}

void Device::undeclared(uint32_t offset, bool isWrite) {
    const uint32_t word = offset >> 2;
    if (warned_.empty()) warned_.resize(size_ / 4);
    if (word >= warned_.size() || warned_[word]) return;
    warned_[word] = true;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s: %s offset 0x%03x, a register the board does not model (reads as 0, "
                  "writes are ignored)",
                  name_.c_str(), isWrite ? "write to" : "read of", word * 4);
    warn(text);
}

uint32_t Device::read(uint32_t offset, unsigned) {
    const int slot = slotOf(offset);
    if (slot < 0) {
        undeclared(offset, false);
        return 0;
    }
    sync();
    const Element &element = layout_->elements[static_cast<size_t>(slot)];
    const Register &row = *element.row;
    uint32_t &stored = values_[static_cast<size_t>(slot)];
    uint32_t value = 0;
    if (row.read) {
        value = row.read(*this, element.index, stored);
    } else if (row.access != Access::WriteOnly) {
        value = stored;
    }
    return value >> (8 * (offset & 3));
}

void Device::write(uint32_t offset, uint32_t value, unsigned size) {
    const int slot = slotOf(offset);
    if (slot < 0) {
        undeclared(offset, true);
        return;
    }
    sync();
    const Element &element = layout_->elements[static_cast<size_t>(slot)];
    const Register &row = *element.row;
    uint32_t &stored = values_[static_cast<size_t>(slot)];
    if (row.access == Access::ReadOnly) return;
    ++writeCount_;
    // The lanes this access writes; the others keep the stored value.
    const unsigned shift = 8 * (offset & 3);
    const uint32_t lanes = (size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1)) << shift;
    const uint32_t written = value << shift;
    if (row.access == Access::WriteOneClear) {
        const uint32_t cleared = written & lanes & row.writable;
        if (row.write) {
            row.write(*this, element.index, cleared, stored);
        } else {
            stored &= ~cleared;
        }
        return;
    }
    const uint32_t mask = lanes & row.writable;
    const uint32_t merged = (stored & ~mask) | (written & mask);
    if (row.write) {
        row.write(*this, element.index, merged, stored);
    } else {
        stored = merged;
    }
}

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
