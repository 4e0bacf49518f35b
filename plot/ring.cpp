/*
 * Keeps the newest capacity_ frames in parallel arrays, seconds_ and one values_ vector per
 * channel, behind one mutex. A frame is named by a sequence number that only grows; slot() turns
 * it into an index by modulo, and oldest() gives the first one still held. push() overwrites the
 * oldest slot once the ring is full, and the readers copy out what they need, so no result points
 * into the arrays after the lock is released.
 */
#include "ring.h"

#include <algorithm>
#include <cmath>

namespace adcplot {

Ring::Ring(size_t capacity) : capacity_(capacity), seconds_(capacity) {}

void Ring::push(double seconds, const Frame &frame, size_t channels) {
    const std::lock_guard lock(mutex_);
    // A channel that turns up late gets a whole vector of NaN, so the frames stored before it read
    // as missing, not as 0.
    for (; channels_ < channels; ++channels_) {
        values_[channels_].assign(capacity_, std::nanf(""));
    }
    const size_t at = slot(next_);
    seconds_[at] = seconds;
    for (size_t c = 0; c < channels_; ++c) values_[c][at] = static_cast<float>(frame.values[c]);
    ++next_;
}

uint64_t Ring::next() const {
    const std::lock_guard lock(mutex_);
    return next_;
}

size_t Ring::channels() const {
    const std::lock_guard lock(mutex_);
    return channels_;
}

double Ring::latestSeconds() const {
    const std::lock_guard lock(mutex_);
    return next_ ? seconds_[slot(next_ - 1)] : 0;
}

Slice Ring::since(uint64_t from, size_t max) const {
    const std::lock_guard lock(mutex_);
    Slice out;
    out.first = std::max(from, oldest());
    out.channels = channels_;
    const uint64_t end = std::min<uint64_t>(next_, out.first + max);
    if (end <= out.first) return out;
    const size_t n = static_cast<size_t>(end - out.first);
    out.seconds.reserve(n);
    for (size_t c = 0; c < channels_; ++c) out.values[c].reserve(n);
    for (uint64_t seq = out.first; seq < end; ++seq) {
        const size_t at = slot(seq);
        out.seconds.push_back(seconds_[at]);
        for (size_t c = 0; c < channels_; ++c) out.values[c].push_back(values_[c][at]);
    }
    return out;
}

// Binary search by time, so push() must be given seconds that do not go backwards. It takes no
// lock itself: range() and columns() call it with mutex_ held, and a std::mutex must not be locked
// twice by one thread.
uint64_t Ring::lowerBound(double seconds) const {
    uint64_t lo = oldest();
    uint64_t hi = next_;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (seconds_[slot(mid)] < seconds) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::pair<uint64_t, uint64_t> Ring::range(double from, double to) const {
    const std::lock_guard lock(mutex_);
    const uint64_t first = lowerBound(from);
    uint64_t last = first;
    while (last < next_ && seconds_[slot(last)] <= to) ++last;
    return {first, last};
}

std::vector<Column> Ring::columns(double dt, int64_t k0, int64_t k1, uint64_t &next) const {
    std::vector<Column> out;
    const std::lock_guard lock(mutex_);
    next = next_;
    if (!(dt > 0) || k1 < k0) return out;
    for (uint64_t seq = lowerBound(static_cast<double>(k0) * dt); seq < next_; ++seq) {
        const size_t at = slot(seq);
        const double t = seconds_[at];
        const auto k = static_cast<int64_t>(std::floor(t / dt));
        if (k > k1) break;
        if (k < k0) continue;  // rounding at the first column's edge
        if (out.empty() || out.back().k != k) {
            out.emplace_back();
            out.back().k = k;
            out.back().firstSeconds = t;
        }
        Column &column = out.back();
        ++column.frames;
        for (size_t c = 0; c < channels_; ++c) {
            const float v = values_[c][at];
            if (std::isnan(v)) continue;
            Column::Channel &ch = column.channel[c];
            if (ch.count == 0) {
                // The first value sets both ends. Values 2, 5, 1 then give min 1, max 5 and
                // minFirst false, because the last new extreme was the minimum.
                ch.min = ch.max = v;
            } else if (v < ch.min) {
                ch.min = v;
                ch.minFirst = false;
            } else if (v > ch.max) {
                ch.max = v;
                ch.minFirst = true;
            }
            ch.sum += v;
            ++ch.count;
        }
    }
    return out;
}

}  // namespace adcplot
