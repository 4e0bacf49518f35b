/*
 * Routes each access in the system control space to one of three register models, passing the
 * offset on unchanged, and resets them together.
 */
#include "chip/devices/scs.h"

namespace boardsim {

Scs::Scs(ExceptionModel &exceptions, Clock &clock)
    : Device("scs", Scb::kBase, 0x1000), scb_(exceptions), nvic_(exceptions), sysTick_(clock) {}

Device &Scs::owner(uint32_t offset) {
    if (sysTick_.declares(offset)) return sysTick_;
    if (nvic_.declares(offset)) return nvic_;
    return scb_;
}

// The lookup only picks a member and changes nothing, so the const overload can share it.
const Device &Scs::owner(uint32_t offset) const { return const_cast<Scs *>(this)->owner(offset); }

uint32_t Scs::read(uint32_t offset, unsigned size) { return owner(offset).read(offset, size); }

void Scs::write(uint32_t offset, uint32_t value, unsigned size) { owner(offset).write(offset, value, size); }

void Scs::reset() {
    scb_.reset();
    nvic_.reset();
    sysTick_.reset();
}

std::string Scs::registerName(uint32_t offset) const { return owner(offset).registerName(offset); }

}  // namespace boardsim
