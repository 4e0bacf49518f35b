/*
 * Turns frames into CSV text and writes it to a file through a memory buffer. The free functions
 * only build strings; the log adds headers and rows to its buffer and hands it to stdio when it
 * reaches 65536 bytes, when enough time has passed at a tick, or on close. A write error is
 * remembered, and logging goes on.
 */
#include "csv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace adcplot {

std::string csvHeader(const std::vector<std::string> &channels) {
    std::string out = "host_time,seconds";
    for (const std::string &name : channels) {
        out += ',';
        out += name;
        out += ',';
        out += name;
        out += "_V";
    }
    out += '\n';
    return out;
}

namespace {

// Room for any finite double in fixed notation (1e308 has 309 digits).
void appendNumber(std::string &out, const char *format, double value) {
    char text[400];
    const int n = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length it wanted, which may exceed the array, so the count is capped at
    // the 399 characters really there.
    if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

}  // namespace

std::string isoTime(double epochSeconds) {
    // Rounded down once, in milliseconds, so that seconds and fraction come from the same number:
    // 12.3456 gives 12345, then 12 s and 345 ms.
    const auto ms = static_cast<long long>(std::floor(epochSeconds * 1000));
    const std::time_t whole = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string fileTime(double epochSeconds) {
    const std::time_t whole = static_cast<std::time_t>(std::floor(epochSeconds));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

void appendCsvRow(std::string &out, double epochSeconds, double seconds, const double *values,
                  size_t channels, double vref) {
    out += isoTime(epochSeconds);
    appendNumber(out, ",%.6f", seconds);
    for (size_t c = 0; c < channels; ++c) {
        const double v = values[c];
        if (std::isnan(v)) {
            // NaN leaves both the count and the volt field empty, so later columns stay in place.
            out += ",,";
            continue;
        }
        // Whole counts print as they came; other firmware's fractions keep
        // their digits.
        appendNumber(out, v == std::floor(v) && std::fabs(v) < 1e15 ? ",%.0f" : ",%.10g", v);
        // With a vref of 3.3, 2048 counts print as 1.650403.
        appendNumber(out, ",%.6f", v * vref / kFullScale);
    }
    out += '\n';
}

bool CsvLog::open(const std::string &path) {
    file_ = std::fopen(path.c_str(), "w");
    lastFlush_ = std::chrono::steady_clock::now();
    return file_ != nullptr;
}

void CsvLog::write(const std::vector<std::string> &channels, double epochSeconds, double seconds,
                   const Frame &frame, double vref) {
    if (!file_) return;
    if (channels.size() != headerChannels_) {
        buffer_ += csvHeader(channels);
        headerChannels_ = channels.size();
    }
    appendCsvRow(buffer_, epochSeconds, seconds, frame.values.data(), channels.size(), vref);
    if (buffer_.size() >= 1 << 16) flush();
}

void CsvLog::tick() {
    if (file_ && std::chrono::steady_clock::now() - lastFlush_ >= std::chrono::milliseconds(500)) {
        flush();
    }
}

void CsvLog::flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) fail();
    // Cleared after a failed write too, so the buffer does not grow while the disk stays full;
    // those rows are lost.
    buffer_.clear();
    if (std::fflush(file_) != 0) fail();
    lastFlush_ = std::chrono::steady_clock::now();
}

void CsvLog::fail() {
    if (!failed_) failure_ = std::strerror(errno);
    failed_ = true;
}

bool CsvLog::close() {
    if (!file_) return !failed_;
    flush();
    // The pointer is invalid after fclose even when it fails, hence the null; a second close()
    // then only returns the result.
    if (std::fclose(file_) != 0) fail();
    file_ = nullptr;
    return !failed_;
}

}  // namespace adcplot
