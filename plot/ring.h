// The last hour of frames, in memory of a fixed size, shared between the
// reader thread (one writer) and the web server's threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "parser.h"

namespace adcplot {

// An hour at the board's 480 frames a second.
constexpr size_t kRingFrames = 3600 * 480;

// Frames between two sequence numbers, oldest first; `first` may be later
// than asked for when older frames were already overwritten.
struct Slice {
    uint64_t first = 0;
    std::vector<double> seconds;
    std::array<std::vector<float>, kMaxChannels> values;  // `channels` of them filled
    size_t channels = 0;
    size_t size() const { return seconds.size(); }
};

// What a time column of width `dt` seconds holds: column k covers
// [k * dt, (k + 1) * dt) seconds since start.
struct Column {
    int64_t k = 0;
    uint32_t frames = 0;
    double firstSeconds = 0;  // of the column's first frame
    struct Channel {
        float min = 0, max = 0;
        bool minFirst = true;  // the minimum came before the maximum
        double sum = 0;
        uint32_t count = 0;    // frames with a value for this channel
    };
    std::array<Channel, kMaxChannels> channel{};
};

class Ring {
public:
    explicit Ring(size_t capacity = kRingFrames);

    // `channels`: how many channels the parser knows now.
    void push(double seconds, const Frame &frame, size_t channels);

    uint64_t next() const;  // sequence number the next frame will get
    size_t channels() const;
    double latestSeconds() const;  // 0 before the first frame

    // Up to `max` frames from sequence number `from` on.
    Slice since(uint64_t from, size_t max) const;
    // Frames with seconds in [from, to], as sequence numbers [first, last).
    std::pair<uint64_t, uint64_t> range(double from, double to) const;
    // Columns k0..k1 of width dt that hold frames (empty ones left out), of
    // the frames before sequence number `next`, which it sets.
    std::vector<Column> columns(double dt, int64_t k0, int64_t k1, uint64_t &next) const;

private:
    size_t slot(uint64_t seq) const { return static_cast<size_t>(seq % capacity_); }
    uint64_t oldest() const { return next_ > capacity_ ? next_ - capacity_ : 0; }
    uint64_t lowerBound(double seconds) const;  // first seq at or after

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<double> seconds_;
    std::array<std::vector<float>, kMaxChannels> values_;
    size_t channels_ = 0;
    uint64_t next_ = 0;
};

}  // namespace adcplot
