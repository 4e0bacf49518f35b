// The hour of frames: a small ring that wraps shows what a full one does
// after an hour (oldest frames gone, searches across the seam).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ring.h"

namespace {

using adcplot::Column;
using adcplot::Frame;
using adcplot::Ring;

// Frame i at i * 10 ms: channel 0 is `values[i]`, channel 1 is NaN on odd
// frames.
void fill(Ring &ring, const std::vector<double> &values) {
    for (size_t i = 0; i < values.size(); ++i) {
        Frame frame;
        frame.values[0] = values[i];
        if (i % 2 == 0) frame.values[1] = static_cast<double>(i);
        ring.push(static_cast<double>(i) * 0.01, frame, 2);
    }
}

TEST(Ring, KeepsTheNewestFramesAcrossTheSeam) {
    std::vector<double> values;
    for (int i = 0; i < 25; ++i) values.push_back(100 + i);
    Ring ring(10);
    fill(ring, values);  // frames 15..24 remain
    EXPECT_EQ(ring.next(), 25u);
    EXPECT_DOUBLE_EQ(ring.latestSeconds(), 0.24);

    const adcplot::Slice all = ring.since(0, 100);  // asks for frames long gone
    EXPECT_EQ(all.first, 15u);
    ASSERT_EQ(all.size(), 10u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all.values[0][i], 115 + static_cast<float>(i));
        EXPECT_DOUBLE_EQ(all.seconds[i], (15 + static_cast<double>(i)) * 0.01);
    }
    const adcplot::Slice some = ring.since(20, 3);
    EXPECT_EQ(some.first, 20u);
    EXPECT_EQ(some.size(), 3u);
    EXPECT_EQ(ring.since(25, 10).size(), 0u);

    struct Range {
        double from, to;
        uint64_t first, last;
    };
    const Range ranges[] = {
        {0.0, 1.0, 15, 25},      // all that is left
        {0.175, 0.205, 18, 21},  // across the seam (slot 0 holds frame 20)
        {0.2, 0.2, 20, 21},      // one frame, its time exactly
        {0.3, 0.4, 25, 25},      // after the newest
        {0.0, 0.1, 15, 15},      // before the oldest kept
    };
    for (const Range &r : ranges) {
        EXPECT_EQ(ring.range(r.from, r.to), std::make_pair(r.first, r.last)) << r.from << ".." << r.to;
    }
}

TEST(Ring, ColumnsHoldMinMaxInTheirOrderSumAndCount) {
    // Columns of 40 ms: frames 0-3, 4-7, 8-9.
    Ring ring(16);
    fill(ring, {5, 9, 1, 7, 3, 3, 3, 3, 8, 2});
    uint64_t next = 0;
    const std::vector<Column> columns = ring.columns(0.04, 0, 5, next);
    EXPECT_EQ(next, 10u);
    ASSERT_EQ(columns.size(), 3u);
    struct Expected {
        int64_t k;
        uint32_t frames;
        float min, max;
        bool minFirst;
        double sum;
        uint32_t count1;  // channel 1 has every other frame
    };
    const Expected expected[] = {
        {0, 4, 1, 9, false, 22, 2},  // max 9 then min 1
        {1, 4, 3, 3, true, 12, 2},
        {2, 2, 2, 8, false, 10, 1},
    };
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column &c = columns[i];
        const Expected &e = expected[i];
        EXPECT_EQ(c.k, e.k);
        EXPECT_EQ(c.frames, e.frames);
        EXPECT_DOUBLE_EQ(c.firstSeconds, static_cast<double>(e.k) * 0.04);
        EXPECT_EQ(c.channel[0].min, e.min) << i;
        EXPECT_EQ(c.channel[0].max, e.max) << i;
        EXPECT_EQ(c.channel[0].minFirst, e.minFirst) << i;
        EXPECT_DOUBLE_EQ(c.channel[0].sum, e.sum);
        EXPECT_EQ(c.channel[0].count, e.frames);
        EXPECT_EQ(c.channel[1].count, e.count1) << "NaN is no value";
    }
    // A range of columns that holds no frame, and one that starts mid-ring.
    EXPECT_TRUE(ring.columns(0.04, 10, 20, next).empty());
    const std::vector<Column> tail = ring.columns(0.04, 2, 2, next);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].frames, 2u);
}

}  // namespace
