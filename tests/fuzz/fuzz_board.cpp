// Fuzzes the simulator on hostile guests: flash holds a valid vector table
// and, from the address where the product image's reset handler sits, the
// fuzz bytes as code; the same bytes are also loaded into SRAM, above the
// stack, where the reset vector may point instead (code that can rewrite
// itself). Whatever that code does (faults, wild loads and stores, ROM calls
// with any arguments, endless polls), the run must end within its simulated
// time with a stop or a diagnosis, and never crash, hang or trip a sanitizer
// in the host.
//
// Input: one byte of board options (bits: 0 conversions stall, 1 no UART0,
// 2 no ADC0, 3-4 peripheral ready delay, 5 conversion noise, 6 start in
// SRAM), then the code. The product image's own flash from 0x26c on is a
// valid input, so its code is a seed.
//
// Each run is short (250 us of simulated time, 100 us of hang timeout): long
// enough for set-up, ROM calls, faults and endless waits, short enough that
// the fuzzer tries thousands of guests a second.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/elf_file.h"

namespace {

constexpr uint32_t kCodeAddress = 0x26c;   // first byte after the 155-word vector table
constexpr uint32_t kVectorCount = 155;
constexpr uint32_t kStackTop = 0x20000100;
// Above the stack, on an engine page of its own: the stack's stores do not
// land on a page that holds code, which would make the engine check each of
// them for code to drop.
constexpr uint32_t kSramCode = 0x20000400;
constexpr uint32_t kMaxCode = 16 * 1024;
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

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_board: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size - 1 > kMaxCode) {
        return -1;
    }
    const uint8_t flags = data[0];
    boardsim::BoardOptions options;
    options.ain = {"1.65V", "sine:1kHz:0V:3.3V"};
    options.duration = 250 * boardsim::kPicosPerMicrosecond;
    options.hangTimeout = 100 * boardsim::kPicosPerMicrosecond;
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

    // FUZZ_BOARD_VERBOSE=1 shows each run's end and its console output.
    static const bool verbose = std::getenv("FUZZ_BOARD_VERBOSE") != nullptr;
    std::string serial;
    boardsim::Board board(options);
    board.setSerialSink([&serial](uint8_t byte) { serial += static_cast<char>(byte); });
    board.load(Image(data + 1, size - 1, (flags & 0x40) != 0));
    const boardsim::RunResult result = board.run();

    if (verbose) {
        std::fprintf(stderr, "fuzz_board: stop %d, exit %d, %llu instructions, %zu bytes out: %s\n",
                     static_cast<int>(result.reason), result.exitCode,
                     static_cast<unsigned long long>(board.stats().instructions), serial.size(),
                     result.diagnosis.c_str());
    }
    using boardsim::StopReason;
    switch (result.reason) {
        case StopReason::Duration:
        case StopReason::Lines:
        case StopReason::Timeout:
            break;
        case StopReason::Fault:
        case StopReason::Hang:
        case StopReason::UnsupportedRom:
        case StopReason::Parked:
            if (result.diagnosis.empty()) {
                Fail("a stop for a guest fault without a diagnosis");
            }
            break;
        case StopReason::Interrupted:
            Fail("interrupted with no stop requested");
        case StopReason::Expected:
        case StopReason::FailedOn:
        case StopReason::Silent:
        case StopReason::HostOutput:
            Fail("a stop for something not asked for");
    }
    if (board.stats().simulated > options.duration) {
        Fail("ran past its simulated time: " + std::to_string(board.stats().simulated) + " ps");
    }
    return 0;
}
