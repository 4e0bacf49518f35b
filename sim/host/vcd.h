// A Value Change Dump (IEEE 1364) of the board's signals, as logic-analyser
// programs read it (GTKWave, sigrok-cli's vcd input): a header naming each
// signal, then the times in nanoseconds of the board's clock, each with the
// changes at it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/signal_trace.h"

namespace boardsim {

class VcdWriter final : public SignalSink {
public:
    explicit VcdWriter(std::ostream &out) : out_(out) {}

    void begin(const std::vector<const SignalInfo *> &signals) override;
    void level(Picos when, unsigned id, char level) override;
    void value(Picos when, unsigned id, double value) override;
    void end(Picos when) override;

    // The identifier code of the n-th signal: printable characters, without
    // '#' and '$', which some readers take for a time or a keyword.
    static std::string code(unsigned n);

private:
    void change(Picos when, unsigned id, std::string text);
    void writeTime();

    std::ostream &out_;
    std::vector<std::string> codes_;
    std::vector<std::string> real_;     // "r" for a real, "" for a wire, by id
    std::vector<std::string> written_;  // the value last written, by id
    std::vector<std::string> staged_;   // the value at the current time, by id
    std::vector<unsigned> stagedIds_;   // ids with a staged value, in order
    uint64_t time_ = 0;                 // ns of the staged changes
    bool timeWritten_ = false;          // "#time_" is in the file
};

}  // namespace boardsim
