// The device-model interface: one model per peripheral block, owning its
// registers and their reset state. Offsets are from the block's base; the
// memory map hands every access over already aligned to its size.
#pragma once

#include <cstdint>
#include <string>

namespace boardsim {

class Device {
public:
    Device(std::string name, uint32_t base, uint32_t size)
        : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    virtual void reset() = 0;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

}  // namespace boardsim
