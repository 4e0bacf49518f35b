/*
 * Turns a stream of signal changes into VCD text, writing a time only when something really
 * changed at it. begin() writes the header and sizes the tables that the signal ids index. After
 * that, level() and value() only stage text through change(), and a change at a different
 * nanosecond makes writeTime() flush the previous one. end() flushes the last staged time, so
 * without it those changes never reach the stream.
 */
#include "host/vcd.h"

#include <cstdio>

namespace boardsim {

namespace {

constexpr Picos kPicosPerNanosecond = 1000;

// Rounds to the nearest nanosecond: 1499 ps gives 1 and 1500 ps gives 2.
uint64_t nanoseconds(Picos when) { return (when + kPicosPerNanosecond / 2) / kPicosPerNanosecond; }

}  // namespace

// Writes n in base 92, lowest digit first: 0 gives "!", 91 gives "~" and 92 gives the two
// characters !" in that order.
std::string VcdWriter::code(unsigned n) {
    static const std::string alphabet = [] {
        std::string out;
        for (char c = '!'; c <= '~'; ++c) {
            if (c != '#' && c != '$') out += c;
        }
        return out;
    }();
    std::string out;
    do {
        out += alphabet[n % alphabet.size()];
        n /= static_cast<unsigned>(alphabet.size());
    } while (n);
    return out;
}

void VcdWriter::begin(const std::vector<const SignalInfo *> &signals) {
    out_ << "$version boardsim $end\n$timescale 1ns $end\n$scope module board $end\n";
    std::string scope;
    for (unsigned i = 0; i < signals.size(); ++i) {
        const SignalInfo &signal = *signals[i];
        // Only neighbouring signals share a scope block, so a scope that comes back later in the
        // list is opened again.
        if (signal.scope != scope) {
            if (!scope.empty()) out_ << "$upscope $end\n";
            scope = signal.scope;
            out_ << "$scope module " << scope << " $end\n";
        }
        codes_.push_back(code(i));
        real_.emplace_back(signal.real ? "r" : "");
        out_ << "$var " << (signal.real ? "real 64 " : "wire 1 ") << codes_.back() << ' ' << signal.name
             << " $end\n";
    }
    if (!scope.empty()) out_ << "$upscope $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n";
    written_.assign(signals.size(), "");
    staged_.assign(signals.size(), "");
}

void VcdWriter::level(Picos when, unsigned id, char level) { change(when, id, std::string(1, level)); }

void VcdWriter::value(Picos when, unsigned id, double value) {
    char text[32];
    // The trailing space separates a real number from its identifier code; a one-character level
    // is written without one.
    std::snprintf(text, sizeof text, "%.6g ", value);
    change(when, id, text);
}

void VcdWriter::writeTime() {
    // Only the last value a signal took at a time counts, and only if it
    // differs from what the file already says.
    for (const unsigned id : stagedIds_) {
        if (staged_[id] != written_[id]) {
            if (!timeWritten_) out_ << '#' << time_ << '\n';
            timeWritten_ = true;
            out_ << real_[id] << staged_[id] << codes_[id] << '\n';
            written_[id] = staged_[id];
        }
        staged_[id].clear();
    }
    stagedIds_.clear();
}

void VcdWriter::change(Picos when, unsigned id, std::string text) {
    if (id >= staged_.size()) return;
    const uint64_t time = nanoseconds(when);
    if (time != time_) {
        writeTime();
        time_ = time;
        timeWritten_ = false;
    }
    // An empty string means nothing is staged, so an id that changes repeatedly within one
    // nanosecond is listed once.
    if (staged_[id].empty()) stagedIds_.push_back(id);
    staged_[id] = std::move(text);
}

void VcdWriter::end(Picos when) {
    writeTime();
    const uint64_t time = nanoseconds(when);
    // A closing time makes the dump last until the end of the run, even when no signal changed
    // near it.
    if (time > time_ || !timeWritten_) out_ << '#' << time << '\n';
    out_.flush();
}

}  // namespace boardsim
