/*
 * Files each delay under one bucket and adds it to a running total; the cumulative counts are
 * worked out only in read().
 */
#include "LatencyHistogram.h"

#include <chrono>

const double LatencyHistogram::kBounds[kBuckets] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,     0.25,   1,     5,      30,    120,  600};

void LatencyHistogram::observeNanoseconds(std::int64_t delay) {
    if (!kCountersOn) {
        return;
    }
    if (delay < 0) {
        delay = 0;
    }
    const double seconds = static_cast<double>(delay) / 1e9;
    std::size_t at = 0;
    // A delay equal to a bound stays in that bound's bucket: 0.001 s stops at index 3, while 700 s
    // passes all 16 bounds and lands at index 16, the extra bucket.
    while (at < kBuckets && seconds > kBounds[at]) {
        ++at;
    }
    buckets[at].add();
    totalNanoseconds.add(static_cast<std::uint64_t>(delay));
}

void LatencyHistogram::observeSince(std::int64_t sentAt) {
    if (!kCountersOn || sentAt == 0) {
        return;
    }
    observeNanoseconds(std::chrono::steady_clock::now().time_since_epoch().count() - sentAt);
}

LatencyHistogram::Reading LatencyHistogram::read() const {
    Reading reading;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        running += buckets[i].read();
        reading.cumulative[i] = running;
    }
    // Built on the sum above, so count is never below the last cumulative value, even while other
    // threads add.
    reading.count = running + buckets[kBuckets].read();
    reading.sumSeconds = static_cast<double>(totalNanoseconds.read()) / 1e9;
    return reading;
}

LatencyHistogram& deliveryLatency() {
    // Never destroyed, as the plugin's counters.
    static LatencyHistogram* histogram = new LatencyHistogram;
    return *histogram;
}
