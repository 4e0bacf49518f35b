// What the start-up may write before main, checked when main is entered.
//
// Before main the image's start-up owns only its static data and its stack:
// the writable parts of SRAM that its load segments describe (.data and
// .bss, and .stack where the image has one; without a stack segment, all of
// SRAM below the initial stack pointer). A word of SRAM outside them that differs at main's entry
// from what it held when the run began was written by the start-up where it
// owns nothing: a .bss loop that runs a word past its end, a copy of .data to
// the wrong place. Such an image still runs, on the chip as here, with
// memory it does not own overwritten; the board ends the run and names the
// words.
//
// A comparison, not a hook on every store: a store that writes the value the
// word already held goes unseen (SRAM starts painted, so a start-up's zeros
// and copies are seen). It reads the program headers, not the firmware's
// symbols (each writable segment where the program uses it, p_vaddr), so it
// checks the start-up against the image as the linker laid it out.
#ifndef BOARDSIM_BOARD_STARTUP_STORES_H
#define BOARDSIM_BOARD_STARTUP_STORES_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/elf_file.h"

namespace boardsim {

class StartupStores {
public:
    // At the start of the run: SRAM as the start-up finds it, and what the
    // image owns there.
    void arm(const Cpu &cpu, const ElfImage &image, uint32_t initialSp);
    // At main's entry (once): the diagnosis of the words written outside
    // what the image owns, or nothing.
    std::optional<std::string> check(const Cpu &cpu);

    // The owned ranges, [begin, end), in address order.
    const std::vector<std::pair<uint32_t, uint32_t>> &owned() const { return owned_; }

private:
    bool armed_ = false;
    std::vector<uint8_t> before_;
    std::vector<std::pair<uint32_t, uint32_t>> owned_;
};

}  // namespace boardsim

#endif  // BOARDSIM_BOARD_STARTUP_STORES_H
