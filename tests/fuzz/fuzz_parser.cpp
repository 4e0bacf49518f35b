// Fuzzes adcplot's line parser with any bytes, fed in pieces of the sizes
// the input's first bytes choose, with a reconnect wherever a piece starts
// with 0xFF. It must never crash, give at most kMaxChannels channels, never
// an empty frame, and count every frame it gives; each frame must format as
// a CSV row.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "csv.h"
#include "parser.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_parser: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t given = 0;
    std::string row;
    adcplot::Parser parser([&](const adcplot::Frame &frame) {
        ++given;
        bool any = false;
        for (const double v : frame.values) any = any || !std::isnan(v);
        if (!any) fail("an empty frame");
        row.clear();
        adcplot::appendCsvRow(row, 1.8e9, 1.5, frame.values.data(), parser.channels().size(), 3.3);
        if (row.empty() || row.back() != '\n') fail("a row without its line end");
    });
    size_t at = 0;
    const size_t sizes = size < 4 ? size : 4;  // the first bytes give the piece sizes
    while (at + sizes < size) {
        const size_t piece = 1 + data[at % sizes] % 64;
        const size_t from = sizes + at;
        const size_t n = std::min(piece, size - from);
        const std::string_view bytes(reinterpret_cast<const char *>(data) + from, n);
        if (!bytes.empty() && static_cast<uint8_t>(bytes.front()) == 0xFF) parser.restart();
        parser.feed(bytes);
        at += n;
    }
    parser.finish();
    if (parser.channels().size() > adcplot::kMaxChannels) fail("too many channels");
    const adcplot::ParserCounts &counts = parser.counts();
    if (counts.frames != given) fail("frames given and counted differ");
    if (counts.incomplete > counts.frames) fail("more incomplete frames than frames");
    return 0;
}
