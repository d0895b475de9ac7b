// A histogram of delays with fixed buckets, for the time from a message's
// acceptance by the bus to its take by a GetMessage. Thread safe without a
// lock: each observation is relaxed adds to sharded counters (see Counter), so
// a take pays a clock read and three uncontended adds. Readers see each bucket
// on its own; read() sums them in one pass.
#pragma once

#include "PluginCounters.h"

#include <cstddef>
#include <cstdint>

class LatencyHistogram {
public:
    /// Upper bounds in seconds, from 100 us to the longest wait of a GetMessage
    /// (10 minutes), so that a slow poller still falls in a bucket of its own.
    static constexpr std::size_t kBuckets = 16;
    static const double kBounds[kBuckets];

    struct Reading {
        std::uint64_t cumulative[kBuckets] = {}; ///< observations at or below each bound
        std::uint64_t count = 0;
        double sumSeconds = 0;
    };

    void observeNanoseconds(std::int64_t delay);
    /// From `sentAt` (steady clock nanoseconds, as LocalMessage::sentAt) to now;
    /// nothing for a message the bus never stamped.
    void observeSince(std::int64_t sentAt);
    Reading read() const;

private:
    Counter buckets[kBuckets + 1]; ///< the last: above every bound
    Counter totalNanoseconds;
};

/// The process's one histogram of sent-to-taken delays.
LatencyHistogram& deliveryLatency();
