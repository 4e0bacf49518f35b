// The board's signals as a logic analyser would record them: UART0's TX and
// RX lines bit by bit (idle high, start bit, data bits least significant
// first, parity, stop bits), the pins of GPIO ports A and E, the two analog
// inputs in volts, and the number of the active exception.
//
// The board tells it what happens; the models report some of it after the
// fact (a UART hands over a frame once it has ended), so changes are held
// and handed to the sink in time order once nothing earlier can come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "chip/devices/gpio.h"
#include "chip/devices/uart.h"
#include "chip/uart_frame.h"

namespace boardsim {

struct SignalInfo {
    const char *scope;  // the block it belongs to
    const char *name;   // unique across scopes: what --vcd-signals takes
    bool real;          // a real value (volts, a number); else one wire
    const char *meaning;
};

// Where the changes go, in time order (equal times in the order they
// happened). `id` indexes the signals given to begin().
class SignalSink {
public:
    virtual ~SignalSink() = default;
    virtual void begin(const std::vector<const SignalInfo *> &signals) = 0;
    // A wire's level: '0', '1', 'z' (nothing drives it) or 'x' (something
    // the board does not model drives it).
    virtual void level(Picos when, unsigned id, char level) = 0;
    virtual void value(Picos when, unsigned id, double value) = 0;
    // The run ended at `when`.
    virtual void end(Picos when) = 0;
};

class SignalTrace {
public:
    // Every signal, in the order a file lists them.
    static const std::vector<SignalInfo> &signals();
    // The signals named in a comma-separated list of signal names and
    // block (scope) names, a block standing for all of its signals; empty
    // text: all. Throws std::invalid_argument for an unknown name, listing
    // the names.
    static std::vector<bool> select(const std::string &names);

    // The analog inputs' levels in volts, by channel (0, 1) and time.
    using Analog = std::function<double(unsigned channel, Picos when)>;
    // The analog inputs are sampled every this long.
    static constexpr Picos kAnalogPeriod = 100 * kPicosPerMicrosecond;

    SignalTrace(SignalSink &sink, std::vector<bool> selected);

    // The board at reset: the inputs' levels and the two ports.
    void start(Analog analog, const Gpio &portA, const Gpio &portE);
    // A frame that left UART0's TX pin (in the UART's format), or arrived
    // on its RX line (in the sender's).
    void transmitted(const Uart::Frame &frame) {
        onFrame(kTx, frame.byte, FrameFormat::ofLcrh(frame.lcrh), frame.start, frame.end - frame.start, 0);
    }
    void received(const Uart::LineFrame &frame) {
        onFrame(kRx, frame.byte, frame.format, frame.start, frame.span, frame.spanBits);
    }
    // A port's registers were written (at `now`): its pins may have changed.
    void portWritten(Picos now, const Gpio &port);
    // The core entered or left an exception: IPSR's number now (0: none).
    void exception(Picos now, unsigned number);
    // Hands over every change up to `settled`: nothing earlier can come
    // any more. The analog inputs are sampled up to `now` first.
    void settle(Picos now, Picos settled);
    // The run ended at `now`: everything goes out.
    void finish(Picos now);

private:
    static constexpr unsigned kTx = 0;
    static constexpr unsigned kRx = 1;
    static constexpr unsigned kPortPins = 8;
    static constexpr unsigned kPorts = 2;  // A, E
    static constexpr size_t kPins = size_t{kPorts} * kPortPins;

    // How a pin is driven: by nothing ('z'), by its output latch, by
    // UART0's TX or RX line, or by a block the board does not model ('x').
    enum class Drive : uint8_t { None, Latch, Tx, Rx, Other };
    struct Pin {
        Drive drive = Drive::None;
        char latch = '0';
    };
    struct Event {
        Picos when;
        enum class Kind : uint8_t { Line, Pin, Analog, Exception } kind;
        unsigned index;  // line, pin (port * 8 + pin) or channel
        char level;      // Line, Pin's latch
        Drive drive;     // Pin
        double value;    // Analog, Exception
    };

    // Bit k of the frame from start + span * k / spanBits (0: the format's
    // bits).
    void onFrame(unsigned line, uint8_t byte, const FrameFormat &format, Picos start, Picos span,
                 unsigned spanBits);
    void push(const Event &event) { pending_.push_back(event); }
    void emit(const Event &event);
    void emitPin(Picos when, unsigned pin);
    void sampleAnalog(Picos until);
    static Pin pinOf(const Gpio &port, unsigned portIndex, unsigned pin);

    SignalSink &sink_;
    std::vector<int> id_;  // the sink's id for each signal, -1 if not recorded
    Analog analog_;
    Picos nextSample_ = 0;
    std::vector<Event> pending_;
    Picos handedOver_ = 0;  // changes up to this time have gone out
    bool finished_ = false;
    // State as of the last change handed over.
    std::array<char, 2> line_{'1', '1'};
    std::array<Pin, kPins> pins_{};
    // As the ports were last written (so only changes are queued).
    std::array<Pin, kPins> written_{};
};

}  // namespace boardsim
