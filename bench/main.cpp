// bench_run: measures the product image against its two newlib-nano
// comparison images, the formatters on their own, and the simulator's speed,
// then prints the tables and writes the same figures as JSON.
//
//   bench_run --target-dir DIR [--json FILE] [--speed-runs N] [--speed-seconds S]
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

struct Options {
    std::string targetDir;
    std::string jsonPath;
    uint32_t speedRuns = 7;
    double speedSeconds = 10.0;
};

constexpr const char *kUsage =
    "usage: bench_run --target-dir DIR [--json FILE] [--speed-runs N] [--speed-seconds S]\n";
constexpr const char *kHelp =
    "Measures the product image against its newlib-nano comparison images, the formatters on\n"
    "their own and the simulator's speed; prints the tables (progress on stderr).\n"
    "  --target-dir DIR    target build with adcstream.elf and the benchmark images\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "  --speed-runs N      runs of the speed measurement, at least 5 (default 7)\n"
    "  --speed-seconds S   simulated seconds of each speed run (default 10)\n"
    "  -h, --help          this text\n"
    "Exit status: 0 measured (a missed goal is reported, not an error), 1 a measurement\n"
    "failed, 2 bad usage.\n";

[[noreturn]] void usage(const std::string &problem) {
    std::cerr << "bench_run: " << problem << "\n" << kUsage;
    std::exit(2);
}

Options parseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << kUsage << kHelp;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            usage(option + " needs a value");
        }
        const std::string value = argv[++i];
        try {
            if (option == "--target-dir") {
                options.targetDir = value;
            } else if (option == "--json") {
                options.jsonPath = value;
            } else if (option == "--speed-runs") {
                options.speedRuns = static_cast<uint32_t>(std::stoul(value));
            } else if (option == "--speed-seconds") {
                options.speedSeconds = std::stod(value);
            } else {
                usage("unknown option " + option);
            }
        } catch (const std::logic_error &) {
            usage("bad value for " + option + ": " + value);
        }
    }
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
constexpr uint32_t kDebuggerSteps = 2000;
constexpr double kLineSeconds = 3.0;

struct InputSet {
    uint32_t ain0;
    uint32_t ain1;
};
// Shortest lines, a typical pair and the longest lines (the deepest digits).
const InputSet kInputSets[] = {{0, 0}, {291, 2748}, {4095, 4095}};
static_assert(std::size(kInputSets) == std::size(bench::kBaselineInstructionsPerPass) &&
                  std::size(kInputSets) == std::size(bench::kBaselineRomCallsPerPass),
              "a baseline figure for every input pair");

struct ProductImage {
    std::string name;
    std::string file;
    std::string description;
    bench::Footprint footprint;
    std::vector<bench::PassCost> passes;
    bench::LineFigures line;
    uint32_t stackHighWaterBytes = 0;
};

ProductImage measureProduct(const std::string &dir, const std::string &name,
                            const std::string &file, const std::string &description) {
    ProductImage product{name, file, description, {}, {}, {}, 0};
    std::cerr << "bench_run: measuring " << file << "\n";
    const boardsim::ElfImage image = boardsim::readElf(dir + "/" + file);
    product.footprint = bench::measureFootprint(image);
    for (const InputSet &inputs : kInputSets) {
        product.passes.push_back(bench::measurePass(image, inputs.ain0, inputs.ain1));
        product.stackHighWaterBytes =
            std::max(product.stackHighWaterBytes, product.passes.back().stackHighWaterBytes);
    }
    product.line = bench::measureLine(image, kDefaultInputs, kLineSeconds);
    product.stackHighWaterBytes =
        std::max(product.stackHighWaterBytes, product.line.stackHighWaterBytes);
    return product;
}

std::string ratio(double ours, double theirs) {
    return theirs == 0 ? "-" : fixed(ours / theirs, 3);
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

struct Goal {
    std::string text;
    bool met;
};

std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parseOptions(argc, argv);
    try {
        const std::vector<ProductImage> products = {
            measureProduct(options.targetDir, "adcstream", "adcstream.elf",
                           "the product: UARTprintf"),
            measureProduct(options.targetDir, "iprintf", "bench_iprintf.elf",
                           "comparison (a): newlib-nano iprintf to stdout, _write -> UARTwrite"),
            measureProduct(options.targetDir, "siprintf", "bench_siprintf.elf",
                           "comparison (b): newlib-nano siprintf to a buffer, then UARTwrite"),
        };
        const ProductImage &ours = products[0];
        const ProductImage &a = products[1];
        const ProductImage &b = products[2];

        std::cerr << "bench_run: measuring bench_format.elf\n";
        const boardsim::ElfImage formatImage =
            boardsim::readElf(options.targetDir + "/bench_format.elf");
        const bench::FormatFigures formats = bench::measureFormats(formatImage);

        std::cerr << "bench_run: simulator speed, " << options.speedRuns << " runs of "
                  << options.speedSeconds << " s\n";
        const boardsim::ElfImage product = boardsim::readElf(options.targetDir + "/adcstream.elf");
        const bench::SpeedFigures speed =
            bench::measureSpeed(product, kDefaultInputs, options.speedSeconds, options.speedRuns);
        std::cerr << "bench_run: under a debugger, " << kDebuggerRuns << " runs of "
                  << kDebuggerWallSeconds << " wall s and " << kDebuggerSteps << " single steps\n";
        const bench::DebuggerFigures debug = bench::measureDebugger(
            product, kDefaultInputs, kDebuggerWallSeconds, kDebuggerRuns, kDebuggerSteps);
        std::cerr << "bench_run: the reverse-execution history\n";
        const bench::HistoryFigures history = bench::measureHistory(product, kDefaultInputs);

        // Goals, judged on the product image; each pass row on its own inputs.
        std::vector<bool> passMet;
        for (size_t i = 0; i < ours.passes.size(); i++) {
            passMet.push_back(3 * ours.passes[i].instructions <= a.passes[i].instructions);
        }
        const bool passGoal =
            std::all_of(passMet.begin(), passMet.end(), [](bool met) { return met; });
        const Goal flashGoal{"<= 1,536 B and <= 1/4 of (a)",
                             ours.footprint.flashBytes() <= 1536 &&
                                 4 * ours.footprint.flashBytes() <= a.footprint.flashBytes()};
        const Goal passesGoal{"<= 1/3 of (a)", passGoal};
        const Goal stackGoal{"<= 144 B", ours.stackHighWaterBytes <= 144};
        const Goal lineGoal{">= 99.9 %", ours.line.utilisation >= 0.999};
        const Goal busyGoal{"<= 1 %", ours.line.busyFraction <= 0.01};
        const Goal speedGoal{"median >= 100x", speed.medianRealTimeFactor >= 100.0};
        const Goal debugSpeedGoal{"slowest >= 1x", debug.minRealTimeFactor >= 1.0};
        const Goal recordGoal{"<= 25 %", history.recordingCost <= 0.25};
        const Goal reverseStepGoal{"<= 20 ms", history.maxStepMillis <= 20};
        const Goal reverseContinueGoal{"<= 2 s", history.continueWallSeconds <= 2};
        const Goal stepGoal{"99 % <= 1 ms", debug.p99StepMicros <= 1000.0};

        // The comparison table.
        // The product's figures before the footprint work stand beside its
        // figures now; the ratios and goals are judged on today's.
        TextTable table({"figure", "unit", bench::kBaselineLabel, "adcstream", "(a) iprintf",
                         "(b) siprintf", "ours/(a)", "ours/(b)", "goal", ""});
        auto sizeRow = [&](const std::string &label, auto field, const Goal *goal) {
            const double x = field(ours.footprint), ya = field(a.footprint), yb = field(b.footprint);
            table.addRow({label, "B", grouped(field(bench::kBaselineFootprint)), grouped(x),
                          grouped(ya), grouped(yb), ratio(x, ya),
                          ratio(x, yb), goal ? goal->text : "", goal ? verdict(goal->met) : ""});
        };
        sizeRow("flash, total", [](const bench::Footprint &f) { return f.flashBytes(); }, &flashGoal);
        sizeRow("  vector table", [](const bench::Footprint &f) { return f.vectorBytes; }, nullptr);
        sizeRow("  code + constants", [](const bench::Footprint &f) { return f.codeBytes; }, nullptr);
        sizeRow("  initialised data", [](const bench::Footprint &f) { return f.dataBytes; }, nullptr);
        sizeRow("static RAM (.data + .bss)",
                [](const bench::Footprint &f) { return f.staticRamBytes(); }, nullptr);
        sizeRow("stack reserved", [](const bench::Footprint &f) { return f.stackBytes; }, nullptr);
        sizeRow("heap reserved", [](const bench::Footprint &f) { return f.heapBytes; }, nullptr);
        table.addRow({"heap used", "B", "0", grouped(ours.line.heapUsedBytes),
                      grouped(a.line.heapUsedBytes), grouped(b.line.heapUsedBytes), "", "", "",
                      ""});
        table.addRow({"stack high-water", "B", grouped(bench::kBaselineStackHighWaterBytes),
                      grouped(ours.stackHighWaterBytes),
                      grouped(a.stackHighWaterBytes), grouped(b.stackHighWaterBytes),
                      ratio(ours.stackHighWaterBytes, a.stackHighWaterBytes),
                      ratio(ours.stackHighWaterBytes, b.stackHighWaterBytes), stackGoal.text,
                      verdict(stackGoal.met)});
        for (size_t i = 0; i < ours.passes.size(); i++) {
            const auto &x = ours.passes[i], &ya = a.passes[i], &yb = b.passes[i];
            table.addRow({"instructions/pass " + x.inputs, "instr",
                          grouped(bench::kBaselineInstructionsPerPass[i]), grouped(x.instructions),
                          grouped(ya.instructions), grouped(yb.instructions),
                          ratio(x.instructions, ya.instructions),
                          ratio(x.instructions, yb.instructions), passesGoal.text,
                          verdict(passMet[i])});
        }
        for (size_t i = 0; i < ours.passes.size(); i++) {
            const auto &x = ours.passes[i], &ya = a.passes[i], &yb = b.passes[i];
            table.addRow({"ROM calls/pass " + x.inputs, "calls",
                          grouped(bench::kBaselineRomCallsPerPass[i]), grouped(x.romCalls),
                          grouped(ya.romCalls), grouped(yb.romCalls), "", "", "", ""});
        }
        table.addRow({"CPU busy at 115200 baud", "%", percent(bench::kBaselineBusyFraction, 3),
                      percent(ours.line.busyFraction, 3),
                      percent(a.line.busyFraction, 3), percent(b.line.busyFraction, 3),
                      ratio(ours.line.busyFraction, a.line.busyFraction),
                      ratio(ours.line.busyFraction, b.line.busyFraction), busyGoal.text,
                      verdict(busyGoal.met)});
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

        TextTable formatTable({"format (console / newlib)", "argument", "output", "UARTvprintf",
                               "vsiprintf", "vsiprintf+UARTwrite", "ours/(vsiprintf+UARTwrite)"});
        for (const bench::FormatCost &cost : formats.cases) {
            auto visible = [](const std::string &text) {
                std::string out;
                for (const char c : text) {
                    out += c == '\n' ? std::string("\\n") : std::string(1, c);
                }
                return "\"" + out + "\"";
            };
            std::string shown = visible(cost.consoleFormat);
            if (cost.libcFormat != cost.consoleFormat) {
                shown += " / " + visible(cost.libcFormat);
            }
            formatTable.addRow({shown, cost.argument, visible(cost.output),
                                fixed(cost.console, 0), fixed(cost.libcBuffer, 0),
                                fixed(cost.libcConsole, 0),
                                ratio(cost.console, cost.libcConsole)});
        }

        TextTable speedTable({"simulator, fast mode, default run", "unit", "median", "min",
                              "max", "goal", ""});
        speedTable.addRow({"simulated / wall time", "x", fixed(speed.medianRealTimeFactor, 1),
                           fixed(speed.minRealTimeFactor, 1), fixed(speed.maxRealTimeFactor, 1),
                           speedGoal.text, verdict(speedGoal.met)});
        speedTable.addRow({"guest instructions / wall second", "instr/s",
                           grouped(speed.medianInstructionsPerWallSecond), "", "", "", ""});
        speedTable.addRow({"wall time per run", "s", fixed(speed.medianWallSeconds, 4), "", "",
                           "", ""});

        TextTable debugTable({"simulator under gdb's protocol (TCP)", "unit", "median", "min",
                              "99 %", "max", "goal", ""});
        debugTable.addRow({"simulated / wall time, breakpoint set", "x",
                           fixed(debug.medianRealTimeFactor, 1), fixed(debug.minRealTimeFactor, 1),
                           "", "", debugSpeedGoal.text, verdict(debugSpeedGoal.met)});
        debugTable.addRow({"single step, packet to stop reply", "us", fixed(debug.medianStepMicros, 0),
                           "", fixed(debug.p99StepMicros, 0), fixed(debug.maxStepMicros, 0),
                           stepGoal.text, verdict(stepGoal.met)});

        TextTable historyTable({"reverse execution (the board's history)", "unit", "median", "max",
                                "goal", ""});
        historyTable.addRow({"recording's cost to forward speed", "%", fixed(100 * history.recordingCost, 1),
                             "", recordGoal.text, verdict(recordGoal.met)});
        historyTable.addRow({"reverse-stepi after 10 s of history", "ms", fixed(history.medianStepMillis, 2),
                             fixed(history.maxStepMillis, 2), reverseStepGoal.text,
                             verdict(reverseStepGoal.met)});
        historyTable.addRow({"reverse-continue to a watchpoint hit " + fixed(history.continueSecondsBack, 2) +
                                 " s back",
                             "s", fixed(history.continueWallSeconds, 3), "", reverseContinueGoal.text,
                             verdict(reverseContinueGoal.met)});

        std::cout << "adcstream benchmarks, " << today() << "\n\n";
        table.print(std::cout);
        std::cout << "\nformatter micro-benchmark: guest instructions per call, marker overhead ("
                  << fixed(formats.markerOverhead, 0) << ") taken off, median of "
                  << (formats.cases.empty() ? 0 : formats.cases.front().calls)
                  << " calls; outputs "
                  << (formats.outputsMatch ? "identical" : "DIFFER: " + formats.mismatch)
                  << "\n\n";
        formatTable.print(std::cout);
        std::cout << "\n";
        speedTable.print(std::cout);
        std::cout << "\n(" << speed.runs << " runs of " << fixed(speed.simulatedSeconds, 1)
                  << " simulated s, --ain0 " << kDefaultInputs.ain0 << " --ain1 "
                  << kDefaultInputs.ain1 << ")\n\n";
        debugTable.print(std::cout);
        std::cout << "\n(" << debug.runs << " runs of " << fixed(debug.wallSecondsPerRun, 1)
                  << " wall s from reset with a breakpoint on FaultISR, then " << debug.steps
                  << " steps in all; no-ack mode)\n\n";
        historyTable.print(std::cout);
        std::cout << "\n(forward: " << fixed(history.plainWallSeconds, 3) << " wall s plain, "
                  << fixed(history.recordingWallSeconds, 3) << " recording, for "
                  << fixed(history.historySeconds, 0) << " simulated s, median of 3; "
                  << history.snapshots << " snapshots, " << fixed(history.bytes / 1048576.0, 1)
                  << " MiB; " << history.steps << " steps back; TCP not included)\n";

        if (!options.jsonPath.empty()) {
            Json root = Json::object();
            root.set("date", today());
            Json baseline = Json::object();
            Json baselinePasses = Json::object();
            for (size_t i = 0; i < ours.passes.size(); i++) {
                baselinePasses.set(ours.passes[i].inputs, bench::kBaselineInstructionsPerPass[i]);
            }
            baseline.set("flash_bytes", bench::kBaselineFootprint.flashBytes())
                .set("code_constants_bytes", bench::kBaselineFootprint.codeBytes)
                .set("stack_high_water_bytes", bench::kBaselineStackHighWaterBytes)
                .set("instructions_per_pass", baselinePasses);
            root.set("adcstream_before", baseline);
            Json images = Json::array();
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
                if (&p != &ours) {
                    Json ratios = Json::object();
                    ratios.set("flash", static_cast<double>(ours.footprint.flashBytes()) /
                                            p.footprint.flashBytes());
                    ratios.set("static_ram",
                               p.footprint.staticRamBytes() == 0
                                   ? Json()
                                   : Json(static_cast<double>(ours.footprint.staticRamBytes()) /
                                          p.footprint.staticRamBytes()));
                    ratios.set("stack_high_water",
                               static_cast<double>(ours.stackHighWaterBytes) /
                                   p.stackHighWaterBytes);
                    Json perPass = Json::object();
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

            Json formatJson = Json::object();
            formatJson.set("unit", "guest instructions per call")
                .set("marker_overhead", formats.markerOverhead)
                .set("outputs_match", formats.outputsMatch);
            Json rows = Json::array();
            for (const bench::FormatCost &cost : formats.cases) {
                Json row = Json::object();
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
            Json historyJson = Json::object();
            historyJson.set("recording_cost", history.recordingCost)
                .set("reverse_stepi_median_ms", history.medianStepMillis)
                .set("reverse_stepi_max_ms", history.maxStepMillis)
                .set("reverse_continue_s", history.continueWallSeconds)
                .set("reverse_continue_seconds_back", history.continueSecondsBack)
                .set("snapshots", static_cast<uint64_t>(history.snapshots))
                .set("bytes", static_cast<uint64_t>(history.bytes));
            root.set("history", historyJson);

            Json goals = Json::object();
            auto goal = [](const Goal &g) {
                Json json = Json::object();
                json.set("goal", g.text).set("met", g.met);
                return json;
            };
            goals.set("flash", goal(flashGoal))
                .set("instructions_per_pass", goal(passesGoal))
                .set("stack_high_water", goal(stackGoal))
                .set("line_utilisation", goal(lineGoal))
                .set("cpu_busy", goal(busyGoal))
                .set("history_recording", goal(recordGoal))
                .set("reverse_stepi", goal(reverseStepGoal))
                .set("reverse_continue", goal(reverseContinueGoal))
                .set("simulator_speed", goal(speedGoal))
                .set("debugger_speed", goal(debugSpeedGoal))
                .set("debugger_step", goal(stepGoal));
            root.set("goals", goals);

            std::ofstream out(options.jsonPath);
            root.write(out);
            out << "\n";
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
    return 0;
}
