// Little-endian halfwords and words in bytes: guest memory as the core
// stores it, and the image's ELF file.
#pragma once

#include <cstdint>

namespace boardsim {

constexpr uint16_t halfwordAt(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

constexpr uint32_t wordAt(const uint8_t *bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace boardsim
