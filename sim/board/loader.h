// Places an image's PT_LOAD segments in the board's memory.
#pragma once

#include <stdexcept>

namespace boardsim {

class Cpu;
struct ElfImage;

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks that every segment lies in flash or SRAM and that there is a vector
// table at address 0, then writes the segments' file bytes. Memory past a
// segment's file bytes is left as it is: start-up code zeroes .bss itself, and
// the stack keeps the pattern the board painted there. Throws LoadError.
void loadImage(Cpu &cpu, const ElfImage &image);

}  // namespace boardsim
