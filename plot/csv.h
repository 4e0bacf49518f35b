// CSV rows of frames: host time (ISO 8601, UTC, milliseconds), seconds since
// start, then each channel in counts and in volts.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parser.h"

namespace adcplot {

// The one counts-to-volts rule, boardsim's too: volts = counts × vref / 4095,
// 4095 counts being the converter's reference (3.3 V unless --vref says
// otherwise).
constexpr double kDefaultVref = 3.3;
constexpr double kFullScale = 4095;

// "host_time,seconds,AIN0,AIN0_V,AIN1,AIN1_V" and a line feed.
std::string csvHeader(const std::vector<std::string> &channels);

// `epochSeconds`: host time of the frame; `seconds`: since start.
void appendCsvRow(std::string &out, double epochSeconds, double seconds, const double *values,
                  size_t channels, double vref);

// "2026-12-24T15:04:05.123Z"
std::string isoTime(double epochSeconds);
// "20261224T150405Z": for file names, which some file systems and tools
// refuse with colons.
std::string fileTime(double epochSeconds);

// The --csv file: rows are written through a buffer, flushed at least once a
// second, and on close.
class CsvLog {
public:
    CsvLog() = default;
    CsvLog(const CsvLog &) = delete;
    CsvLog &operator=(const CsvLog &) = delete;
    ~CsvLog() { close(); }

    bool open(const std::string &path);  // false: errno says why
    // A header goes out before the first row and again when a channel was
    // added since (a new header row names them all).
    void write(const std::vector<std::string> &channels, double epochSeconds, double seconds,
               const Frame &frame, double vref);
    // Flushes when the last flush is a second old; call often.
    void tick();
    bool close();  // flushes; false when a write failed
    bool failed() const { return failed_; }
    // Why the first failed write failed (strerror), once one has.
    const std::string &failure() const { return failure_; }

private:
    void flush();
    void fail();

    std::FILE *file_ = nullptr;
    size_t headerChannels_ = 0;
    std::string buffer_;
    std::chrono::steady_clock::time_point lastFlush_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace adcplot
