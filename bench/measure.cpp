#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gdb_client.h"
#include "host/gdb_protocol.h"

namespace bench {

namespace {

// Passes run before measuring, so one-time work (a first buffer allocation,
// say) stays out of the steady state, and passes measured after them.
constexpr uint32_t kWarmUpPasses = 8;
constexpr uint32_t kMeasuredPasses = 32;
// Far more simulated time than the passes take; a run that needs it is stuck.
constexpr double kPassRunLimitSeconds = 5.0;

template <typename T>
T median(std::vector<T> values) {
    if (values.empty()) {
        return T{};
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts 0..4095 as source text: a bare number is counts.
std::string countsSpec(uint32_t counts) {
    return std::to_string(counts);
}

// What every pass sends first.
const std::string kPassStart = "AIN0";

// Calls `mark` each time the first line of a pass, "AIN0: ...", starts to
// leave UART0. The loop is paced by the transmit FIFO, so in steady state the
// firmware is at the same point of its pass whenever a given byte of it goes
// out, and the counts between two such marks are exactly one pass. The mark
// is on the wire, not on a function of the image, so it is the same for
// every image whatever reaches the ROM and however it is inlined.
void markPasses(Session &session, std::function<void()> mark) {
    session.onSerial([mark = std::move(mark), last = std::string()](uint8_t byte) mutable {
        last.push_back(static_cast<char>(byte));
        if (last.size() > kPassStart.size()) {
            last.erase(0, 1);
        }
        if (last == kPassStart) {
            mark();
        }
    });
}

}  // namespace

PassCost measurePass(const boardsim::ElfImage &image, uint32_t ain0, uint32_t ain1) {
    Session session(image, RunInputs{countsSpec(ain0), countsSpec(ain1)});
    std::vector<RunCounters> starts;
    markPasses(session, [&] {
        starts.push_back(session.counters());
        if (starts.size() > kWarmUpPasses + kMeasuredPasses) {
            session.stop();
        }
    });
    session.run(kPassRunLimitSeconds);
    if (starts.size() <= kWarmUpPasses + kMeasuredPasses) {
        throw std::runtime_error("the firmware made only " + std::to_string(starts.size()) +
                                 " passes in " + std::to_string(kPassRunLimitSeconds) + " s");
    }

    std::vector<uint64_t> instructions;
    std::vector<uint64_t> romCalls;
    for (size_t i = kWarmUpPasses; i + 1 < starts.size(); i++) {
        instructions.push_back(starts[i + 1].firmwareInstructions -
                               starts[i].firmwareInstructions);
        romCalls.push_back(starts[i + 1].romCalls - starts[i].romCalls);
    }
    PassCost cost;
    cost.inputs = std::to_string(ain0) + "/" + std::to_string(ain1);
    cost.instructions = median(instructions);
    cost.minInstructions = *std::min_element(instructions.begin(), instructions.end());
    cost.maxInstructions = *std::max_element(instructions.begin(), instructions.end());
    cost.romCalls = median(romCalls);
    cost.passes = static_cast<uint32_t>(instructions.size());
    cost.stackHighWaterBytes = session.counters().stackHighWaterBytes;
    return cost;
}

LineFigures measureLine(const boardsim::ElfImage &image, const RunInputs &inputs,
                        double seconds) {
    Session session(image, inputs);
    bool started = false;
    RunCounters first;
    markPasses(session, [&] {
        if (!started) {
            first = session.counters();
            started = true;
        }
    });
    session.run(seconds);
    if (!started) {
        throw std::runtime_error("the firmware never started a pass");
    }
    const RunCounters last = session.counters();

    LineFigures figures;
    figures.seconds = last.simulatedSeconds - first.simulatedSeconds;
    figures.chars = last.uart0Chars - first.uart0Chars;
    figures.charsPerSecond = static_cast<double>(figures.chars) / figures.seconds;
    figures.charsPerSecondAllowed = last.uart0CharsPerSecondAllowed;
    figures.utilisation = figures.charsPerSecond / figures.charsPerSecondAllowed;
    // Busy is what is neither a wait for room in the TX FIFO (the product's
    // polling) nor sleep (an interrupt-driven image's wfi).
    figures.busyFraction = 1.0 - (last.txWaitSeconds - first.txWaitSeconds +
                                  last.asleepSeconds - first.asleepSeconds) /
                                     figures.seconds;
    figures.stackHighWaterBytes = last.stackHighWaterBytes;

    // The newlib images' _sbrk keeps its break in g_pcHeapTop.
    const boardsim::ElfSymbol *heapStart = image.findSymbol("__heap_start__");
    for (const boardsim::ElfSymbol &symbol : image.symbols) {
        if (heapStart != nullptr && symbol.name.find("g_pcHeapTop") != std::string::npos) {
            figures.heapUsedBytes = session.readWord(symbol.value) - heapStart->value;
        }
    }
    return figures;
}

SpeedFigures measureSpeed(const boardsim::ElfImage &image, const RunInputs &inputs,
                          double seconds, uint32_t runs) {
    std::vector<double> wall;
    std::vector<double> factor;
    std::vector<double> rate;
    for (uint32_t run = 0; run < runs; run++) {
        Session session(image, inputs);
        const auto begin = std::chrono::steady_clock::now();
        session.run(seconds);
        const auto end = std::chrono::steady_clock::now();
        const RunCounters counters = session.counters();
        const double wallSeconds = std::chrono::duration<double>(end - begin).count();
        wall.push_back(wallSeconds);
        factor.push_back(counters.simulatedSeconds / wallSeconds);
        rate.push_back(static_cast<double>(counters.firmwareInstructions) / wallSeconds);
    }
    SpeedFigures figures;
    figures.simulatedSeconds = seconds;
    figures.runs = runs;
    figures.medianWallSeconds = median(wall);
    figures.medianRealTimeFactor = median(factor);
    figures.medianInstructionsPerWallSecond = median(rate);
    figures.minRealTimeFactor = *std::min_element(factor.begin(), factor.end());
    figures.maxRealTimeFactor = *std::max_element(factor.begin(), factor.end());
    return figures;
}

namespace {

// "simulated time 1.234567890 s, ..." as `monitor time` answers.
double simulatedSecondsOf(const std::string &text) {
    const std::string tag = "simulated time ";
    const size_t at = text.rfind(tag);
    if (at == std::string::npos) throw std::runtime_error("no simulated time in '" + text + "'");
    return std::stod(text.substr(at + tag.size()));
}

}  // namespace

DebuggerFigures measureDebugger(const boardsim::ElfImage &image, const RunInputs &inputs,
                                double wallSeconds, uint32_t runs, uint32_t steps) {
    using Clock = std::chrono::steady_clock;
    DebuggerFigures figures;
    figures.runs = runs;
    figures.wallSecondsPerRun = wallSeconds;
    figures.steps = steps;
    std::vector<double> factor;
    std::vector<double> stepMicros;
    const uint32_t faultHandler = functionAddress(image, "FaultISR");
    char breakpoint[40];
    std::snprintf(breakpoint, sizeof breakpoint, "Z1,%x,2", faultHandler);
    for (uint32_t run = 0; run < runs; run++) {
        DebuggerSession session(image, inputs);
        boardsim::gdbtest::GdbClient client(session.port());
        if (client.request("QStartNoAckMode") != "OK") throw std::runtime_error("no no-ack mode");
        client.ackMode = false;
        if (client.request(breakpoint) != "OK") throw std::runtime_error("breakpoint refused");
        // Continue for the wall time, then interrupt: a breakpoint is set
        // that the stream never hits.
        client.sendRaw(boardsim::gdbtest::GdbClient::frame("vCont;c"));
        const auto begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(wallSeconds));
        client.sendRaw("\x03");
        const std::string stop = client.readPacket();
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        if (stop.rfind("T02", 0) != 0) throw std::runtime_error("unexpected stop '" + stop + "'");
        client.console.clear();
        client.request("qRcmd," + boardsim::gdb::toHex("time"));
        factor.push_back(simulatedSecondsOf(client.console) / wall);
        // Single steps from wherever the interrupt left it.
        for (uint32_t i = 0; i < steps / runs; i++) {
            const auto sent = Clock::now();
            const std::string stepped = client.request("vCont;s:1;c");
            stepMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (stepped.rfind("T05", 0) != 0) throw std::runtime_error("step gave '" + stepped + "'");
        }
        client.sendRaw(boardsim::gdbtest::GdbClient::frame("k"));
    }
    figures.steps = static_cast<uint32_t>(stepMicros.size());
    figures.medianRealTimeFactor = median(factor);
    figures.minRealTimeFactor = *std::min_element(factor.begin(), factor.end());
    std::sort(stepMicros.begin(), stepMicros.end());
    figures.medianStepMicros = median(stepMicros);
    figures.p99StepMicros = stepMicros[stepMicros.size() * 99 / 100];
    figures.maxStepMicros = stepMicros.back();
    return figures;
}

namespace {

// The micro-benchmark image's marker argument: case << 16 | formatter << 8 | end.
constexpr uint32_t kMarkerEnd = 1;
enum Formatter : uint32_t { kNone = 0, kConsole = 1, kLibcBuffer = 2, kLibcConsole = 3 };
constexpr uint32_t kFormatterCount = 4;

// One entry of the image's case table (four words: two format pointers, the
// value and the %s argument pointer).
struct GuestCase {
    std::string consoleFormat;
    std::string libcFormat;
    uint32_t value = 0;
    bool hasText = false;
    std::string text;
};

class FlashReader {
public:
    explicit FlashReader(const boardsim::ElfImage &image) : image_(image) {}

    uint8_t byte(uint32_t address) const {
        for (const boardsim::ElfSegment &segment : image_.segments) {
            if (address >= segment.address && address - segment.address < segment.bytes.size()) {
                return segment.bytes[address - segment.address];
            }
        }
        throw std::runtime_error("address outside the image's flash: " + std::to_string(address));
    }

    uint32_t word(uint32_t address) const {
        return static_cast<uint32_t>(byte(address)) | static_cast<uint32_t>(byte(address + 1)) << 8 |
               static_cast<uint32_t>(byte(address + 2)) << 16 |
               static_cast<uint32_t>(byte(address + 3)) << 24;
    }

    std::string string(uint32_t address) const {
        std::string text;
        for (uint8_t c = byte(address); c != 0; c = byte(++address)) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

private:
    const boardsim::ElfImage &image_;
};

std::vector<GuestCase> readCases(const boardsim::ElfImage &image) {
    const boardsim::ElfSymbol *table = nullptr;
    for (const boardsim::ElfSymbol &symbol : image.symbols) {
        if (symbol.name.find("g_psCases") != std::string::npos) {
            table = &symbol;
        }
    }
    if (table == nullptr || table->size == 0 || table->size % 16 != 0) {
        throw std::runtime_error("the micro-benchmark image has no case table g_psCases");
    }
    FlashReader flash(image);
    std::vector<GuestCase> cases;
    for (uint32_t at = table->value; at < table->value + table->size; at += 16) {
        GuestCase guestCase;
        guestCase.consoleFormat = flash.string(flash.word(at));
        guestCase.libcFormat = flash.string(flash.word(at + 4));
        guestCase.value = flash.word(at + 8);
        const uint32_t text = flash.word(at + 12);
        guestCase.hasText = text != 0;
        if (guestCase.hasText) {
            guestCase.text = flash.string(text);
        }
        cases.push_back(guestCase);
    }
    return cases;
}

char conversionOf(const std::string &format);

// What the case prints, formatted here with the host's printf.
std::string expectedText(const GuestCase &guestCase) {
    char text[128];
    const char conversion = conversionOf(guestCase.libcFormat);
    if (conversion == 0) {
        return guestCase.libcFormat;
    }
    if (conversion == 's') {
        std::snprintf(text, sizeof text, guestCase.libcFormat.c_str(), guestCase.text.c_str());
    } else if (conversion == 'd' || conversion == 'i') {
        std::snprintf(text, sizeof text, guestCase.libcFormat.c_str(),
                      static_cast<int32_t>(guestCase.value));
    } else {
        std::snprintf(text, sizeof text, guestCase.libcFormat.c_str(), guestCase.value);
    }
    return text;
}

// The console puts a carriage return before every line feed.
std::string onTheWire(const std::string &text) {
    std::string wire;
    for (const char c : text) {
        if (c == '\n') {
            wire.push_back('\r');
        }
        wire.push_back(c);
    }
    return wire;
}

// The conversion character of a format's first conversion, 0 for none.
char conversionOf(const std::string &format) {
    size_t at = format.find('%');
    if (at == std::string::npos) {
        return 0;
    }
    at = format.find_first_not_of("-0123456789", at + 1);
    return at == std::string::npos ? 0 : format[at];
}

std::string describeArgument(const GuestCase &guestCase) {
    char text[32];
    switch (conversionOf(guestCase.libcFormat)) {
        case 0:
            return "-";
        case 's':
            return "\"" + guestCase.text + "\"";
        case 'd':
        case 'i':
            return std::to_string(static_cast<int32_t>(guestCase.value));
        case 'x':
        case 'X':
            std::snprintf(text, sizeof text, "0x%x", guestCase.value);
            return text;
        default:
            return std::to_string(guestCase.value);
    }
}

// Longest run of the image; it normally finishes in well under a second.
constexpr double kFormatRunLimitSeconds = 60.0;
// Characters still in the TX FIFO and shift register when the image ends.
constexpr size_t kUnsentTail = 17;

}  // namespace

FormatFigures measureFormats(const boardsim::ElfImage &image) {
    const std::vector<GuestCase> cases = readCases(image);

    Session session(image, RunInputs{"0", "0"});
    std::string wire;
    session.onSerial([&](uint8_t c) { wire.push_back(static_cast<char>(c)); });

    // costs[case][formatter]: instructions between each begin and end marker.
    std::vector<std::vector<std::vector<uint64_t>>> costs(
        cases.size(), std::vector<std::vector<uint64_t>>(kFormatterCount));
    uint64_t openAt = 0;
    uint32_t openId = 0;
    bool open = false;
    bool done = false;
    bool badSequence = false;
    session.atAddress(functionAddress(image, "BenchMark"), [&] {
        const uint32_t id = session.argument(0);
        const uint64_t now = session.counters().firmwareInstructions;
        if ((id & kMarkerEnd) == 0) {
            openAt = now;
            openId = id;
            open = true;
            return;
        }
        const uint32_t caseIndex = id >> 16;
        const uint32_t formatter = (id >> 8) & 0xFF;
        if (!open || openId != (id & ~kMarkerEnd) || caseIndex >= cases.size() ||
            formatter >= kFormatterCount) {
            // No exception through the simulator's hooks: stop, and report after.
            badSequence = true;
            session.stop();
            return;
        }
        costs[caseIndex][formatter].push_back(now - openAt);
        open = false;
    });
    session.atAddress(functionAddress(image, "BenchDone"), [&] {
        done = true;
        session.stop();
    });
    session.run(kFormatRunLimitSeconds);
    if (badSequence) {
        throw std::runtime_error("unexpected marker sequence in the micro-benchmark image");
    }
    if (!done) {
        throw std::runtime_error("the micro-benchmark image did not finish");
    }

    FormatFigures figures;
    std::vector<uint64_t> overhead;
    for (const auto &perCase : costs) {
        overhead.insert(overhead.end(), perCase[kNone].begin(), perCase[kNone].end());
    }
    figures.markerOverhead = static_cast<double>(median(overhead));

    std::string expectedWire;
    for (size_t i = 0; i < cases.size(); i++) {
        FormatCost cost;
        cost.consoleFormat = cases[i].consoleFormat;
        cost.libcFormat = cases[i].libcFormat;
        cost.argument = describeArgument(cases[i]);
        cost.output = expectedText(cases[i]);
        auto net = [&](Formatter formatter) {
            return static_cast<double>(median(costs[i][formatter])) - figures.markerOverhead;
        };
        cost.console = net(kConsole);
        cost.libcBuffer = net(kLibcBuffer);
        cost.libcConsole = net(kLibcConsole);
        cost.calls = static_cast<uint32_t>(costs[i][kConsole].size());
        figures.cases.push_back(cost);

        // Per case the console gets the text once per UARTvprintf call, then
        // once per vsiprintf + UARTwrite call.
        for (size_t call = 0; call < costs[i][kConsole].size(); call++) {
            expectedWire += onTheWire(cost.output);
        }
        for (size_t call = 0; call < costs[i][kLibcConsole].size(); call++) {
            expectedWire += onTheWire(cost.output);
        }
    }

    // The last few characters may still be on their way out when the image
    // ends; everything sent must match, in order.
    const bool prefix = wire.size() <= expectedWire.size() &&
                        expectedWire.compare(0, wire.size(), wire) == 0;
    figures.outputsMatch = prefix && expectedWire.size() - wire.size() <= kUnsentTail;
    if (!figures.outputsMatch) {
        size_t at = 0;
        while (at < wire.size() && at < expectedWire.size() && wire[at] == expectedWire[at]) {
            at++;
        }
        figures.mismatch = "console output differs from the expected text at byte " +
                           std::to_string(at) + " of " + std::to_string(expectedWire.size());
    }
    return figures;
}

}  // namespace bench
