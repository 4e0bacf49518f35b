// bench_run: measures the product image against its two newlib-nano
// comparison images, the formatters on their own, and the simulator's speed,
// then prints the tables and writes the same figures as JSON.
//
//   bench_run --target-dir DIR [--json FILE] [--boardsim PROGRAM] [--speed-runs N] [--speed-seconds S]
//   bench_run --help
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "baseline.h"
#include "engines.h"
#include "core/elf_file.h"
#include "footprint.h"
#include "history.h"
#include "measure.h"
#include "report.h"

namespace {

using bench::fixed;
using bench::grouped;
using bench::Json;
using bench::percent;
using bench::TextTable;

// The settings of one run. targetDir has no usable default and parseOptions insists on it; an
// empty jsonPath means no JSON file, and an empty boardsim skips the host-instruction count. The
// defaults of the two speed settings are repeated in kHelp, so change them together.
struct Options {
    std::string targetDir;
    std::string jsonPath;
    std::string boardsim;  // the program, for its host-instruction counts
    uint32_t speedRuns = 7;
    double speedSeconds = 10.0;
};

constexpr const char *kUsage =
    "usage: bench_run --target-dir DIR [--json FILE] [--boardsim PROGRAM] [--speed-runs N]\n"
    "                 [--speed-seconds S]\n";
constexpr const char *kHelp =
    "Measures the product image against its newlib-nano comparison images, the formatters on\n"
    "their own and the simulator's speed; prints the tables (progress on stderr).\n"
    "  --target-dir DIR    target build with adcstream.elf and the benchmark images\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "  --boardsim PROGRAM  boardsim, to count its host instructions under callgrind\n"
    "  --speed-runs N      runs of the speed measurement, at least 5 (default 7)\n"
    "  --speed-seconds S   simulated seconds of each speed run (default 10)\n"
    "  -h, --help          this text\n"
    "Exit status: 0 measured (a missed goal is reported, not an error), 1 a measurement\n"
    "failed, 2 bad usage.\n";

// Prints the problem and the short usage on stderr, then ends the process with status 2. It never
// returns, so parseOptions can call it in the middle of a branch without handling what would
// follow.
[[noreturn]] void usage(const std::string &problem) {
    std::cerr << "bench_run: " << problem << "\n" << kUsage;
    std::exit(2);
}

// Walks the arguments as pairs of option and value, then checks the result as a whole. An option
// given twice keeps its last value: "--speed-runs 9 --speed-runs 7" gives 7. It ends the process
// itself on help or bad usage, so a caller that gets Options back has a target directory and at
// least 5 speed runs.
Options parseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        // Help is tested before the check for a value, since it takes none and must work as the
        // last argument.
        if (option == "--help" || option == "-h") {
            std::cout << kUsage << kHelp;
            std::exit(0);
        }
        // This comes before the name is looked at, so an unknown option in last place is reported
        // as lacking a value, not as unknown.
        if (i + 1 >= argc) {
            usage(option + " needs a value");
        }
        // Advancing i here consumes the value, so the loop's own increment lands on the next
        // option. The value is taken as it stands, even when it begins with dashes.
        const std::string value = argv[++i];
        try {
            if (option == "--target-dir") {
                options.targetDir = value;
            } else if (option == "--json") {
                options.jsonPath = value;
            } else if (option == "--boardsim") {
                options.boardsim = value;
            } else if (option == "--speed-runs") {
                options.speedRuns = static_cast<uint32_t>(std::stoul(value));
            } else if (option == "--speed-seconds") {
                options.speedSeconds = std::stod(value);
            } else {
                usage("unknown option " + option);
            }
        } catch (const std::logic_error &) {
            // std::stoul and std::stod throw invalid_argument for text that is no number and
            // out_of_range for one too large. Both derive from logic_error, so this one handler
            // turns either into a usage error. The usage call for an unknown option does not pass
            // through here, because it exits instead of throwing.
            usage("bad value for " + option + ": " + value);
        }
    }
    // These checks wait until the loop is done, because the options may come in any order.
    if (options.targetDir.empty()) {
        usage("--target-dir is required");
    }
    if (options.speedRuns < 5) {
        usage("--speed-runs must be at least 5 (the figure is a median)");
    }
    return options;
}

// The default run of `make run`.
const bench::RunInputs kDefaultInputs{"sine:1Hz:0.2V:3.1V", "triangle:0.5Hz:0V:3.3V"};
// Under a debugger: wall time per continue, and single steps in all.
constexpr uint32_t kDebuggerRuns = 5;
constexpr double kDebuggerWallSeconds = 1.0;
// With 2000 steps the 99 % figure leaves about 20 slower ones above it, so it does not hang on a
// single outlier.
constexpr uint32_t kDebuggerSteps = 2000;
// The product, both comparison images and the interrupt-driven example share this window, which
// keeps their line figures comparable.
constexpr double kLineSeconds = 3.0;

// The two converter readings held fixed during one pass measurement. measurePass takes them as raw
// numbers, whereas the longer runs use the waveform descriptions in kDefaultInputs.
struct InputSet {
    uint32_t ain0;
    uint32_t ain1;
};
// Shortest lines, a typical pair and the longest lines (the deepest digits).
const InputSet kInputSets[] = {{0, 0}, {291, 2748}, {4095, 4095}};
// The tables pair these arrays purely by index. The assertion catches a pair added without its
// baseline, but not a change of order, which would set figures beside the wrong baseline without
// any error.
static_assert(std::size(kInputSets) == std::size(bench::kBaselineInstructionsPerPass) &&
                  std::size(kInputSets) == std::size(bench::kBaselineRomCallsPerPass),
              "a baseline figure for every input pair");

// Everything measured on one image. The entries of passes follow the order of kInputSets, so index
// i means the same inputs in each product and in the baseline arrays. measureProduct fills the
// first fields by position, so a new member or a changed order must be carried over there.
struct ProductImage {
    std::string name;
    std::string file;
    std::string description;
    bench::Footprint footprint;
    std::vector<bench::PassCost> passes;
    bench::LineFigures line;
    uint32_t stackHighWaterBytes = 0;
};

// Reads one image and takes its size, then its cost per pass for each input pair, then its
// behaviour on the serial line. The image is read once and serves all of these. A file that cannot
// be measured is expected to surface as an exception, which main turns into exit status 1.
ProductImage measureProduct(const std::string &dir, const std::string &name,
                            const std::string &file, const std::string &description) {
    ProductImage product{name, file, description, {}, {}, {}, 0};
    std::cerr << "bench_run: measuring " << file << "\n";
    const boardsim::ElfImage image = boardsim::readElf(dir + "/" + file);
    product.footprint = bench::measureFootprint(image);
    for (const InputSet &inputs : kInputSets) {
        product.passes.push_back(bench::measurePass(image, inputs.ain0, inputs.ain1));
        // The deepest stack seen is kept over all the runs, since different inputs can reach
        // different depths. If the passes reached 96, 120 and 112 bytes and the line run 104, the
        // result would be 120.
        product.stackHighWaterBytes =
            std::max(product.stackHighWaterBytes, product.passes.back().stackHighWaterBytes);
    }
    product.line = bench::measureLine(image, kDefaultInputs, kLineSeconds);
    // The line run uses changing inputs over a longer window, so it may go deeper than the fixed
    // pairs did and has to take part in the maximum.
    product.stackHighWaterBytes =
        std::max(product.stackHighWaterBytes, product.line.stackHighWaterBytes);
    return product;
}

// Formats ours over theirs with three decimals, so 1000 against 4000 reads 0.250. A zero
// denominator gives "-", which keeps an infinity or a NaN out of the tables.
std::string ratio(double ours, double theirs) {
    return theirs == 0 ? "-" : fixed(ours / theirs, 3);
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

// A target as shown to the reader, with its outcome. The text is not parsed: the comparison in
// judge is written separately, so a changed limit has to be edited in both places.
struct Goal {
    std::string text;
    bool met;
};

// The date is in UTC, so runs near midnight may carry a different day from the local one. The text
// takes ten characters and its terminator, which fits the buffer.
std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

// Everything bench_run measures.
struct Figures {
    // Positions carry meaning here: judge, printProductTable and toJson take index 0 as the
    // product, and the first two take 1 and 2 as the comparisons.
    std::vector<ProductImage> products;  // ours, (a), (b)
    bench::FormatFigures formats;
    bench::SpeedFigures speed;
    bench::DebuggerFigures debug;
    bench::StoreLoopFigures storeLoop;
    bench::HostCost hostCost;
    bench::HistoryFigures history;
    bench::LineFigures irqLine;  // the interrupt-driven example, same inputs and window
};

// Runs the measurements one after another and gathers them without judging or printing tables.
// Progress goes to stderr, so stdout can be redirected and still hold just the report. An
// exception from a step ends the whole run, and the figures gathered so far are dropped.
Figures measureAll(const Options &options) {
    Figures figures;
    // The elements of a braced list are evaluated from left to right, so the images are measured,
    // and their progress lines appear, in the order written.
    figures.products = {
        measureProduct(options.targetDir, "adcstream", "adcstream.elf",
                       "the product: UARTprintf"),
        measureProduct(options.targetDir, "iprintf", "bench_iprintf.elf",
                       "comparison (a): newlib-nano iprintf to stdout, _write -> UARTwrite"),
        measureProduct(options.targetDir, "siprintf", "bench_siprintf.elf",
                       "comparison (b): newlib-nano siprintf to a buffer, then UARTwrite"),
    };

    std::cerr << "bench_run: measuring adcstream-irq.elf (interrupt-driven example)\n";
    // Only the line figures are taken for this example. It has no place in products, so no goal is
    // judged on it and it gets no size or pass rows.
    figures.irqLine = bench::measureLine(boardsim::readElf(options.targetDir + "/adcstream-irq.elf"),
                                         kDefaultInputs, kLineSeconds);

    std::cerr << "bench_run: measuring bench_format.elf\n";
    const boardsim::ElfImage formatImage =
        boardsim::readElf(options.targetDir + "/bench_format.elf");
    figures.formats = bench::measureFormats(formatImage);

    std::cerr << "bench_run: simulator speed, " << options.speedRuns << " runs of "
              << options.speedSeconds << " s\n";
    // One parsed copy serves the speed, debugger and history measurements, so all three run the
    // same image.
    const boardsim::ElfImage product = boardsim::readElf(options.targetDir + "/adcstream.elf");
    figures.speed =
        bench::measureSpeed(product, kDefaultInputs, options.speedSeconds, options.speedRuns);
    std::cerr << "bench_run: under a debugger, " << kDebuggerRuns << " runs of "
              << kDebuggerWallSeconds << " wall s and " << kDebuggerSteps << " single steps\n";
    figures.debug = bench::measureDebugger(
        product, kDefaultInputs, kDebuggerWallSeconds, kDebuggerRuns, kDebuggerSteps);

    std::cerr << "bench_run: the reverse-execution history\n";
    figures.history = bench::measureHistory(product, kDefaultInputs);
    std::cerr << "bench_run: the store-density loop on the board and on QEMU (mps2-an386)\n";
    figures.storeLoop = bench::measureStoreLoop(options.targetDir + "/store_loop_board.elf",
                                                options.targetDir + "/store_loop_mps2.elf");
    if (!options.boardsim.empty()) {
        std::cerr << "bench_run: host instructions of boardsim under callgrind\n";
        // This step is given the path of the image instead of the parsed copy, since it runs the
        // boardsim program, which loads the file itself.
        figures.hostCost = bench::measureHostCost(options.boardsim, options.targetDir + "/adcstream.elf",
                                                  kDefaultInputs, options.speedSeconds);
    } else {
        // The note takes the place of the host-instruction table in the report and of its figures
        // in the JSON when nothing was measured.
        figures.hostCost.note = "no --boardsim given";
    }
    return figures;
}

// The goals, judged on the product image; each pass row on its own inputs.
struct Goals {
    // One result per input pair, for the verdicts on the separate rows. The goal named passes
    // holds their conjunction, which the JSON reports.
    std::vector<bool> passMet;
    // judge fills these members by position, and they all have the same type. Swapping two of them
    // here or there would still compile and would attach verdicts to the wrong goals.
    Goal flash, passes, stack, line, busy, speed, debugSpeed, step, hostRun, hostStartup;
    Goal record, reverseStep, reverseContinue;
    Goal hostBlock, hostRomCall, hostUartCharPut;
};

// Turns the figures into verdicts, without changing or printing them, so the tables and the JSON
// draw on the same decisions. It needs the three products in their fixed order.
Goals judge(const Figures &figures) {
    const ProductImage &ours = figures.products[0];
    const ProductImage &a = figures.products[1];
    // No goal depends on (b); it takes part only in the ratios of the tables and the JSON.
    const ProductImage &b = figures.products[2];
    const bench::SpeedFigures &speed = figures.speed;
    const bench::DebuggerFigures &debug = figures.debug;
    const bench::HostCost &host = figures.hostCost;
    std::vector<bool> passMet;
    for (size_t i = 0; i < ours.passes.size(); i++) {
        // Multiplying instead of dividing keeps the limit exact. With 3000 instructions for (a),
        // 1000 of ours meets it, and 1001 misses it because 3003 is more than 3000.
        passMet.push_back(3 * ours.passes[i].instructions <= a.passes[i].instructions);
    }
    const bool passGoal =
        std::all_of(passMet.begin(), passMet.end(), [](bool met) { return met; });
    // Both limits must hold. Below 6144 bytes for (a) the quarter is the tighter one: an (a) of
    // 4000 bytes allows 1000, although 1536 would pass the fixed limit.
    const Goal flashGoal{"<= 1,536 B and <= 1/4 of (a)",
                         ours.footprint.flashBytes() <= 1536 &&
                             4 * ours.footprint.flashBytes() <= a.footprint.flashBytes()};
    const Goal passesGoal{"<= 1/3 of (a)", passGoal};
    const Goal stackGoal{"<= 144 B", ours.stackHighWaterBytes <= 144};
    // Utilisation and busy time are fractions from 0 to 1, while the goal texts speak in percent,
    // hence 0.999 and 0.01 in the comparisons.
    const Goal lineGoal{">= 99.9 %", ours.line.utilisation >= 0.999};
    const Goal busyGoal{"<= 1 %", ours.line.busyFraction <= 0.01};
    const Goal speedGoal{"median >= 100x", speed.medianRealTimeFactor >= 100.0};
    // Judged on the slowest run, so a single run below real time misses the goal even when the
    // median is well above it.
    const Goal debugSpeedGoal{"slowest >= 1x", debug.minRealTimeFactor >= 1.0};
    // The figure is in microseconds, so 1000 stands for the 1 ms in the text. The slowest
    // hundredth of the steps may take longer without missing the goal.
    const Goal stepGoal{"99 % <= 1 ms", debug.p99StepMicros <= 1000.0};
    // The measured flag is tested first, so an absent measurement counts as missed instead of
    // passing on a count of zero.
    const Goal hostRunGoal{"<= 60 M", host.measured && host.perSimulatedSecond() <= 60e6};
    const Goal hostStartupGoal{"<= 16 M", host.measured && host.startup <= 16'000'000};
    // The board's own cost: per block at most e0c8031's by the same measure,
    // per ROM call and per UARTCharPut half of the figures before the speed work.
    const auto perCallGoal = [&host](const char *text, const bench::PerCallCost &cost, double most) {
        // Two conditions come before the limit: the host run as a whole and this function's own
        // cost must both have been measured. The short-circuit also means perCall is not evaluated
        // for a cost without a measurement.
        return Goal{text, host.measured && cost.measured() && cost.perCall() <= most};
    };
    const Goal hostBlockGoal = perCallGoal("<= 110.5", host.perCall.block, 110.5);
    const Goal hostRomCallGoal = perCallGoal("<= 625", host.perCall.romCall, 625);
    const Goal hostUartCharPutGoal = perCallGoal("<= 551", host.perCall.uartCharPut, 551);
    const bench::HistoryFigures &history = figures.history;
    const Goal recordGoal{"<= 25 %", history.recordingCost <= 0.25};
    // This takes the slowest of the steps, not their median, so one step over 20 ms is enough to
    // miss it.
    const Goal reverseStepGoal{"<= 20 ms", history.maxStepMillis <= 20};
    const Goal reverseContinueGoal{"<= 2 s", history.continueWallSeconds <= 2};
    (void)b;
    // The order must match the members of Goals exactly, including the three host costs per call,
    // which come last although they are judged before the history.
    return {passMet,         flashGoal,   passesGoal,      stackGoal,   lineGoal,
            busyGoal,        speedGoal,   debugSpeedGoal,  stepGoal,    hostRunGoal,
            hostStartupGoal, recordGoal,  reverseStepGoal, reverseContinueGoal,
            hostBlockGoal,   hostRomCallGoal, hostUartCharPutGoal};
}

// Prints the main comparison, one figure per row. Each row supplies ten cells to match the header,
// with empty strings where a baseline, ratio or goal does not apply. The verdicts come from goals
// and are not worked out again here.
void printProductTable(const Figures &figures, const Goals &goals) {
    const ProductImage &ours = figures.products[0];
    const ProductImage &a = figures.products[1];
    const ProductImage &b = figures.products[2];
    const std::vector<bool> &passMet = goals.passMet;
    const Goal &flashGoal = goals.flash, &passesGoal = goals.passes, &stackGoal = goals.stack,
               &lineGoal = goals.line, &busyGoal = goals.busy;
    // The comparison table.
    // The product's figures before the footprint work stand beside its
    // figures now; the ratios and goals are judged on today's.
    TextTable table({"figure", "unit", bench::kBaselineLabel, "adcstream", "(a) iprintf",
                     "(b) siprintf", "ours/(a)", "ours/(b)", "goal", ""});
    // Applies one accessor to the baseline and to the three images, so the four cells of a row
    // cannot come from different fields. The values become doubles for the ratios. A null goal
    // leaves the last two cells empty.
    auto sizeRow = [&](const std::string &label, auto field, const Goal *goal) {
        const double x = field(ours.footprint), ya = field(a.footprint), yb = field(b.footprint);
        table.addRow({label, "B", grouped(field(bench::kBaselineFootprint)), grouped(x),
                      grouped(ya), grouped(yb), ratio(x, ya),
                      ratio(x, yb), goal ? goal->text : "", goal ? verdict(goal->met) : ""});
    };
    // The three indented labels that follow break this row down. Initialised data shows up here
    // and again in static RAM, because its start values occupy flash and its live copy occupies
    // RAM.
    sizeRow("flash, total", [](const bench::Footprint &f) { return f.flashBytes(); }, &flashGoal);
    sizeRow("  vector table", [](const bench::Footprint &f) { return f.vectorBytes; }, nullptr);
    sizeRow("  code + constants", [](const bench::Footprint &f) { return f.codeBytes; }, nullptr);
    sizeRow("  initialised data", [](const bench::Footprint &f) { return f.dataBytes; }, nullptr);
    sizeRow("static RAM (.data + .bss)",
            [](const bench::Footprint &f) { return f.staticRamBytes(); }, nullptr);
    sizeRow("stack reserved", [](const bench::Footprint &f) { return f.stackBytes; }, nullptr);
    sizeRow("heap reserved", [](const bench::Footprint &f) { return f.heapBytes; }, nullptr);
    // Heap use comes from the line run, not from the passes. The baseline cell is a literal 0, not
    // one of the baseline constants, and no ratio is drawn.
    table.addRow({"heap used", "B", "0", grouped(ours.line.heapUsedBytes),
                  grouped(a.line.heapUsedBytes), grouped(b.line.heapUsedBytes), "", "", "",
                  ""});
    table.addRow({"stack high-water", "B", grouped(bench::kBaselineStackHighWaterBytes),
                  grouped(ours.stackHighWaterBytes),
                  grouped(a.stackHighWaterBytes), grouped(b.stackHighWaterBytes),
                  ratio(ours.stackHighWaterBytes, a.stackHighWaterBytes),
                  ratio(ours.stackHighWaterBytes, b.stackHighWaterBytes), stackGoal.text,
                  verdict(stackGoal.met)});
    // Index i selects the same input pair in all three images and in the baseline. The goal's text
    // is shared, but the verdict belongs to the row: with one pair over the limit, that row alone
    // reads MISSED, while the combined goal in the JSON is missed as a whole.
    for (size_t i = 0; i < ours.passes.size(); i++) {
        const auto &x = ours.passes[i], &ya = a.passes[i], &yb = b.passes[i];
        table.addRow({"instructions/pass " + x.inputs, "instr",
                      grouped(bench::kBaselineInstructionsPerPass[i]), grouped(x.instructions),
                      grouped(ya.instructions), grouped(yb.instructions),
                      ratio(x.instructions, ya.instructions),
                      ratio(x.instructions, yb.instructions), passesGoal.text,
                      verdict(passMet[i])});
    }
    // A second loop over the same pairs keeps the call counts together below the instruction
    // counts, where a single loop would interleave the two.
    for (size_t i = 0; i < ours.passes.size(); i++) {
        const auto &x = ours.passes[i], &ya = a.passes[i], &yb = b.passes[i];
        table.addRow({"ROM calls/pass " + x.inputs, "calls",
                      grouped(bench::kBaselineRomCallsPerPass[i]), grouped(x.romCalls),
                      grouped(ya.romCalls), grouped(yb.romCalls), "", "", "", ""});
    }
    // Less is better here, so a ratio below 1 favours the product. The fractions are formatted as
    // percentages with three decimals.
    table.addRow({"CPU busy at 115200 baud", "%", percent(bench::kBaselineBusyFraction, 3),
                  percent(ours.line.busyFraction, 3),
                  percent(a.line.busyFraction, 3), percent(b.line.busyFraction, 3),
                  ratio(ours.line.busyFraction, a.line.busyFraction),
                  ratio(ours.line.busyFraction, b.line.busyFraction), busyGoal.text,
                  verdict(busyGoal.met)});
    // The value stands in the product's column although it belongs to a separate image, which is
    // why the label names it and the rest of the row stays empty.
    table.addRow({"CPU busy, interrupt-driven example", "%", "", percent(figures.irqLine.busyFraction, 3),
                  "", "", "", "", "", ""});
    // More is better in this row, in contrast to the one for busy time: a ratio above 1 means the
    // product keeps the line fuller.
    table.addRow({"line utilisation", "%", percent(bench::kBaselineUtilisation, 3),
                  percent(ours.line.utilisation, 3),
                  percent(a.line.utilisation, 3), percent(b.line.utilisation, 3),
                  ratio(ours.line.utilisation, a.line.utilisation),
                  ratio(ours.line.utilisation, b.line.utilisation), lineGoal.text,
                  verdict(lineGoal.met)});
    table.addRow({"UART0 characters", "char/s", "", fixed(ours.line.charsPerSecond, 1),
                  fixed(a.line.charsPerSecond, 1), fixed(b.line.charsPerSecond, 1), "", "",
                  "", ""});
    table.addRow({"  allowed by the divisors", "char/s", "",
                  fixed(ours.line.charsPerSecondAllowed, 1),
                  fixed(a.line.charsPerSecondAllowed, 1),
                  fixed(b.line.charsPerSecondAllowed, 1), "", "", "", ""});
    std::cout << "adcstream benchmarks, " << today() << "\n\n";
    table.print(std::cout);
}

// Prints one row per format with the instructions each formatter needed. The ratio uses the last
// of the three, since vsiprintf alone leaves its text in a buffer while UARTvprintf also sends it
// to the console.
void printFormatTable(const bench::FormatFigures &formats) {
    TextTable formatTable({"format (console / newlib)", "argument", "output", "UARTvprintf",
                           "vsiprintf", "vsiprintf+UARTwrite", "ours/(vsiprintf+UARTwrite)"});
    for (const bench::FormatCost &cost : formats.cases) {
        // Shows a newline as a backslash and an n, so a format that ends a line does not break the
        // table row. The quotes make leading and trailing spaces visible.
        auto visible = [](const std::string &text) {
            std::string out;
            for (const char c : text) {
                out += c == '\n' ? std::string("\\n") : std::string(1, c);
            }
            return "\"" + out + "\"";
        };
        std::string shown = visible(cost.consoleFormat);
        // The two libraries need different spellings for the same output in some cases: "%10s|"
        // for the console is "%-10s|" for newlib. Both are shown then, and otherwise one is
        // enough.
        if (cost.libcFormat != cost.consoleFormat) {
            shown += " / " + visible(cost.libcFormat);
        }
        formatTable.addRow({shown, cost.argument, visible(cost.output),
                            fixed(cost.console, 0), fixed(cost.libcBuffer, 0),
                            fixed(cost.libcConsole, 0),
                            ratio(cost.console, cost.libcConsole)});
    }
    // The heading states a single number of calls, taken from the first case, so it describes the
    // table properly only while all cases are repeated equally often. An empty list is checked for
    // first, because front() on it would be undefined. If the outputs differ, the details follow
    // in the same line.
    std::cout << "\nformatter micro-benchmark: guest instructions per call, marker overhead ("
              << fixed(formats.markerOverhead, 0) << ") taken off, median of "
              << (formats.cases.empty() ? 0 : formats.cases.front().calls)
              << " calls; outputs "
              << (formats.outputsMatch ? "identical" : "DIFFER: " + formats.mismatch)
              << "\n\n";
    formatTable.print(std::cout);
}

// Prints three tables on wall time: free running, running under a debugger, and reverse execution.
// These figures vary with the machine and its load, unlike the instruction counts of the other
// tables.
void printSpeedTables(const Figures &figures, const Goals &goals) {
    const bench::SpeedFigures &speed = figures.speed;
    const bench::DebuggerFigures &debug = figures.debug;
    const Goal &speedGoal = goals.speed, &debugSpeedGoal = goals.debugSpeed, &stepGoal = goals.step;
    TextTable speedTable({"simulator, fast mode, default run", "unit", "median", "min",
                          "max", "goal", ""});
    speedTable.addRow({"simulated / wall time", "x", fixed(speed.medianRealTimeFactor, 1),
                       fixed(speed.minRealTimeFactor, 1), fixed(speed.maxRealTimeFactor, 1),
                       speedGoal.text, verdict(speedGoal.met)});
    // Only the median is available for this figure and the next, so their other cells stay empty.
    speedTable.addRow({"guest instructions / wall second", "instr/s",
                       grouped(speed.medianInstructionsPerWallSecond), "", "", "", ""});
    speedTable.addRow({"wall time per run", "s", fixed(speed.medianWallSeconds, 4), "", "",
                       "", ""});

    TextTable debugTable({"simulator under gdb's protocol (TCP)", "unit", "median", "min",
                          "99 %", "max", "goal", ""});
    // The two rows measure different things and fill different columns: the speed has a minimum
    // but no percentile, and the step has a percentile and a maximum but no minimum.
    debugTable.addRow({"simulated / wall time, breakpoint set", "x",
                       fixed(debug.medianRealTimeFactor, 1), fixed(debug.minRealTimeFactor, 1),
                       "", "", debugSpeedGoal.text, verdict(debugSpeedGoal.met)});
    debugTable.addRow({"single step, packet to stop reply", "us", fixed(debug.medianStepMicros, 0),
                       "", fixed(debug.p99StepMicros, 0), fixed(debug.maxStepMicros, 0),
                       stepGoal.text, verdict(stepGoal.met)});
    std::cout << "\n";
    speedTable.print(std::cout);
    std::cout << "\n(" << speed.runs << " runs of " << fixed(speed.simulatedSeconds, 1)
              << " simulated s, --ain0 " << kDefaultInputs.ain0 << " --ain1 "
              << kDefaultInputs.ain1 << ")\n\n";
    debugTable.print(std::cout);
    std::cout << "\n(" << debug.runs << " runs of " << fixed(debug.wallSecondsPerRun, 1)
              << " wall s from reset with a breakpoint on FaultISR, then " << debug.steps
              << " steps in all; no-ack mode)\n\n";

    const bench::HistoryFigures &history = figures.history;
    TextTable historyTable({"reverse execution (the board's history)", "unit", "median", "max",
                            "goal", ""});
    // The cost is a fraction of the plain run's time, so 0.184 is shown as 18.4 here, while toJson
    // writes the fraction itself.
    historyTable.addRow({"recording's cost to forward speed", "%", fixed(100 * history.recordingCost, 1),
                         "", goals.record.text, verdict(goals.record.met)});
    // The verdict refers to the max column, not to the median beside it. The 10 s in the label is
    // fixed text and has to follow the history length set in measureHistory.
    historyTable.addRow({"reverse-stepi after 10 s of history", "ms", fixed(history.medianStepMillis, 2),
                         fixed(history.maxStepMillis, 2), goals.reverseStep.text,
                         verdict(goals.reverseStep.met)});
    // The distance in the label is the one actually covered, from where the run back began to
    // where it stopped, so it changes with the measurement.
    historyTable.addRow({"reverse-continue to a watchpoint hit " + fixed(history.continueSecondsBack, 2) +
                             " s back",
                         "s", fixed(history.continueWallSeconds, 3), "", goals.reverseContinue.text,
                         verdict(goals.reverseContinue.met)});
    historyTable.print(std::cout);
    // The size is divided by 1048576, the bytes in a MiB: 3145728 bytes read 3.0. The "median of
    // 3" is fixed text and must follow the number of runs in measureHistory.
    std::cout << "\n(forward: " << fixed(history.plainWallSeconds, 3) << " wall s plain, "
              << fixed(history.recordingWallSeconds, 3) << " recording, for "
              << fixed(history.historySeconds, 0) << " simulated s, median of 3; "
              << history.snapshots << " snapshots, " << fixed(history.bytes / 1048576.0, 1)
              << " MiB; " << history.steps << " steps back; TCP not included)\n";
}

// The board's own cost in host instructions, and the store-density loop on
// the board and on QEMU.
void printEngineTables(const Figures &figures, const Goals &goals) {
    const bench::HostCost &host = figures.hostCost;
    std::cout << "\n";
    // Without a host measurement the whole table is replaced by one line giving the reason. The
    // store loop below is printed in either case, since it does not depend on the boardsim option.
    if (host.measured) {
        TextTable hostTable(
            {"boardsim under callgrind (host instructions)", "unit", "count", "calls", "goal", ""});
        hostTable.addRow({"start-up and the first simulated ms", "instr", grouped(host.startup), "",
                          goals.hostStartup.text, verdict(goals.hostStartup.met)});
        hostTable.addRow({"a run of " + fixed(host.runSeconds, 0) + " simulated s, start-up included", "instr",
                          grouped(host.run), "", "", ""});
        // The goal for running cost belongs to this row, not to the total above it, because the
        // total grows with the length chosen by --speed-seconds.
        hostTable.addRow({"  per simulated second", "instr/s", grouped(host.perSimulatedSecond()), "",
                          goals.hostRun.text, verdict(goals.hostRun.met)});
        std::vector<std::string> notes;
        // Adds a row for one function's cost. A cost that could not be measured still gets its
        // row, with "-" for the count, and reads MISSED because judge requires a measurement. The
        // reason is kept for the lines below the table.
        const auto perCallRow = [&](const std::string &label, const bench::PerCallCost &cost, const Goal &goal) {
            // The indentation of the label is cut off for the note, so "  per ROM call" becomes
            // "per ROM call: " followed by the reason.
            if (!cost.measured()) notes.push_back(label.substr(label.find_first_not_of(' ')) + ": " + cost.note);
            hostTable.addRow({label, "instr", cost.measured() ? fixed(cost.perCall(), 1) : "-",
                              cost.measured() ? grouped(cost.calls) : "", goal.text, verdict(goal.met)});
        };
        perCallRow("  per translated block, the board's own", host.perCall.block, goals.hostBlock);
        perCallRow("  per ROM call", host.perCall.romCall, goals.hostRomCall);
        perCallRow("  per UARTCharPut", host.perCall.uartCharPut, goals.hostUartCharPut);
        hostTable.print(std::cout);
        // The notes were collected while the rows were built and come out after the table, where
        // their length cannot widen a column.
        for (const std::string &note : notes) std::cout << "  not measured: " << note << "\n";
        std::cout << "\n(valgrind --tool=callgrind boardsim --pace fast --duration 1ms / "
                  << fixed(host.runSeconds, 0) << "s --ain0 " << kDefaultInputs.ain0 << " --ain1 "
                  << kDefaultInputs.ain1 << " adcstream.elf: exact and repeatable, where the wall "
                                            "times above move with the machine's load. From the long run's "
                                            "profile, inclusive costs over calls: a block is "
                  << bench::kBlockHookFunction << " less " << bench::kRomStubFunction << ", a ROM call "
                  << bench::kRomStubFunction << ", UARTCharPut " << bench::kUartCharPutFunction << ")\n\n";
    } else {
        std::cout << "host instructions: not measured (" << host.note << ")\n\n";
    }
    const bench::StoreLoopFigures &loop = figures.storeLoop;
    TextTable loopTable({"store-density loop (1 store in 9 instructions)", "unit", "board", "QEMU",
                         "board/QEMU"});
    // Gives "-" for an engine that was not measured, so a missing rate is not mistaken for a rate
    // of zero.
    const auto rate = [](const bench::EngineRate &r) {
        return r.measured ? grouped(r.instructionsPerSecond) : "-";
    };
    // The quotient needs both rates; with one missing it would compare against a number that was
    // never measured.
    loopTable.addRow({"guest instructions / wall second", "instr/s", rate(loop.board), rate(loop.qemu),
                      loop.board.measured && loop.qemu.measured
                          ? fixed(loop.board.instructionsPerSecond / loop.qemu.instructionsPerSecond, 4)
                          : "-"});
    loopTable.print(std::cout);
    std::cout << "\n(the same loop built for the board's memory and for qemu-system-arm -M mps2-an386 "
                 "without -icount; each rate from two loop lengths, best wall time of 3 runs each, "
                 "so start-up drops out";
    if (!loop.qemu.measured) std::cout << "; QEMU: " << loop.qemu.note;
    std::cout << ". The gap: every guest store to RAM takes the slow path of the board's engine, "
                 "Unicorn 2.0.1, and each block calls the board's block hook; QEMU 7.2 stores "
                 "straight to host memory on a page that holds no code)\n";
}

// The sections come in a fixed order, from the product itself to the engine beneath the simulator.
// They share one set of figures and goals, so they cannot disagree about a verdict.
void printReport(const Figures &figures, const Goals &goals) {
    printProductTable(figures, goals);
    printFormatTable(figures.formats);
    printSpeedTables(figures, goals);
    printEngineTables(figures, goals);
}

// Builds the tree for the JSON file from the same figures and verdicts as the tables, but with
// numbers unformatted and fractions left as fractions. Finished children are attached to their
// parents step by step, with each object filled before it is set or pushed. The keys are what
// readers of the file depend on, so renaming one breaks them.
Json toJson(const Figures &figures, const Goals &goals) {
    const ProductImage &ours = figures.products[0];
    const std::vector<ProductImage> &products = figures.products;
    const bench::FormatFigures &formats = figures.formats;
    const bench::SpeedFigures &speed = figures.speed;
    const bench::DebuggerFigures &debug = figures.debug;
    const Goal &flashGoal = goals.flash, &passesGoal = goals.passes, &stackGoal = goals.stack,
               &lineGoal = goals.line, &busyGoal = goals.busy, &speedGoal = goals.speed,
               &debugSpeedGoal = goals.debugSpeed, &stepGoal = goals.step;
    Json root = Json::object();
    root.set("date", today());
    Json baseline = Json::object();
    Json baselinePasses = Json::object();
    for (size_t i = 0; i < ours.passes.size(); i++) {
        // The text describing the inputs serves as the key here and again in the ratios per image,
        // so a reader can match the two without knowing the order of the pairs.
        baselinePasses.set(ours.passes[i].inputs, bench::kBaselineInstructionsPerPass[i]);
    }
    baseline.set("flash_bytes", bench::kBaselineFootprint.flashBytes())
        .set("code_constants_bytes", bench::kBaselineFootprint.codeBytes)
        .set("stack_high_water_bytes", bench::kBaselineStackHighWaterBytes)
        .set("instructions_per_pass", baselinePasses);
    root.set("adcstream_before", baseline);
    Json images = Json::array();
    // The loop variable has to stay a reference: the test further down compares its address with
    // that of the first element, and a copy would never match.
    for (const ProductImage &p : products) {
        Json image = Json::object();
        image.set("name", p.name).set("file", p.file).set("description", p.description);
        Json flash = Json::object();
        flash.set("total_bytes", p.footprint.flashBytes())
            .set("vector_table_bytes", p.footprint.vectorBytes)
            .set("code_constants_bytes", p.footprint.codeBytes)
            .set("initialised_data_bytes", p.footprint.dataBytes);
        image.set("flash", flash);
        Json ram = Json::object();
        ram.set("static_bytes", p.footprint.staticRamBytes())
            .set("data_bytes", p.footprint.dataBytes)
            .set("bss_bytes", p.footprint.bssBytes)
            .set("stack_reserved_bytes", p.footprint.stackBytes)
            .set("heap_reserved_bytes", p.footprint.heapBytes)
            .set("heap_used_bytes", p.line.heapUsedBytes)
            .set("stack_high_water_bytes", p.stackHighWaterBytes);
        image.set("ram", ram);
        Json passes = Json::array();
        for (const bench::PassCost &pass : p.passes) {
            Json entry = Json::object();
            entry.set("inputs", pass.inputs)
                .set("instructions", pass.instructions)
                .set("instructions_min", pass.minInstructions)
                .set("instructions_max", pass.maxInstructions)
                .set("rom_calls", pass.romCalls)
                .set("passes_measured", pass.passes);
            passes.push(entry);
        }
        image.set("per_pass", passes);
        Json line = Json::object();
        line.set("window_seconds", p.line.seconds)
            .set("chars", p.line.chars)
            .set("chars_per_second", p.line.charsPerSecond)
            .set("chars_per_second_allowed", p.line.charsPerSecondAllowed)
            .set("line_utilisation", p.line.utilisation)
            .set("cpu_busy_fraction", p.line.busyFraction);
        image.set("line_115200", line);
        // The product is skipped here, since its ratios to itself would all be 1.
        if (&p != &ours) {
            Json ratios = Json::object();
            // The cast forces a floating-point division. Between integers, 1400 over 5600 would
            // come out as 0 instead of 0.25.
            ratios.set("flash", static_cast<double>(ours.footprint.flashBytes()) /
                                    p.footprint.flashBytes());
            // An image can have no static RAM at all, so a zero denominator is replaced by a
            // default Json value instead of being divided by.
            ratios.set("static_ram",
                       p.footprint.staticRamBytes() == 0
                           ? Json()
                           : Json(static_cast<double>(ours.footprint.staticRamBytes()) /
                                  p.footprint.staticRamBytes()));
            ratios.set("stack_high_water",
                       static_cast<double>(ours.stackHighWaterBytes) /
                           p.stackHighWaterBytes);
            Json perPass = Json::object();
            // Both images were measured with the same input pairs in the same order, so index i
            // compares like with like.
            for (size_t i = 0; i < p.passes.size(); i++) {
                perPass.set(p.passes[i].inputs,
                            static_cast<double>(ours.passes[i].instructions) /
                                p.passes[i].instructions);
            }
            ratios.set("instructions_per_pass", perPass);
            ratios.set("cpu_busy_fraction", ours.line.busyFraction / p.line.busyFraction);
            image.set("adcstream_over_this", ratios);
        }
        images.push(image);
    }
    root.set("images", images);
    // The example has its own object beside the images, because it has no footprint or pass
    // figures to fill an entry there.
    Json irq = Json::object();
    irq.set("window_seconds", figures.irqLine.seconds)
        .set("chars", figures.irqLine.chars)
        .set("line_utilisation", figures.irqLine.utilisation)
        .set("cpu_busy_fraction", figures.irqLine.busyFraction);
    root.set("interrupt_driven_example", irq);

    Json formatJson = Json::object();
    formatJson.set("unit", "guest instructions per call")
        .set("marker_overhead", formats.markerOverhead)
        .set("outputs_match", formats.outputsMatch);
    Json rows = Json::array();
    for (const bench::FormatCost &cost : formats.cases) {
        Json row = Json::object();
        // The formats and the output go in unaltered, without the quotes and visible newlines that
        // printFormatTable adds for display.
        row.set("console_format", cost.consoleFormat)
            .set("newlib_format", cost.libcFormat)
            .set("argument", cost.argument)
            .set("output", cost.output)
            .set("calls", cost.calls)
            .set("UARTvprintf", cost.console)
            .set("vsiprintf", cost.libcBuffer)
            .set("vsiprintf_UARTwrite", cost.libcConsole);
        rows.push(row);
    }
    formatJson.set("cases", rows);
    root.set("formatter", formatJson);

    Json speedJson = Json::object();
    // The inputs are written as the options that reproduce the run on boardsim's command line.
    speedJson.set("inputs", "--ain0 " + kDefaultInputs.ain0 + " --ain1 " + kDefaultInputs.ain1)
        .set("simulated_seconds_per_run", speed.simulatedSeconds)
        .set("runs", speed.runs)
        .set("median_wall_seconds", speed.medianWallSeconds)
        .set("median_simulated_per_wall", speed.medianRealTimeFactor)
        .set("min_simulated_per_wall", speed.minRealTimeFactor)
        .set("max_simulated_per_wall", speed.maxRealTimeFactor)
        .set("median_instructions_per_wall_second", speed.medianInstructionsPerWallSecond);
    root.set("simulator", speedJson);
    Json debugJson = Json::object();
    debugJson.set("runs", debug.runs)
        .set("wall_seconds_per_run", debug.wallSecondsPerRun)
        .set("median_simulated_per_wall", debug.medianRealTimeFactor)
        .set("min_simulated_per_wall", debug.minRealTimeFactor)
        .set("steps", debug.steps)
        .set("median_step_microseconds", debug.medianStepMicros)
        .set("p99_step_microseconds", debug.p99StepMicros)
        .set("max_step_microseconds", debug.maxStepMicros);
    root.set("debugger", debugJson);
    const bench::HistoryFigures &history = figures.history;
    Json historyJson = Json::object();
    // The two sizes are cast to uint64_t, so the type handed to Json does not depend on what
    // size_t is on the host.
    historyJson.set("recording_cost", history.recordingCost)
        .set("reverse_stepi_median_ms", history.medianStepMillis)
        .set("reverse_stepi_max_ms", history.maxStepMillis)
        .set("reverse_continue_s", history.continueWallSeconds)
        .set("reverse_continue_seconds_back", history.continueSecondsBack)
        .set("snapshots", static_cast<uint64_t>(history.snapshots))
        .set("bytes", static_cast<uint64_t>(history.bytes));
    root.set("history", historyJson);

    Json goalsJson = Json::object();
    // Gives all goals the same shape, a text and a boolean, so a reader can go through them
    // without knowing the names.
    auto goal = [](const Goal &g) {
        Json json = Json::object();
        json.set("goal", g.text).set("met", g.met);
        return json;
    };
    // The entry for instructions per pass is the combined verdict over the input pairs. A host
    // goal is also false when nothing was measured; the measured flag under host_instructions
    // tells that apart from a real miss.
    goalsJson.set("flash", goal(flashGoal))
        .set("instructions_per_pass", goal(passesGoal))
        .set("stack_high_water", goal(stackGoal))
        .set("line_utilisation", goal(lineGoal))
        .set("cpu_busy", goal(busyGoal))
        .set("history_recording", goal(goals.record))
        .set("reverse_stepi", goal(goals.reverseStep))
        .set("reverse_continue", goal(goals.reverseContinue))
        .set("simulator_speed", goal(speedGoal))
        .set("debugger_speed", goal(debugSpeedGoal))
        .set("debugger_step", goal(stepGoal))
        .set("host_instructions_per_simulated_second", goal(goals.hostRun))
        .set("host_instructions_startup", goal(goals.hostStartup))
        .set("host_instructions_per_block", goal(goals.hostBlock))
        .set("host_instructions_per_rom_call", goal(goals.hostRomCall))
        .set("host_instructions_per_uart_char_put", goal(goals.hostUartCharPut));
    root.set("goals", goalsJson);
    Json hostJson = Json::object();
    hostJson.set("measured", figures.hostCost.measured);
    // The flag is written in both cases, and the figures only when they exist. Otherwise a note
    // explains the gap, so a reader should test the flag before looking for numbers.
    if (figures.hostCost.measured) {
        hostJson.set("startup_instructions", figures.hostCost.startup)
            .set("run_seconds", figures.hostCost.runSeconds)
            .set("run_instructions", figures.hostCost.run)
            .set("per_simulated_second", figures.hostCost.perSimulatedSecond());
        // Follows the same pattern for a single function, because one cost can be missing from a
        // profile that yielded the others.
        const auto perCall = [](const char *function, const bench::PerCallCost &cost) {
            Json json = Json::object();
            json.set("function", function).set("measured", cost.measured());
            if (cost.measured()) {
                json.set("instructions", cost.instructions).set("calls", cost.calls).set("per_call", cost.perCall());
            } else {
                json.set("note", cost.note);
            }
            return json;
        };
        const bench::BoardCallCosts &costs = figures.hostCost.perCall;
        // The name for a block spells out a subtraction: the cost of ROM calls is taken out of the
        // block hook's cost, so the two entries do not count the same work twice.
        hostJson
            .set("per_block", perCall("boardsim::Cpu::onBlock less boardsim::Board::onRomStub", costs.block))
            .set("per_rom_call", perCall(bench::kRomStubFunction, costs.romCall))
            .set("per_uart_char_put", perCall(bench::kUartCharPutFunction, costs.uartCharPut));
    } else {
        hostJson.set("note", figures.hostCost.note);
    }
    root.set("host_instructions", hostJson);
    Json loopJson = Json::object();
    // Describes one engine. The two iteration counts and wall times are written along with the
    // rate, so the rate can be checked from the differences between the short and the long loop.
    const auto engine = [](const bench::EngineRate &r) {
        Json json = Json::object();
        json.set("measured", r.measured);
        if (r.measured) {
            json.set("instructions_per_second", r.instructionsPerSecond)
                .set("iterations", Json::array().push(r.iterations[0]).push(r.iterations[1]))
                .set("wall_seconds", Json::array().push(r.wallSeconds[0]).push(r.wallSeconds[1]));
        } else {
            json.set("note", r.note);
        }
        return json;
    };
    loopJson.set("instructions_per_iteration", bench::StoreLoopFigures::kInstructionsPerIteration)
        .set("board", engine(figures.storeLoop.board))
        .set("qemu_mps2_an386", engine(figures.storeLoop.qemu));
    // The key is left out entirely if either engine is missing, so a reader must allow for its
    // absence.
    if (figures.storeLoop.board.measured && figures.storeLoop.qemu.measured) {
        loopJson.set("board_over_qemu", figures.storeLoop.board.instructionsPerSecond /
                                            figures.storeLoop.qemu.instructionsPerSecond);
    }
    root.set("store_loop", loopJson);
    return root;
}

}  // namespace

// Parses, measures, judges, prints and then writes the file if one was asked for. Parsing stands
// outside the try block, as it ends the process itself on bad usage with status 2, apart from the
// 1 for a failed measurement.
int main(int argc, char **argv) {
    const Options options = parseOptions(argc, argv);
    try {
        const Figures figures = measureAll(options);
        const Goals goals = judge(figures);
        // The report is printed before the file is opened, so a path that cannot be written does
        // not cost the user the results of a long run.
        printReport(figures, goals);
        if (!options.jsonPath.empty()) {
            std::ofstream out(options.jsonPath);
            toJson(figures, goals).write(out);
            out << "\n";
            // A stream that failed to open or to take the data keeps its error state, so this one
            // test after the writing covers both.
            if (!out) {
                std::cerr << "bench_run: cannot write " << options.jsonPath << "\n";
                return 1;
            }
            std::cout << "\nwritten: " << options.jsonPath << "\n";
        }
    } catch (const std::exception &error) {
        std::cerr << "bench_run: " << error.what() << "\n";
        return 1;
    }
    // Missed goals do not change the status; a script that wants to act on them has to read the
    // verdicts from the JSON.
    return 0;
}
