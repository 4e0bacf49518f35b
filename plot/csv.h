// CSV rows of frames: host time (ISO 8601, UTC, milliseconds), seconds since
// start, then each channel in counts and in volts.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parser.h"

namespace adcplot {

// 3.3 V full scale over 4096 counts unless --vref says otherwise.
constexpr double kDefaultVref = 3.3;
constexpr double kFullScale = 4096;

// "host_time,seconds,AIN0,AIN0_V,AIN1,AIN1_V" and a line feed.
std::string csvHeader(const std::vector<std::string> &channels);

// `epochSeconds`: host time of the frame; `seconds`: since start.
void appendCsvRow(std::string &out, double epochSeconds, double seconds, const double *values,
                  size_t channels, double vref);

// "2026-12-24T15:04:05.123Z"
std::string isoTime(double epochSeconds);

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

private:
    void flush();

    std::FILE *file_ = nullptr;
    size_t headerChannels_ = 0;
    std::string buffer_;
    std::chrono::steady_clock::time_point lastFlush_;
    bool failed_ = false;
};

}  // namespace adcplot
