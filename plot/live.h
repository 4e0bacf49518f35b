// What the reader thread shares with the web server: the frames, the
// parser's counts and the state of the source.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "parser.h"
#include "ring.h"

namespace adcplot {

struct Status {
    std::string source;
    bool connected = false;
    bool ended = false;  // a file source reached its end
    double fps = 0;      // frames in the last second
    ParserCounts counts;
    std::vector<std::string> channels;
    std::string problem;  // what goes wrong (the CSV log cannot be written), for the page
};

class Live {
public:
    Live(double vref, double startEpoch, size_t ringFrames = kRingFrames)
        : ring(ringFrames), vref(vref), startEpoch(startEpoch) {}

    void setStatus(const Status &status) {
        const std::lock_guard lock(mutex_);
        status_ = status;
    }
    Status status() const {
        const std::lock_guard lock(mutex_);
        return status_;
    }

    Ring ring;
    const double vref;
    const double startEpoch;  // host time at start, seconds since 1970
    std::atomic<bool> stopping{false};

private:
    mutable std::mutex mutex_;
    Status status_;
};

}  // namespace adcplot
