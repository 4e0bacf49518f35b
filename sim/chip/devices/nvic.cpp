/*
 * Translates register accesses into calls on the shared exception model, which owns the enable,
 * pending, active and priority state. A bit or byte position becomes a line number and then, by
 * adding kFirstInterrupt, an exception number. Bit registers read through groupBits() and write
 * through forEachLine(), while the priority registers go lane by lane.
 */
#include "chip/devices/nvic.h"

namespace boardsim {

const Register Nvic::kRegisters[] = {
    {.offset = kIctr, .name = "ICTR", .reset = kGroups - 1, .access = Access::ReadOnly},
    {.offset = kEn, .name = "EN", .count = kGroups, .read = readEffect<&Nvic::readEnabled>,
     .write = writeEffect<&Nvic::writeEnable>},
    {.offset = kDis, .name = "DIS", .count = kGroups, .read = readEffect<&Nvic::readEnabled>,
     .write = writeEffect<&Nvic::writeDisable>},
    {.offset = kPend, .name = "PEND", .count = kGroups, .read = readEffect<&Nvic::readPending>,
     .write = writeEffect<&Nvic::writePend>},
    {.offset = kUnpend, .name = "UNPEND", .count = kGroups, .read = readEffect<&Nvic::readPending>,
     .write = writeEffect<&Nvic::writeUnpend>},
    {.offset = kActive, .name = "ACTIVE", .access = Access::ReadOnly, .count = kGroups,
     .read = readEffect<&Nvic::readActive>},
    {.offset = kPri, .name = "PRI", .count = kPriorityWords, .read = readEffect<&Nvic::readPriority>,
     .write = writeEffect<&Nvic::writePriority>},
    {.offset = kSwtrig, .name = "SWTRIG", .writable = 0x1FF, .access = Access::WriteOnly,
     .write = writeEffect<&Nvic::writeSwtrig>},
};

Nvic::Nvic(ExceptionModel &exceptions) : Device("nvic", 0xE000E000, 0x1000, kRegisters), exceptions_(exceptions) {}

template <typename Each> void Nvic::forEachLine(unsigned group, uint32_t bits, Each each) {
    for (uint32_t bit = 0; bits; ++bit, bits >>= 1) {
        const uint32_t line = 32 * group + bit;
        if ((bits & 1) && line < kInterruptLines) each(kFirstInterrupt + line);
    }
}

namespace {

template <typename State> uint32_t groupBits(unsigned group, State state) {
    uint32_t value = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        const uint32_t line = 32 * group + bit;
        if (line < kInterruptLines && state(kFirstInterrupt + line)) value |= 1u << bit;
    }
    return value;
}

}  // namespace

// The set and clear registers store nothing: a byte written leaves the other
// lanes at 0, so it sets or clears only its own lines.
uint32_t Nvic::readEnabled(unsigned group, uint32_t) {
    return groupBits(group, [this](uint32_t n) { return exceptions_.enabled(n); });
}

void Nvic::writeEnable(unsigned group, uint32_t value, uint32_t &stored) {
    stored = 0;
    forEachLine(group, value, [this](uint32_t n) { exceptions_.setEnabled(n, true); });
}

void Nvic::writeDisable(unsigned group, uint32_t value, uint32_t &stored) {
    stored = 0;
    forEachLine(group, value, [this](uint32_t n) { exceptions_.setEnabled(n, false); });
}

uint32_t Nvic::readPending(unsigned group, uint32_t) {
    return groupBits(group, [this](uint32_t n) { return exceptions_.pending(n); });
}

void Nvic::writePend(unsigned group, uint32_t value, uint32_t &stored) {
    stored = 0;
    forEachLine(group, value, [this](uint32_t n) { exceptions_.setPending(n, true); });
}

void Nvic::writeUnpend(unsigned group, uint32_t value, uint32_t &stored) {
    stored = 0;
    forEachLine(group, value, [this](uint32_t n) { exceptions_.setPending(n, false); });
}

uint32_t Nvic::readActive(unsigned group, uint32_t) {
    return groupBits(group, [this](uint32_t n) { return exceptions_.active(n); });
}

uint32_t Nvic::readPriority(unsigned word, uint32_t) {
    uint32_t value = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) {
        value |= static_cast<uint32_t>(exceptions_.priorityField(kFirstInterrupt + 4 * word + lane))
                 << (8 * lane);
    }
    return value;
}

void Nvic::writePriority(unsigned word, uint32_t value, uint32_t &stored) {
    // The lanes not written carry the stored fields back unchanged: the
    // stored word is kept equal to the fields.
    for (uint32_t lane = 0; lane < 4; ++lane) {
        const uint32_t line = 4 * word + lane;
        if (line < kInterruptLines) {
            exceptions_.setPriorityField(kFirstInterrupt + line, static_cast<uint8_t>(value >> (8 * lane)));
        }
    }
    // Read back from the model rather than copied from `value`, so the stored word holds what the
    // model kept of each field.
    stored = readPriority(word, 0);
}

void Nvic::writeSwtrig(unsigned, uint32_t value, uint32_t &stored) {
    stored = 0;
    // The writable mask lets through numbers up to 511, so the range has to be checked here: 138
    // pends exception 154, 200 does nothing.
    if (value < kInterruptLines) exceptions_.setPending(kFirstInterrupt + value, true);
}

}  // namespace boardsim
