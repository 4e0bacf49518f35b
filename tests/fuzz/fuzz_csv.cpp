// Fuzzes the CSV waveform reader: any text either gives a source or is
// refused with AnalogError (any other exception escapes and is reported). A
// source must give a level at any time, before, between and after its points,
// that converts to counts without undefined behaviour (UBSan checks the
// float-to-integer conversion inside voltsToCounts).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "board/analog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text in a block of exactly its size: no terminator to lean on.
    const auto text = std::make_unique<char[]>(size);
    if (size != 0) {
        std::memcpy(text.get(), data, size);
    }
    std::unique_ptr<boardsim::AnalogSource> source;
    try {
        source = boardsim::parseCsvSource(std::string_view(text.get(), size), "fuzz.csv");
    } catch (const boardsim::AnalogError &) {
        return 0;
    }
    if (!source) {
        std::fprintf(stderr, "fuzz_csv: parseCsvSource returned no source\n");
        std::abort();
    }
    const double times[] = {-1e300, -1.0, 0.0, 1e-9, 0.25, 0.5, 1.0, 2.5, 1e6, 1e300,
                            INFINITY, -INFINITY};
    for (double t : times) {
        const uint32_t counts = boardsim::voltsToCounts(source->volts(t));
        if (counts > boardsim::kFullScaleCounts) {
            std::fprintf(stderr, "fuzz_csv: %u counts at %g s\n", counts, t);
            std::abort();
        }
    }
    return 0;
}
