// The interrupt-driven example image (firmware/adcstream_irq.cpp) on the
// board against the product: the same bytes on UART0 for the same inputs.
#include <gtest/gtest.h>

#include "board_run.h"

namespace boardsim {
namespace {

using simtest::runImage;

TEST(IrqImage, StreamsTheProductsBytesForTheSameInputs) {
    const ElfImage irq = readElf(ADCSTREAM_IRQ_ELF);
    // Inputs that hold still, so both images read the same values whatever
    // the moments they sample at; each pair of lines differs from the next
    // one only through the inputs.
    const std::array<std::array<const char *, 2>, 3> inputs = {{
        {"1.65V", "0.8V"}, {"0V", "3.3V"}, {"3.3V", "0.001V"}}};
    for (const auto &input : inputs) {
        SCOPED_TRACE(std::string(input[0]) + " " + input[1]);
        BoardOptions options;
        options.ain = {input[0], input[1]};
        options.lines = 40;
        options.duration = kPicosPerSecond;
        const simtest::SimRun product = runImage(simtest::productImage(), options);
        const simtest::SimRun example = runImage(irq, options);
        EXPECT_EQ(product.result.reason, StopReason::Lines) << product.result.diagnosis;
        EXPECT_EQ(example.result.reason, StopReason::Lines) << example.result.diagnosis;
        ASSERT_FALSE(product.serial.empty());
        EXPECT_EQ(example.serial, product.serial);
        // Paced by the line as the product is: 40 lines in about the same
        // simulated time (a pass starts at most one 100 us tick late).
        EXPECT_LE(example.stats.simulated, product.stats.simulated + kPicosPerSecond / 100);
    }
}

}  // namespace
}  // namespace boardsim
