#include "board_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/elf_file.h"

namespace fuzzboard {

namespace {

constexpr uint32_t kCodeAddress = 0x26c;   // first byte after the 155-word vector table
constexpr uint32_t kVectorCount = 155;
constexpr uint32_t kStackTop = 0x20000100;
// Above the stack, on an engine page of its own: the stack's stores do not
// land on a page that holds code, which would make the engine check each of
// them for code to drop.
constexpr uint32_t kSramCode = 0x20000400;
constexpr uint16_t kBranchToSelf = 0xE7FE;  // b .

void PutWord(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t word) {
    for (int i = 0; i < 4; i++) {
        bytes[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// Vector table and the code; past the longest code, a parking loop every
// handler points to; the code again in SRAM, followed by a parking loop of
// its own. The reset vector points at one copy or the other. Code that runs
// off its end meets erased flash and faults. The vector table is the same
// for every input but for the reset vector, so the engine keeps the code it
// translated for the input before wherever the bytes are the same.
boardsim::ElfImage Image(const uint8_t *code, size_t size, bool startInSram) {
    constexpr uint32_t kPark = kCodeAddress + kMaxCode;
    std::vector<uint8_t> flash(kCodeAddress + size);
    PutWord(flash, 0, kStackTop);
    PutWord(flash, 4, (startInSram ? kSramCode : kCodeAddress) | 1);
    for (uint32_t vector = 2; vector < kVectorCount; vector++) {
        PutWord(flash, 4 * vector, kPark | 1);
    }
    std::copy_n(code, size, flash.begin() + kCodeAddress);

    boardsim::ElfImage image;
    image.entry = kCodeAddress | 1;
    const auto length = static_cast<uint32_t>(flash.size());
    image.segments.push_back({0, length, 5 /* R+X */, std::move(flash)});
    const std::vector<uint8_t> park = {kBranchToSelf & 0xFF, kBranchToSelf >> 8};
    image.segments.push_back({kPark, 2, 5 /* R+X */, park});
    const uint32_t codeSize = static_cast<uint32_t>((size + 1) & ~size_t{1});
    std::vector<uint8_t> sram(code, code + size);
    sram.resize(codeSize + 2, 0);
    sram[codeSize] = kBranchToSelf & 0xFF;
    sram[codeSize + 1] = kBranchToSelf >> 8;
    const uint32_t sramLength = static_cast<uint32_t>(sram.size());
    image.segments.push_back({kSramCode, sramLength, 7 /* R+W+X */, std::move(sram)});
    return image;
}

// The CPU engine an input runs on. The engine keeps the code it translated
// for as long as the bytes under it stay the same, and libFuzzer runs a
// few mutations of one input, then of another: each of a few engines runs
// the inputs most like the last one it ran, so a mutation keeps what the
// engine translated for the input it came from, and an input of another
// kind in between (a small seed among the product's) does not make the
// engine translate it all again. Which engine runs an input changes
// nothing else: every board starts as a fresh one would.
constexpr size_t kEngines = 4;
struct EngineSlot {
    std::vector<uint8_t> code;  // the code it ran last
    uint64_t used = 0;          // when; 0: never
};

// How many of the code's bytes, a word at a time, are where `slot` had them.
size_t Alike(const std::vector<uint8_t> &slot, const uint8_t *code, size_t size) {
    const size_t words = std::min(slot.size(), size) / sizeof(uint64_t);
    size_t same = 0;
    for (size_t i = 0; i < words; i++) {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, slot.data() + i * sizeof a, sizeof a);
        std::memcpy(&b, code + i * sizeof b, sizeof b);
        same += a == b ? sizeof a : 0;
    }
    return same;
}

}  // namespace

// The affinity (1..kEngines) of the engine for this code: the one whose
// last code is most like it, where three quarters of the longer of the two
// are alike (a short input on the product's engine would have it translate
// the product's code past the input's end again); otherwise the one whose
// last code was the shortest, the cheapest to translate again.
uint64_t EngineFor(const uint8_t *code, size_t size) {
    static std::array<EngineSlot, kEngines> slots;
    static uint64_t now = 0;
    size_t chosen = kEngines;
    size_t chosenAlike = 0;
    for (size_t i = 0; i < kEngines; i++) {
        const size_t alike = Alike(slots[i].code, code, size);
        if (alike > chosenAlike && 4 * alike >= 3 * std::max(size, slots[i].code.size())) {
            chosen = i;
            chosenAlike = alike;
        }
    }
    if (chosen == kEngines) {
        chosen = 0;
        for (size_t i = 1; i < kEngines; i++) {
            const EngineSlot &slot = slots[i];
            const EngineSlot &victim = slots[chosen];
            if (slot.code.size() < victim.code.size() ||
                (slot.code.size() == victim.code.size() && slot.used < victim.used)) {
                chosen = i;
            }
        }
    }
    slots[chosen].code.assign(code, code + size);
    slots[chosen].used = ++now;
    return chosen + 1;
}

Outcome RunInput(const uint8_t *data, size_t size, uint64_t affinity) {
    const uint8_t flags = data[0];
    boardsim::BoardOptions options;
    options.ain = {"1.65V", "sine:1kHz:0V:3.3V"};
    // Built once: a source holds no state of a run.
    static const std::array<std::shared_ptr<const boardsim::AnalogSource>, 2> sources = {
        boardsim::parseAnalogSource(options.ain[0]), boardsim::parseAnalogSource(options.ain[1])};
    options.sources = sources;
    options.duration = kDuration;
    options.hangTimeout = kHangTimeout;
    options.adcStall = (flags & 0x01) != 0;
    if (flags & 0x02) {
        options.absent.insert("uart0");
    }
    if (flags & 0x04) {
        options.absent.insert("adc0");
    }
    // The longest is past the hang timeout at 16 MHz, so readiness waits can
    // be endless too.
    const uint64_t readyDelays[] = {options.readyDelayCycles, 0, 1, 2000};
    options.readyDelayCycles = readyDelays[(flags >> 3) & 3];
    options.noiseLsb = (flags & 0x20) ? 2.0 : 0.0;
    options.warn = [](const std::string &) {};
    options.engineAffinity = affinity;

    Outcome outcome;
    boardsim::Board board(options);
    board.setSerialSink([&outcome](uint8_t byte) { outcome.serial += static_cast<char>(byte); });
    board.load(Image(data + 1, size - 1, (flags & 0x40) != 0));
    outcome.result = board.run();
    outcome.stats = board.stats();
    return outcome;
}

}  // namespace fuzzboard
