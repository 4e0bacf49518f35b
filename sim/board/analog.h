// Analog input signals for the ADC channels, built from a short text:
//
//   1.65V  1650mV  2048                 a constant (volts, millivolts, or 12-bit counts)
//   sine:FREQ:MIN:MAX                   starts at the midpoint, rising
//   triangle:FREQ:MIN:MAX               starts at MIN, reaches MAX at half a period
//   square:FREQ:MIN:MAX                 MAX for the first half period, then MIN
//   csv:FILE                            TIME,LEVEL points, interpolated linearly
//
// FREQ is `1Hz`, `0.5Hz`, `2kHz` or a bare number of hertz; MIN and MAX are
// levels written like the constants. A bare level is always counts (0..4095),
// on the command line and in CSV files alike. A CSV file is read once, front
// to back (a pipe or FIFO works); its times are written as --duration's
// (500ms, 1.5s, 0), '#' starts a comment, a UTF-8 byte-order mark is skipped
// and a first line in which no field starts like a number is a header.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace boardsim {

struct AnalogError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

class AnalogSource {
public:
    virtual ~AnalogSource() = default;
    // The input voltage at a simulated time (seconds since reset).
    virtual double volts(double seconds) const = 0;
};

// Throws AnalogError naming the part of the source text it could not use.
std::unique_ptr<AnalogSource> parseAnalogSource(std::string_view source);

// The CSV form from text in memory; `name` (usually the file name) prefixes
// every error as "name:LINE: ...", control bytes escaped.
std::unique_ptr<AnalogSource> parseCsvSource(std::string_view text, std::string_view name);

constexpr double kReferenceVolts = 3.3;
constexpr uint32_t kFullScaleCounts = 4095;

// The 12-bit conversion: round(v / 3.3 * 4095), clamped to 0..4095 (NaN gives 0).
uint32_t voltsToCounts(double volts);

// Conversion noise: a deterministic sequence of offsets in counts, roughly
// normal with a standard deviation of `lsb` counts (never beyond 6 * lsb), from
// its own PRNG so that a seed gives the same offsets on every platform.
// All offsets are 0 when lsb == 0. Throws AnalogError for a negative,
// non-finite or larger than full-scale lsb.
class Noise {
public:
    Noise(uint64_t seed, double lsb);
    int32_t next();

private:
    uint64_t state_;
    double lsb_;
};

}  // namespace boardsim
