/*
 * Turns argv into a CommandLine in two passes. The add functions first register the options with
 * CLI11, binding some straight to `out` and others to raw strings in Texts. After the parse, the
 * matching read functions convert those strings, check values and combinations, and fill in the
 * rest. The two halves share state through Texts and `out`, so every add must precede the parse
 * and every read must follow it. Rejected values travel as std::invalid_argument up to
 * parseCommandLine, which prints one line and turns it into exit code 2.
 */
#include "host/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "board/grammar.h"
#include "board/signal_trace.h"
#include "board/text_watch.h"

#ifndef BOARDSIM_VERSION
// Whatever the build defines here has to be a string literal, because parseCommandLine joins it to
// "boardsim " by literal concatenation.
#define BOARDSIM_VERSION "unknown"
#endif
#include "host/gdb_server.h"
#include "host/tcp_listener.h"

namespace boardsim {

namespace {

// A plain range test rather than std::isdigit, so neither the locale nor a negative char value
// matters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Bad syntax and an excessive value get separate messages. With max 100, "010" gives 10, "5x" is a
// bad number because parsing stops at the x, and "101" is above the limit.
uint64_t parseCount(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    // On overflow from_chars still moves `stop` past all the digits but leaves `value` at 0. A
    // long run of digits therefore passes the syntax test below and is caught by its error code.
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Decimal digits only: no sign, no 0x, nothing after the number.
    if (text.empty() || !isDigit(text.front()) || stop != end ||
        error == std::errc::invalid_argument) {
        throw std::invalid_argument("bad number '" + escapeText(std::string(text)) +
                                    "' (a whole decimal number)");
    }
    // The error code has to be tested as well as the value: after an overflow `value` is still 0
    // and would pass as within the limit.
    if (error == std::errc::result_out_of_range || value > max) {
        // The text is known to be digits only by now, so it is quoted without escapeText.
        throw std::invalid_argument("'" + std::string(text) + "' is above the limit of " +
                                    std::to_string(max));
    }
    return value;
}

namespace {

// As a limit this leaves only the 64-bit overflow test in parseCount to reject a number.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Runs the parser of one option's value; its error (an AnalogError too) is
// reported under the option's name.
template <typename Parse>
auto forOption(const std::string &option, Parse parse) {
    try {
        return parse();
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument(option + ": " + error.what());
    }
}

// Converts the texts one for one and keeps their order, which matters for --expect, whose texts
// must appear in the order given. An option never given yields an empty list.
std::vector<std::string> watchTexts(const std::string &option, const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (const std::string &text : texts) {
        out.push_back(forOption(option, [&] { return unescapeText(text); }));
        // Tested after unescaping, so it is the converted text that must not be empty. This throw
        // is outside forOption and adds the option's name itself.
        if (out.back().empty()) throw std::invalid_argument(option + ": empty text");
    }
    return out;
}

// A raw string, so the line breaks and the backslashes of \n and \xHH reach the help output as
// typed. Limits and exit codes are repeated here by hand and have to be changed together with the
// code that applies them.
constexpr const char *kFooter = R"(Times (--duration, --timeout, --hang-timeout, CSV times): a decimal number
and a unit, s ms us ns (2s, 500ms, 1.5us, 1e-3s), or a bare 0; up to 1e7s,
down to 1 ps. No sign, spaces or hex. For --duration and --timeout 0 means
no limit.

Analog sources (--ain0, --ain1):
  LEVEL                  a constant: 1.65V, 1650mV, or a bare whole number of
                         counts 0..4095 (2048); outside 0..3.3V the converter clamps
  sine:FREQ:MIN:MAX      starts at the midpoint, rising
  triangle:FREQ:MIN:MAX  starts at MIN, reaches MAX at half a period
  square:FREQ:MIN:MAX    MAX for the first half period, then MIN
  csv:FILE               TIME,LEVEL lines, interpolated linearly and held at the
                         ends; FILE may be a pipe (csv:/dev/stdin)
  FREQ is 1Hz, 0.5Hz, 2kHz or a bare number of hertz; MIN and MAX are levels.

CSV files: one TIME,LEVEL point a line, in the grammar above (0,0V /
500ms,1.65V / 1s,2048), times rising; '#' starts a comment; blank lines and
a UTF-8 byte-order mark are skipped; a first line in which no field starts
like a number (such as "time,ain0") is a header.

The TEXT of --expect and --fail-on takes the escapes \n \r \t \\ \xHH.

Exit codes:
  0  the run ended as asked: --duration, --lines, every --expect seen, Ctrl-C,
     SIGTERM or SIGHUP (output flushed, stats printed)
  1  a --fail-on text appeared on UART0
  2  a bad option, an image that cannot be loaded, or out of memory
  3  the firmware went wrong: a fault, an endless wait, an unprovided ROM
     operation, execution parked, or --lines that no character can meet
  4  the run ended before every --expect text had appeared
  5  host output failed: the serial output, the trace, the stats, the coverage
     tracefile or the signal recording could not be written (the reason on
     stderr)
)";

}  // namespace

namespace {

// The options' texts as the parser leaves them; each group's reader checks
// and converts its own. Numbers are read by us rather than by the parser,
// which would take "-5" as a huge number, "010" as octal and '' as 0.
struct Texts {
    // The time and count defaults go through the same parsers as user input, even when the option
    // is absent, so each has to be a text its reader accepts.
    std::string duration = "0";
    std::string timeout = "0";
    std::string lines = "0";
    // Empty means not given, which leaves CommandLine::realtime unset.
    std::string pace;
    std::vector<std::string> expect;
    std::vector<std::string> failOn;
    std::string serial;
    std::string serialOut;
    // This, terminalFrame, readyDelay and seed start empty here; the add functions fill them from
    // BoardOptions before the parse, so the defaults are kept in one place.
    std::string terminalBaud;
    std::string terminalFrame;
    std::string traceFilter = "all";
    std::string readyDelay;
    std::vector<std::string> absent;
    std::string hangTimeout = "1s";
    std::string noise = "0";
    std::string seed;
    std::string control;
    std::string vcdSignals;
    std::string historyLimit;
};

// An option that may be given again and again: one value each time (so it
// never takes the image after it), all of them kept in order.
CLI::Option *repeatable(CLI::Option *option) {
    // TakeAll overrides the TakeLast policy that parseCommandLine sets for options in general;
    // under that policy only the last --expect or --fail-on would survive.
    return option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->expected(1)->allow_extra_args(false);
}

// The image, the inputs, how long to run and what to look for.
void addRunOptions(CLI::App &app, CommandLine &out, Texts &texts) {
    // CLI11 keeps references to the variables bound here and writes to them during the parse, so
    // `out` and `texts` must both stay alive until app.parse has returned.
    BoardOptions &board = out.board;
    app.add_option("ELF", out.elf, "firmware image")->required();
    app.add_option("--ain0", board.ain[0], "source for AIN0 (default 0V)")->type_name("SOURCE");
    app.add_option("--ain1", board.ain[1], "source for AIN1 (default 0V)")->type_name("SOURCE");
    app.add_option("--duration", texts.duration, "simulated time to run; 0: until interrupted (default 0)")
        ->type_name("TIME");
    app.add_option("--lines", texts.lines, "stop once N lines have left UART0; 0: no limit (default 0)")
        ->type_name("N");
    repeatable(app.add_option("--expect", texts.expect,
                              "exit 0 once this text has appeared on UART0 (repeatable: all, in order)"))
        ->type_name("TEXT");
    repeatable(app.add_option("--fail-on", texts.failOn, "exit 1 as soon as this text appears on UART0 (repeatable)"))
        ->type_name("TEXT");
    app.add_option("--timeout", texts.timeout,
                   "simulated time allowed for the --expect texts; exit 4 when one is still "
                   "missing (default 0: none)")
        ->type_name("TIME");
    app.add_option("--pace", texts.pace, "realtime or fast (default: realtime on a terminal, a pty or a TCP port)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"realtime", "fast"}));
}

void readRunOptions(const CLI::App &app, const Texts &texts, CommandLine &out) {
    BoardOptions &board = out.board;
    // The same index picks the option name, the source text and the parsed source, so --ain1 fills
    // board.sources[1].
    for (unsigned i = 0; i < 2; ++i) {
        const std::string option = "--ain" + std::to_string(i);
        // An empty string alone cannot tell an option given as '' from one not given; the count
        // can. The first is an error, the second leaves the board's default source in place.
        if (app.count(option) && board.ain[i].empty()) {
            throw std::invalid_argument(option + ": empty source (use e.g. 0V)");
        }
        if (!board.ain[i].empty()) {
            board.sources[i] = forOption(option, [&] { return parseAnalogSource(board.ain[i]); });
        }
    }
    board.duration = forOption("--duration", [&] { return parseTime(texts.duration); });
    board.lines = forOption("--lines", [&] { return parseCount(texts.lines, kMaxCount); });
    board.expect = watchTexts("--expect", texts.expect);
    board.failOn = watchTexts("--fail-on", texts.failOn);
    board.timeout = forOption("--timeout", [&] { return parseTime(texts.timeout); });
    // The IsMember check has already limited the value to two words, so anything other than
    // "realtime" is "fast" and stores false. Without --pace the optional stays unset and the
    // choice is left to the kind of port.
    if (!texts.pace.empty()) out.realtime = texts.pace == "realtime";
}

// UART0's other end and the terminal that reads it.
void addSerialOptions(CLI::App &app, CommandLine &out, Texts &texts) {
    app.add_option("--serial", texts.serial,
                   "UART0's other end: stdio (default), pty, tcp:PORT (127.0.0.1; 0 picks a free "
                   "port), tcp:HOST:PORT or file:PATH")
        ->type_name("WHERE");
    app.add_flag("--serial-public", out.serialPublic,
                 "allow --serial tcp:HOST:PORT on an address other machines reach (anyone there can "
                 "read UART0 and type into it)");
    app.add_option("--serial-out", texts.serialOut,
                   "file for UART0's output, - for stdout (short for --serial file:FILE)")
        ->type_name("FILE");
    app.add_option("--serial-link", out.serialLink, "with --serial pty: a symlink to the terminal for the run")
        ->type_name("PATH");
    app.add_flag("--serial-wait", out.serialWait,
                 "with a pty or TCP port: hold the core at reset until a client attaches");
    // The default is turned into text and parsed back by readSerialOptions, so leaving the option
    // out gives the board's own value again. The frame format below makes the same round trip
    // through name() and parse().
    texts.terminalBaud = std::to_string(out.board.terminalBaud);
    app.add_option("--terminal-baud", texts.terminalBaud, "baud rate of the terminal reading UART0 (default 115200)")
        ->type_name("N");
    texts.terminalFrame = out.board.terminalFrame.name();
    app.add_option("--terminal-frame", texts.terminalFrame,
                   "frame format of that terminal: data bits 5-8, parity N, E, O, M (mark) or S "
                   "(space), stop bits 1 or 2 (default 8N1)")
        ->type_name("FORMAT");
}

void readSerialOptions(const CLI::App &app, const Texts &texts, CommandLine &out) {
    BoardOptions &board = out.board;
    // Both options set out.serial, so accepting both would let one silently override the other.
    if (app.count("--serial") && app.count("--serial-out")) {
        throw std::invalid_argument("--serial-out: give either --serial or --serial-out");
    }
    if (app.count("--serial")) out.serial = forOption("--serial", [&] { return parseSerialTarget(texts.serial); });
    if (app.count("--serial-out")) {
        if (texts.serialOut.empty()) throw std::invalid_argument("--serial-out: empty file name");
        // "-" leaves out.serial at its default, stdout. Any other name becomes a File target with
        // that path: --serial-out log.txt selects the same file as --serial file:log.txt.
        if (texts.serialOut != "-") out.serial = {SerialTarget::Kind::File, texts.serialOut, {}, 0};
    }
    // The checks from here on depend on the final target, so they have to come after both options
    // that can set it.
    const bool tcp = out.serial.kind == SerialTarget::Kind::Tcp;
    if (out.serialPublic && !tcp) throw std::invalid_argument("--serial-public: needs --serial tcp:HOST:PORT");
    // Listening beyond the local machine takes an explicit --serial-public. Only the host decides
    // this, so the port is filled in as 0.
    if (tcp && !out.serialPublic && !ListenAddress{out.serial.host, 0}.loopback()) {
        throw std::invalid_argument("--serial: " + out.serial.host +
                                    " is not a loopback address: other machines could read UART0 and type "
                                    "into it; add --serial-public to allow it");
    }
    if (app.count("--serial-link") && out.serialLink.empty()) throw std::invalid_argument("--serial-link: empty path");
    // SerialPort::open passes the link to openPty alone; with any other target the path would be
    // ignored without a word.
    if (!out.serialLink.empty() && out.serial.kind != SerialTarget::Kind::Pty) {
        throw std::invalid_argument("--serial-link: needs --serial pty");
    }
    // Ports without clients inherit a waitForClient that returns at once, so the flag would have
    // no effect on stdout or a file.
    if (out.serialWait && !out.serial.live()) {
        throw std::invalid_argument("--serial-wait: needs --serial pty or tcp:PORT");
    }
    // The cast loses nothing: kMaxTerminalBaud is 10000000, which fits in 32 bits, and parseCount
    // has refused anything larger.
    board.terminalBaud = static_cast<uint32_t>(
        forOption("--terminal-baud", [&] { return parseCount(texts.terminalBaud, kMaxTerminalBaud); }));
    // parseCount has an upper limit only, so 0 gets through it and needs its own test.
    if (board.terminalBaud == 0) throw std::invalid_argument("--terminal-baud: must be above 0");
    // FrameFormat::parse signals a bad format with an empty optional rather than an exception, so
    // forOption would have nothing to catch and the message is built here.
    const std::optional<FrameFormat> frame = FrameFormat::parse(texts.terminalFrame);
    if (!frame) {
        throw std::invalid_argument("--terminal-frame: bad format '" + escapeText(texts.terminalFrame) +
                                    "' (data bits 5-8, parity N, E, O, M or S, stop bits 1 or 2: 8N1, 7E1, 8O2)");
    }
    board.terminalFrame = *frame;
}

// Tracing, statistics and the chip's and converter's behaviour.
void addDiagnosticOptions(CLI::App &app, CommandLine &out, Texts &texts) {
    BoardOptions &board = out.board;
    // The pointer is kept so that --trace-filter can name this option in needs(): a filter without
    // --trace fails in the parse itself. --vcd and --vcd-signals are tied in the same way.
    auto *traceOption =
        app.add_option("--trace", out.traceFile,
                       "file for a trace of the ROM operations and the firmware's register accesses")
            ->type_name("FILE");
    app.add_option("--trace-filter", texts.traceFilter,
                   "what --trace lists: rom (ROM operations), regs (register accesses) or all")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"rom", "regs", "all"}))
        ->needs(traceOption);
    app.add_flag("--stats", out.stats, "summary on stderr at the end");
    // Has to be set before the option is added, because the help text below quotes it as the
    // default. The seed follows the same order.
    texts.readyDelay = std::to_string(board.readyDelayCycles);
    app.add_option("--ready-delay", texts.readyDelay,
                   "cycles from enabling a peripheral to its being ready, 0.." +
                       std::to_string(kMaxReadyDelayCycles) + " (default " + texts.readyDelay + ")")
        ->type_name("N");
    repeatable(app.add_option("--absent", texts.absent, "a peripheral the chip lacks (repeatable)"))
        ->type_name("NAME")
        ->check(CLI::IsMember(peripheralNames()));
    app.add_option("--hang-timeout", texts.hangTimeout,
                   "simulated time a query may keep answering 0, or UART0 stay silent under "
                   "--lines, before the run stops; above 0 (default 1s)")
        ->type_name("TIME");
    app.add_option("--noise", texts.noise, "conversion noise, standard deviation in counts, 0..4095 (default 0)")
        ->type_name("LSB");
    texts.seed = std::to_string(board.seed);
    app.add_option("--seed", texts.seed, "seed of the conversion noise (default " + texts.seed + ")")->type_name("N");
    app.add_flag("--adc-stall", board.adcStall, "conversions never complete (fault injection)");
    app.add_option("--coverage", out.coverageFile,
                   "write the source lines and functions of the image that ran to FILE, an lcov "
                   "tracefile (lcov -a merges runs)")
        ->type_name("FILE");
    auto *vcdOption = app.add_option("--vcd", out.vcdFile,
                                     "record the board's signals to FILE, a Value Change Dump "
                                     "(GTKWave, sigrok-cli)")
                          ->type_name("FILE");
    app.add_option("--vcd-signals", texts.vcdSignals,
                   "the signals --vcd records, comma-separated names or blocks (default: all; "
                   "a bad name lists them)")
        ->type_name("LIST")
        ->needs(vcdOption);
}

void readDiagnosticOptions(const CLI::App &app, const Texts &texts, CommandLine &out) {
    BoardOptions &board = out.board;
    // Each switch is off only when the filter names the other kind: "rom" gives true and false,
    // "regs" false and true, "all" true for both.
    board.traceRom = texts.traceFilter != "regs";
    board.traceRegisters = texts.traceFilter != "rom";
    board.readyDelayCycles =
        forOption("--ready-delay", [&] { return parseCount(texts.readyDelay, kMaxReadyDelayCycles); });
    board.absent.insert(texts.absent.begin(), texts.absent.end());
    board.hangTimeout = forOption("--hang-timeout", [&] { return parseTime(texts.hangTimeout); });
    // Unlike --duration and --timeout, where 0 means no limit, this time cannot be switched off.
    if (board.hangTimeout == 0) throw std::invalid_argument("--hang-timeout: must be above 0");
    // Noise may be a fraction, which parseCount would refuse: it stops at the point in "1.5". A
    // text that is not a number comes back as an empty optional and shares the error for a value
    // that is too large.
    const std::optional<double> lsb = plainNumber(texts.noise);
    if (!lsb || *lsb > kFullScaleCounts) {
        throw std::invalid_argument("--noise: bad value '" + escapeText(texts.noise) +
                                    "' (a number of counts 0..4095, as in 1.5)");
    }
    board.noiseLsb = *lsb;
    board.seed = forOption("--seed", [&] { return parseCount(texts.seed, kMaxCount); });
    if (app.count("--coverage") && out.coverageFile.empty()) throw std::invalid_argument("--coverage: empty file name");
    if (app.count("--vcd") && out.vcdFile.empty()) throw std::invalid_argument("--vcd: empty file name");
    // One flag per entry of SignalTrace::signals(), all set, so every signal is recorded unless
    // --vcd-signals replaces the selection below.
    out.vcdSignals.assign(SignalTrace::signals().size(), true);
    if (app.count("--vcd-signals")) {
        out.vcdSignals = forOption("--vcd-signals", [&] { return SignalTrace::select(texts.vcdSignals); });
    }
    // A debugger's reset starts the board's clock again, which a
    // recording's times cannot follow.
    if (!out.vcdFile.empty() && !out.gdb.empty()) {
        throw std::invalid_argument("--vcd: not available together with --gdb");
    }
}

// The servers other programs talk to: the control port and the debugger.
void addServerOptions(CLI::App &app, CommandLine &out, Texts &texts) {
    app.add_option("--control", texts.control,
                   "tcp:PORT: a line protocol on 127.0.0.1 to change the inputs (ain0 1.65V, time); "
                   "PORT 0 picks a free one; tcp:HOST:PORT listens there");
    app.add_flag("--control-public", out.controlPublic,
                 "allow --control tcp:HOST:PORT on an address other machines reach (anyone there can "
                 "change the inputs)");
    app.add_option("--gdb", out.gdb, "wait for gdb on PORT or HOST:PORT (0: a free port), core held at reset");
    app.add_flag("--gdb-public", out.gdbPublic,
                 "allow --gdb on an address other machines reach (anyone there may debug the board)");
    // The default shown comes from CommandLine itself, and texts.historyLimit stays empty unless
    // the option is given.
    app.add_option("--history-limit", texts.historyLimit,
                   "with --gdb: memory for the history reverse execution runs through, in MiB, "
                   "1..1048576 (default " + std::to_string(out.historyLimitMib) + "); older snapshots "
                   "are thinned as it fills")
        ->type_name("MIB");
}

void readServerOptions(const CLI::App &app, const Texts &texts, CommandLine &out) {
    if (app.count("--control")) {
        // The prefix test and the address parser run inside one forOption call, so errors from
        // either start with "--control: ". For tcp:5000 the parser is handed "5000".
        const ListenAddress address = forOption("--control", [&] {
            if (texts.control.rfind("tcp:", 0) != 0) throw std::invalid_argument("expected tcp:PORT or tcp:HOST:PORT");
            return parseListenAddress(texts.control.substr(4));
        });
        if (!out.controlPublic && !address.loopback()) {
            throw std::invalid_argument("--control: " + address.host +
                                        " is not a loopback address: other machines could change the inputs; "
                                        "add --control-public to allow it");
        }
        out.controlPort = address.port;
        out.controlHost = address.host;
    }
    // This asks whether the optional holds a value, not whether the port is nonzero: --control
    // tcp:0 stores 0, a request for a free port, and passes.
    if (out.controlPublic && !out.controlPort) throw std::invalid_argument("--control-public: needs --control");
    if (app.count("--gdb")) {
        // The parsed address serves only to check the syntax and the loopback rule; `out` keeps
        // the text as given.
        const GdbAddress address = forOption("--gdb", [&] { return parseGdbAddress(out.gdb); });
        if (!out.gdbPublic && !address.loopback()) {
            throw std::invalid_argument("--gdb " + out.gdb +
                                        ": not a loopback address; add --gdb-public to serve other machines");
        }
    }
    if (out.gdbPublic && out.gdb.empty()) throw std::invalid_argument("--gdb-public: needs --gdb");
    // Read only when given, so CommandLine's own default stands otherwise.
    if (app.count("--history-limit")) {
        out.historyLimitMib = forOption("--history-limit", [&] {
            const uint64_t mib = parseCount(texts.historyLimit, kMaxHistoryLimitMib);
            // Thrown inside the lambda so that forOption adds the option's name, as it does for
            // parseCount's errors.
            if (mib == 0) throw std::invalid_argument("at least 1 (MiB)");
            return mib;
        });
        if (out.gdb.empty()) throw std::invalid_argument("--history-limit: only with --gdb");
    }
}

// Unknown options are reported by name, not as a list that starts with the
// image; a second image is named.
void checkExtras(const CLI::App &app) {
    // These are the arguments CLI11 could not place, which it collects instead of failing because
    // of allow_extras.
    const std::vector<std::string> extras = app.remaining();
    // Unknown options are looked for first, wherever they stand: with b.elf and --foo both left
    // over, --foo is reported. A lone "-" is too short to count as an option and is reported as an
    // unexpected argument.
    const auto unknown = std::find_if(extras.begin(), extras.end(), [](const std::string &extra) {
        return extra.size() > 1 && extra.front() == '-';
    });
    if (unknown != extras.end()) {
        throw std::invalid_argument("unknown option '" + escapeText(*unknown) + "' (boardsim --help lists them)");
    }
    if (!extras.empty()) {
        throw std::invalid_argument("unexpected argument '" + escapeText(extras.front()) +
                                    "': one firmware image only");
    }
}

}  // namespace

// Use `out` only when the result is nullopt: after an error it may be partly filled, since the
// parse and the readers write to it as they go and stop at the first failure.
std::optional<int> parseCommandLine(int argc, char **argv, CommandLine &out) {
    CLI::App app{"Runs a firmware image on the simulated board; UART0's output goes to stdout.", "boardsim"};
    // A later value of an option replaces an earlier one, so defaults put
    // first (make run) can be overridden.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Without this CLI11 would raise its own error for leftover arguments and checkExtras would
    // never see them.
    app.allow_extras();
    app.footer(kFooter);
    app.set_version_flag("--version", "boardsim " BOARDSIM_VERSION);
    // The options added below refer to these strings, so they are declared outside the try block
    // and live until the readers have finished.
    Texts texts;
    addRunOptions(app, out, texts);
    addSerialOptions(app, out, texts);
    addDiagnosticOptions(app, out, texts);
    addServerOptions(app, out, texts);
    // CLI11 reports --help and --version by throwing types derived from ParseError, so their
    // handlers have to come first; otherwise a request for help would print an error and return 2.
    try {
        app.parse(argc, argv);
        // Runs before the readers, so a mistyped option is reported ahead of a bad value
        // elsewhere. A missing image is reported earlier still, by the parse itself.
        checkExtras(app);
        readRunOptions(app, texts, out);
        readSerialOptions(app, texts, out);
        readDiagnosticOptions(app, texts, out);
        readServerOptions(app, texts, out);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion &version) {
        std::cout << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError &error) {
        // CLI11's errors derive from std::runtime_error, not std::invalid_argument, so the
        // parser's failures and the readers' need separate handlers with the same result.
        std::cerr << "boardsim: " << error.what() << '\n';
        return 2;
    } catch (const std::invalid_argument &error) {
        std::cerr << "boardsim: " << error.what() << '\n';
        return 2;
    }
    return std::nullopt;
}

}  // namespace boardsim
