/*
 * Turns the board's activity into level and value changes for a sink, in order of time. UART
 * frames, port writes and exceptions are queued as events; settle() adds the analog samples, sorts
 * the queue and hands over what is due, and finish() drains the rest. start() has to run before
 * these, as it opens the sink and writes the state at time 0. Pin state is held twice: written_
 * follows the port writes as they come, pins_ follows the events as they go out.
 */
#include "board/signal_trace.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace boardsim {

namespace {

// Where each group of signals sits in the table below.
constexpr unsigned kTxSignal = 0;  // then uart0_rx: a line's signal is kTxSignal + the line
// The pins fill 2 to 17, port A before port E, so PE3 is 2 + 8 + 3 = 13. These indexes have to
// match the order in which makeSignals() fills the table.
constexpr unsigned kFirstPinSignal = 2;
constexpr unsigned kFirstAnalogSignal = 18;
constexpr unsigned kExceptionSignal = 20;

// UART0's pins on port A and their function number in PCTL.
constexpr unsigned kRxPin = 0;
constexpr unsigned kTxPin = 1;
constexpr uint32_t kUartFunction = 1;

std::vector<SignalInfo> makeSignals() {
    std::vector<SignalInfo> out = {
        {"uart0", "uart0_tx", false, "UART0's TX line (PA1) as on the wire"},
        {"uart0", "uart0_rx", false, "UART0's RX line (PA0) as the host drives it"},
    };
    static const char *const kPinNames[] = {"pa0", "pa1", "pa2", "pa3", "pa4", "pa5", "pa6", "pa7",
                                            "pe0", "pe1", "pe2", "pe3", "pe4", "pe5", "pe6", "pe7"};
    for (unsigned i = 0; i < 16; ++i) out.push_back({i < 8 ? "gpioa" : "gpioe", kPinNames[i], false, "pin"});
    out.push_back({"analog", "ain0", true, "AIN0's input (PE3), volts"});
    out.push_back({"analog", "ain1", true, "AIN1's input (PE2), volts"});
    out.push_back({"core", "exception", true, "the active exception's number (IPSR), 0 in thread mode"});
    return out;
}

// Strips spaces only, not tabs; a text of nothing but spaces becomes empty, which select()
// refuses.
std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Built on the first call and kept from then on, so the pointers into it that start() gives the
// sink stay valid.
const std::vector<SignalInfo> &SignalTrace::signals() {
    static const std::vector<SignalInfo> table = makeSignals();
    return table;
}

std::vector<bool> SignalTrace::select(const std::string &names) {
    const std::vector<SignalInfo> &all = signals();
    std::vector<bool> out(all.size(), false);
    size_t from = 0;
    // With <=, the empty name after a trailing comma is seen too: "pa0," goes round again at from
    // = 4 and is refused, while "pa0" ends with from = 4 past its size of 3. An empty list is
    // refused the same way.
    while (from <= names.size()) {
        size_t comma = names.find(',', from);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = trimmed(names.substr(from, comma - from));
        from = comma + 1;
        bool known = false;
        for (size_t i = 0; i < all.size(); ++i) {
            // The search goes on after a match because a scope selects several signals: "gpioa"
            // sets eight.
            if (name == all[i].name || name == all[i].scope) {
                out[i] = true;
                known = true;
            }
        }
        if (known) continue;
        std::string list;
        std::string scopes;
        for (const SignalInfo &signal : all) {
            list += (list.empty() ? "" : ", ") + std::string(signal.name);
            if (scopes.find(signal.scope) == std::string::npos) {
                scopes += (scopes.empty() ? "" : ", ") + std::string(signal.scope);
            }
        }
        std::string why = name.empty() ? "empty signal name" : "unknown signal '" + name + "'";
        why += "; the signals: ";
        why += list;
        why += "; or a block for all of its own: ";
        why += scopes;
        throw std::invalid_argument(why);
    }
    return out;
}

// Selected signals get consecutive ids in table order and the others -1, so selecting entries 1
// and 20 gives them ids 0 and 1. A list that is too short is padded with unselected signals.
SignalTrace::SignalTrace(SignalSink &sink, std::vector<bool> selected) : sink_(sink) {
    selected.resize(signals().size(), false);
    int next = 0;
    std::transform(selected.begin(), selected.end(), std::back_inserter(id_),
                   [&next](bool on) { return on ? next++ : -1; });
}

SignalTrace::Pin SignalTrace::pinOf(const Gpio &port, unsigned portIndex, unsigned pin) {
    const uint32_t bit = 1u << pin;
    Pin out;
    out.latch = (port.latch() & bit) ? '1' : '0';
    if ((port.afsel() & bit) && (port.den() & bit)) {
        // PCTL has four bits for each pin: with 0x11, pins 0 and 1 both have function 1, which on
        // port A makes them Rx and Tx. Any other function stays Other, whose level is not known
        // here.
        const uint32_t function = (port.pctl() >> (4 * pin)) & 0xF;
        out.drive = Drive::Other;
        if (portIndex == 0 && function == kUartFunction && pin == kTxPin) out.drive = Drive::Tx;
        if (portIndex == 0 && function == kUartFunction && pin == kRxPin) out.drive = Drive::Rx;
    } else if (!(port.afsel() & bit) && (port.den() & bit) && (port.dir() & bit)) {
        out.drive = Drive::Latch;
    }
    // Otherwise an input, an analog pin or one left alone: the board
    // drives none of them.
    return out;
}

void SignalTrace::start(Analog analog, const Gpio &portA, const Gpio &portE) {
    analog_ = std::move(analog);
    std::vector<const SignalInfo *> recorded;
    // This is the order in which the constructor gave out the ids, so a signal's id is its index
    // in the list the sink gets.
    for (size_t i = 0; i < id_.size(); ++i) {
        if (id_[i] >= 0) recorded.push_back(&signals()[i]);
    }
    sink_.begin(recorded);
    for (unsigned pin = 0; pin < kPortPins; ++pin) {
        // Both copies start equal, so the first port write queues only the pins it changes.
        pins_[pin] = written_[pin] = pinOf(portA, 0, pin);
        pins_[kPortPins + pin] = written_[kPortPins + pin] = pinOf(portE, 1, pin);
    }
    for (const unsigned line : {kTx, kRx}) {
        if (id_[kTxSignal + line] >= 0) sink_.level(0, static_cast<unsigned>(id_[kTxSignal + line]), line_[line]);
    }
    for (unsigned pin = 0; pin < pins_.size(); ++pin) emitPin(0, pin);
    if (id_[kExceptionSignal] >= 0) sink_.value(0, static_cast<unsigned>(id_[kExceptionSignal]), 0);
}

void SignalTrace::onFrame(unsigned line, uint8_t byte, const FrameFormat &format, Picos start, Picos span,
                          unsigned spanBits) {
    // The frame's bits from its format: start (low), the data bits least
    // significant first, the parity bit, the stop bits (high).
    const unsigned bits = format.bits();
    // `span` is the time of `spanBits` bits, which may differ from the frame's own count; 0 means
    // that it covers the whole frame.
    if (!spanBits) spanBits = bits;
    if (finished_ || span == 0) return;
    const uint32_t levels = format.levels(byte);
    char previous = '1';  // the idle line, or the last frame's stop bit
    for (unsigned i = 0; i < bits; ++i) {
        const char level = (levels >> i & 1) ? '1' : '0';
        // Only edges are queued: 0xFF without parity gives two, low at bit 0 and high at bit 1.
        if (level == previous) continue;
        previous = level;
        // Multiplying first, in 128 bits, leaves room for the product and keeps rounding from
        // adding up over the bits. With a span of 1000 for 10 bits, bit 3 starts 300 after the
        // frame does.
        const Picos when = start + static_cast<Picos>(static_cast<unsigned __int128>(span) * i / spanBits);
        push({when, Event::Kind::Line, line, level, Drive::None, 0});
    }
}

void SignalTrace::portWritten(Picos now, const Gpio &port) {
    const unsigned portIndex = port.letter() == 'A' ? 0 : 1;
    for (unsigned pin = 0; pin < kPortPins; ++pin) {
        const Pin state = pinOf(port, portIndex, pin);
        // Compared with the last write and not with pins_, which lags behind while events wait in
        // the queue.
        Pin &last = written_[portIndex * kPortPins + pin];
        if (state.drive == last.drive && state.latch == last.latch) continue;
        last = state;
        push({now, Event::Kind::Pin, portIndex * kPortPins + pin, state.latch, state.drive, 0});
    }
}

void SignalTrace::exception(Picos now, unsigned number) {
    push({now, Event::Kind::Exception, 0, 0, Drive::None, static_cast<double>(number)});
}

void SignalTrace::sampleAnalog(Picos until) {
    const bool wanted = id_[kFirstAnalogSignal] >= 0 || id_[kFirstAnalogSignal + 1] >= 0;
    // The time moves on even when nothing is sampled. A late call makes up each period it missed,
    // sampling at that period's own time and not at `until`.
    for (; nextSample_ <= until; nextSample_ += kAnalogPeriod) {
        if (!wanted || !analog_) continue;
        for (unsigned channel = 0; channel < 2; ++channel) {
            if (id_[kFirstAnalogSignal + channel] < 0) continue;
            push({nextSample_, Event::Kind::Analog, channel, 0, Drive::None, analog_(channel, nextSample_)});
        }
    }
}

// Works from pins_ and line_, so emit() has to update these before it calls this. 'z' is a pin the
// board does not drive, 'x' one that another function drives.
void SignalTrace::emitPin(Picos when, unsigned pin) {
    const int id = id_[kFirstPinSignal + pin];
    if (id < 0) return;
    char level = 'z';
    switch (pins_[pin].drive) {
        case Drive::None: break;
        case Drive::Latch: level = pins_[pin].latch; break;
        case Drive::Tx: level = line_[kTx]; break;
        case Drive::Rx: level = line_[kRx]; break;
        case Drive::Other: level = 'x'; break;
    }
    sink_.level(when, static_cast<unsigned>(id), level);
}

void SignalTrace::emit(const Event &event) {
    // Nothing is handed over before what already went out: a file's times
    // only rise.
    const Picos when = std::max(event.when, handedOver_);
    switch (event.kind) {
        case Event::Kind::Line: {
            // Kept even when the line itself is not selected, since a selected pin routed to it
            // takes its level from here.
            line_[event.index] = event.level;
            if (id_[kTxSignal + event.index] >= 0) {
                sink_.level(when, static_cast<unsigned>(id_[kTxSignal + event.index]), event.level);
            }
            // A pin routed to the line carries it.
            const Drive routed = event.index == kTx ? Drive::Tx : Drive::Rx;
            for (unsigned pin = 0; pin < pins_.size(); ++pin) {
                if (pins_[pin].drive == routed) emitPin(when, pin);
            }
            break;
        }
        case Event::Kind::Pin:
            pins_[event.index] = {event.drive, event.level};
            emitPin(when, event.index);
            break;
        case Event::Kind::Analog:
            // Needs no check of the id: sampleAnalog() queues selected channels only.
            sink_.value(when, static_cast<unsigned>(id_[kFirstAnalogSignal + event.index]), event.value);
            break;
        case Event::Kind::Exception:
            if (id_[kExceptionSignal] >= 0) sink_.value(when, static_cast<unsigned>(id_[kExceptionSignal]), event.value);
            break;
    }
    handedOver_ = when;
}

void SignalTrace::settle(Picos now, Picos settled) {
    if (finished_) return;
    sampleAnalog(now);
    // Stable, so events of the same time keep the order they were queued in, and the later of two
    // writes to a pin wins.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Event &a, const Event &b) { return a.when < b.when; });
    // Events at `settled` itself go out; later ones, such as the coming edges of a frame queued
    // whole, wait for another call.
    const auto ready = std::find_if(pending_.begin(), pending_.end(),
                                    [settled](const Event &event) { return event.when > settled; });
    for (auto it = pending_.begin(); it != ready; ++it) emit(*it);
    pending_.erase(pending_.begin(), ready);
}

void SignalTrace::finish(Picos now) {
    if (finished_) return;
    // Has to come before finished_ is set, as settle() does nothing after that. Edges later than
    // `now` go out as well, so the end time may lie past `now`.
    settle(now, kNever);
    finished_ = true;
    sink_.end(std::max(now, handedOver_));
}

}  // namespace boardsim
