// Runs an image on the Board for the simulator's tests and collects what
// came out: the result, UART0's bytes, the warnings, the trace, the stats.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/elf_file.h"

namespace boardsim::simtest {

struct SimRun {
    RunResult result;
    std::string serial;
    std::vector<std::string> warnings;
    std::string trace;
    Stats stats;
};

inline SimRun runImage(const ElfImage &image, BoardOptions options, bool withTrace = false) {
    SimRun run;
    std::ostringstream trace;
    if (withTrace) options.trace = &trace;
    options.warn = [&run](const std::string &text) { run.warnings.push_back(text); };
    Board board(options);
    board.setSerialSink([&run](uint8_t byte) { run.serial += static_cast<char>(byte); });
    board.load(image);
    run.result = board.run();
    run.stats = board.stats();
    run.trace = trace.str();
    return run;
}

inline const ElfImage &productImage() {
    static const ElfImage image = readElf(ADCSTREAM_ELF);
    return image;
}

}  // namespace boardsim::simtest
