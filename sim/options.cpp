/*
 * Turns the command line into a CommandLine: CLI11 collects the values, many of them as raw
 * strings, and parseCommandLine then converts times and counts with parseTime and parseCount and
 * checks which options go together. A bad value throws std::invalid_argument, gains its option's
 * name in forOption and ends as a message on stderr with exit code 2. An empty result means the
 * run may go ahead; a number is the exit code to stop with. Several options are bound straight to
 * fields of out, so it can be partly filled when an error is returned.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <stdexcept>

namespace boardsim {

// strtod takes the number, and all it leaves must equal a unit exactly: "500ms" gives 500 * 1e9 =
// 5e11 ps, while "2 s" fails because its unit reads " s". A zero is the one value accepted without
// a unit.
Picos parseTime(std::string_view text) {
    const std::string s(text);
    char *end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    const std::string unit(end ? end : "");
    // The finiteness test turns away "inf" and "nan", which strtod accepts, and numbers such as
    // 1e999 that overflow to infinity.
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
    // Converting a double beyond an integer type's range is undefined, so the limit comes before
    // the cast. 1e19 ps is 10,000,000 s and lies below 2^64, about 1.84e19.
    if (picos > 1e19) throw std::invalid_argument("time '" + s + "' is too long");
    // "0.0004ns" is 0.4 ps and rounds to 0, which --duration would take as running until
    // interrupted.
    if (picos == 0 && value > 0) {
        throw std::invalid_argument("time '" + s + "' is shorter than the 1 ps resolution");
    }
    return static_cast<Picos>(picos);
}

uint64_t parseCount(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Decimal digits only: no sign, no 0x, nothing after the number.
    if (text.empty() || text.front() < '0' || text.front() > '9' || stop != end ||
        error == std::errc::invalid_argument) {
        throw std::invalid_argument("bad number '" + std::string(text) + "' (a whole decimal number)");
    }
    // On overflow from_chars leaves value at 0 but moves stop past all the digits, so the check
    // above lets the text through. Testing value > max alone would then accept it as 0.
    if (error == std::errc::result_out_of_range || value > max) {
        throw std::invalid_argument("'" + std::string(text) + "' is above the limit of " +
                                    std::to_string(max));
    }
    return value;
}

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Runs the parser of one option's value; its error (an AnalogError too) is
// reported under the option's name.
template <typename Parse>
auto forOption(const std::string &option, Parse parse) {
    try {
        // Returning the call directly also suits a parser that returns void, as the --noise check
        // does.
        return parse();
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument(option + ": " + error.what());
    }
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char **argv, CommandLine &out) {
    CLI::App app{"Runs a firmware image on the simulated board; UART0's output goes to stdout.",
                 "boardsim"};
    std::string duration = "0";
    std::string hangTimeout = "1s";
    std::string pace;
    std::vector<std::string> absent;
    BoardOptions &board = out.board;
    // Counts are read here rather than by the parser, which would take
    // "-5" as a huge number and "010" as octal.
    std::string lines = "0";
    // Starting from the board's current numbers lets the unconditional conversions below give them
    // back when the option is absent.
    std::string readyDelay = std::to_string(board.readyDelayCycles);
    std::string seed = std::to_string(board.seed);

    // A later value of an option replaces an earlier one, so defaults put
    // first (make run) can be overridden.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Options copy the defaults when they are added, so the policy above has to be set before the
    // first add_option.
    app.add_option("ELF", out.elf, "firmware image")->required();
    app.add_option("--ain0", board.ain[0], "source for AIN0 (e.g. 1.65V, sine:1Hz:0.2V:3.1V)");
    app.add_option("--ain1", board.ain[1], "source for AIN1");
    app.add_option("--duration", duration, "simulated time to run (2s, 500ms, 100us; 0: until interrupted)");
    app.add_option("--lines", lines, "stop after this many lines have left UART0");
    app.add_option("--pace", pace, "realtime or fast (default: realtime on a terminal)")
        ->check(CLI::IsMember({"realtime", "fast"}));
    std::string serial;
    std::string serialOut;
    app.add_option("--serial", serial,
                   "UART0's other end: stdio (default), pty, tcp:PORT (127.0.0.1; 0 picks a free "
                   "port) or file:PATH");
    app.add_option("--serial-out", serialOut, "file for UART0's output, - for stdout (short for --serial file:FILE)");
    app.add_option("--serial-link", out.serialLink, "with --serial pty: a symlink to the terminal for the run");
    app.add_flag("--serial-wait", out.serialWait,
                 "with a pty or TCP port: hold the core at reset until a client attaches");
    app.add_option("--trace", out.traceFile, "file for a trace of every ROM operation");
    app.add_flag("--stats", out.stats, "summary on stderr at the end");
    app.add_option("--ready-delay", readyDelay,
                   "cycles until a peripheral is ready after its clock is enabled");
    // TakeAll overrides the TakeLast default, which would keep only the last of several --absent
    // options.
    app.add_option("--absent", absent, "a peripheral the chip lacks (repeatable)")
        ->check(CLI::IsMember(peripheralNames()))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--hang-timeout", hangTimeout,
                   "simulated time a query may keep answering 0 before the run stops");
    app.add_option("--noise", board.noiseLsb, "conversion noise, standard deviation in LSB");
    app.add_option("--seed", seed, "seed of the conversion noise");
    app.add_flag("--adc-stall", board.adcStall, "conversions never complete (fault injection)");
    std::string control;
    app.add_option("--control", control,
                   "tcp:PORT: a line protocol on 127.0.0.1 to change the inputs (ain0 1.65V, time); "
                   "PORT 0 picks a free one");

    try {
        app.parse(argc, argv);
        board.lines = forOption("--lines", [&] { return parseCount(lines, kMaxCount); });
        board.readyDelayCycles =
            forOption("--ready-delay", [&] { return parseCount(readyDelay, kMaxReadyDelayCycles); });
        board.seed = forOption("--seed", [&] { return parseCount(seed, kMaxCount); });
        board.duration = forOption("--duration", [&] { return parseTime(duration); });
        board.hangTimeout = forOption("--hang-timeout", [&] { return parseTime(hangTimeout); });
        // parseTime accepts a bare 0, which is meaningful for --duration but refused here.
        if (board.hangTimeout == 0) throw std::invalid_argument("--hang-timeout: must be above 0");
        board.absent.insert(absent.begin(), absent.end());
        // Without --pace, out.realtime keeps the value it had on entry.
        if (!pace.empty()) out.realtime = pace == "realtime";
        if (app.count("--serial") && app.count("--serial-out")) {
            throw std::invalid_argument("--serial-out: give either --serial or --serial-out");
        }
        // count tells an option given as an empty string from one not given, so an empty --serial
        // still reaches parseSerialSpec.
        if (app.count("--serial")) out.serial = forOption("--serial", [&] { return parseSerialSpec(serial); });
        if (app.count("--serial-out")) {
            if (serialOut.empty()) throw std::invalid_argument("--serial-out: empty file name");
            // A "-" leaves out.serial as it came in.
            if (serialOut != "-") out.serial = {SerialSpec::Kind::File, serialOut, 0};
        }
        if (app.count("--serial-link") && out.serialLink.empty()) {
            throw std::invalid_argument("--serial-link: empty path");
        }
        // This check and the next read the final out.serial, so they must follow the handling of
        // --serial and --serial-out.
        if (!out.serialLink.empty() && out.serial.kind != SerialSpec::Kind::Pty) {
            throw std::invalid_argument("--serial-link: needs --serial pty");
        }
        if (out.serialWait && !out.serial.live()) throw std::invalid_argument("--serial-wait: needs --serial pty or tcp:PORT");
        for (unsigned i = 0; i < 2; ++i) {
            const std::string option = "--ain" + std::to_string(i);
            if (app.count(option) && board.ain[i].empty()) {
                throw std::invalid_argument(option + ": empty source (use e.g. 0V)");
            }
            // The parsed source is discarded: parsing here only brings a bad text to light under
            // its option's name, and board.ain keeps the string.
            if (!board.ain[i].empty()) forOption(option, [&] { parseAnalogSource(board.ain[i]); });
        }
        // The object is built only so that its constructor can reject the values; board.seed must
        // already be converted.
        forOption("--noise", [&] { Noise check(board.seed, board.noiseLsb); });
        if (app.count("--control")) {
            out.controlPort = forOption("--control", [&] {
                if (control.rfind("tcp:", 0) != 0) throw std::invalid_argument("expected tcp:PORT");
                // The limit of 65535 keeps the cast from losing bits: "tcp:70000" is an error, as
                // is "tcp:" with nothing after it.
                return static_cast<uint16_t>(parseCount(control.substr(4), 65535));
            });
        }
    } catch (const CLI::CallForHelp &) {
        // CallForHelp derives from ParseError, so its handler must come first, or --help would be
        // reported as an error with code 2.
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
