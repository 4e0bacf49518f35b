#include "options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace boardsim {

Picos parseTime(std::string_view text) {
    const std::string s(text);
    char *end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    const std::string unit(end ? end : "");
    if (end == s.c_str() || !std::isfinite(value) || value < 0) {
        throw std::invalid_argument("bad time '" + s + "' (use e.g. 2s, 500ms, 100us)");
    }
    double scale = 0;
    if (unit == "s") scale = 1e12;
    else if (unit == "ms") scale = 1e9;
    else if (unit == "us") scale = 1e6;
    else if (unit == "ns") scale = 1e3;
    else if (unit.empty() && value == 0) scale = 1;
    else throw std::invalid_argument("bad time '" + s + "' (use e.g. 2s, 500ms, 100us)");
    const double picos = std::round(value * scale);
    if (picos > 1e19) throw std::invalid_argument("time '" + s + "' is too long");
    return static_cast<Picos>(picos);
}

std::optional<int> parseCommandLine(int argc, char **argv, CommandLine &out) {
    CLI::App app{"Runs a firmware image on the simulated board; UART0's output goes to stdout.",
                 "boardsim"};
    std::string duration = "0";
    std::string hangTimeout = "1s";
    std::string pace;
    std::vector<std::string> absent;
    BoardOptions &board = out.board;

    app.add_option("ELF", out.elf, "firmware image")->required();
    app.add_option("--ain0", board.ain[0], "source for AIN0 (e.g. 1.65V, sine:1Hz:0.2V:3.1V)");
    app.add_option("--ain1", board.ain[1], "source for AIN1");
    app.add_option("--duration", duration, "simulated time to run (2s, 500ms, 100us; 0: until interrupted)");
    app.add_option("--lines", board.lines, "stop after this many lines have left UART0");
    app.add_option("--pace", pace, "realtime or fast (default: realtime on a terminal)")
        ->check(CLI::IsMember({"realtime", "fast"}));
    app.add_option("--serial-out", out.serialOut, "file for UART0's output (default stdout)");
    app.add_option("--trace", out.traceFile, "file for a trace of every ROM operation");
    app.add_flag("--stats", out.stats, "summary on stderr at the end");
    app.add_option("--ready-delay", board.readyDelayCycles,
                   "cycles until a peripheral is ready after its clock is enabled");
    app.add_option("--absent", absent, "a peripheral the chip lacks (repeatable)")
        ->check(CLI::IsMember(peripheralNames()));
    app.add_option("--hang-timeout", hangTimeout,
                   "simulated time a query may keep answering 0 before the run stops");
    app.add_option("--noise", board.noiseLsb, "conversion noise, standard deviation in LSB");
    app.add_option("--seed", board.seed, "seed of the conversion noise");
    app.add_flag("--adc-stall", board.adcStall, "conversions never complete (fault injection)");

    try {
        app.parse(argc, argv);
        const auto time = [](const char *option, const std::string &text) {
            try {
                return parseTime(text);
            } catch (const std::invalid_argument &error) {
                throw std::invalid_argument(std::string(option) + ": " + error.what());
            }
        };
        board.duration = time("--duration", duration);
        board.hangTimeout = time("--hang-timeout", hangTimeout);
        if (board.hangTimeout == 0) throw std::invalid_argument("--hang-timeout: must be above 0");
        board.absent.insert(absent.begin(), absent.end());
        if (!pace.empty()) out.realtime = pace == "realtime";
        for (unsigned i = 0; i < 2; ++i) {
            try {
                if (!board.ain[i].empty()) parseAnalogSource(board.ain[i]);
            } catch (const AnalogError &error) {
                throw std::invalid_argument("--ain" + std::to_string(i) + ": " + error.what());
            }
        }
        try {
            Noise check(board.seed, board.noiseLsb);
        } catch (const AnalogError &error) {
            throw std::invalid_argument(std::string("--noise: ") + error.what());
        }
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError &error) {
        std::cerr << "boardsim: " << error.what() << '\n';
        return 2;
    } catch (const std::invalid_argument &error) {
        std::cerr << "boardsim: " << error.what() << '\n';
        return 2;
    }
    return std::nullopt;
}

}  // namespace boardsim
