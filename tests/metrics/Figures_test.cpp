// The delivery-latency histogram's buckets and the waiting calls' age bands.
#include "LatencyHistogram.h"
#include "WaitAges.h"

#include <gtest/gtest.h>

TEST(LatencyHistogramTest, EachDelayCountsInTheFirstBucketAtOrAboveIt) {
    LatencyHistogram histogram;
    // 100 us exactly, just over it, 1 s, past the last bound, and a clock step back.
    for (std::int64_t delay : {100000LL, 100001LL, 1000000000LL, 700000000000LL, -5LL}) {
        histogram.observeNanoseconds(delay);
    }
    histogram.observeSince(0); // never stamped: not counted
    const LatencyHistogram::Reading r = histogram.read();
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(r.cumulative[0], 2u); // the step back counts as 0, and 100 us itself
    EXPECT_EQ(r.cumulative[1], 3u);
    EXPECT_EQ(r.cumulative[10], 3u); // 0.25 s
    EXPECT_EQ(r.cumulative[11], 4u); // 1 s
    EXPECT_EQ(r.cumulative[LatencyHistogram::kBuckets - 1], 4u);
    EXPECT_NEAR(r.sumSeconds, 701.0002, 1e-6);
}

TEST(WaitAgesTest, WaitsFallInTheBandOfTheirAgeUntilTheyEnd) {
    WaitAges ages;
    const std::int64_t start = 5000;
    const std::int64_t first = ages.beginAt(start);
    ages.beginAt(start + 290);
    const std::int64_t last = ages.beginAt(start + 300);
    std::int64_t bands[WaitAges::kBands];
    ages.readAt(start + 300, bands);
    // Ages 0, 10 and 300 s.
    EXPECT_EQ(bands[0], 1);
    EXPECT_EQ(bands[1], 0);
    EXPECT_EQ(bands[2], 1);
    EXPECT_EQ(bands[3], 0);
    EXPECT_EQ(bands[4], 1);
    ages.end(first);
    ages.end(last);
    ages.readAt(start + 300, bands);
    EXPECT_EQ(bands[0] + bands[1] + bands[2] + bands[3] + bands[4], 1);
    EXPECT_EQ(bands[2], 1);
}
