// Fuzzes the simulator on hostile guests: flash holds a valid vector table
// and, from the address where the product image's reset handler sits, the
// fuzz bytes as code; the same bytes are also loaded into SRAM, above the
// stack, where the reset vector may point instead (code that can rewrite
// itself). Whatever that code does (faults, wild loads and stores, ROM calls
// with any arguments, endless polls), the run must end within its simulated
// time with a stop or a diagnosis, and never crash, hang or trip a sanitizer
// in the host. The input and its run: board_input.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_input.h"

namespace {

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_board: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size - 1 > fuzzboard::kMaxCode) {
        return -1;
    }
    const fuzzboard::Outcome outcome = fuzzboard::RunInput(data, size, fuzzboard::EngineFor(data + 1, size - 1));
    const boardsim::RunResult &result = outcome.result;

    // FUZZ_BOARD_VERBOSE=1 shows each run's end and its console output.
    static const bool verbose = std::getenv("FUZZ_BOARD_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "fuzz_board: stop %d, exit %d, %llu instructions, %zu bytes out: %s\n",
                     static_cast<int>(result.reason), result.exitCode,
                     static_cast<unsigned long long>(outcome.stats.instructions), outcome.serial.size(),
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
    if (outcome.stats.simulated > fuzzboard::kDuration) {
        Fail("ran past its simulated time: " + std::to_string(outcome.stats.simulated) + " ps");
    }
    return 0;
}
