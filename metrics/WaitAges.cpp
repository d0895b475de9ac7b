/*
 * Keeps a ring of counters indexed by the second a wait began. The token is that second itself, so
 * end() finds the slot without a search and must run once for each begin.
 */
#include "WaitAges.h"

#include <chrono>

const std::int64_t WaitAges::kBandBelow[kBands - 1] = {1, 10, 60, 300};
const char* const WaitAges::kBandNames[kBands] = {"under_1s", "1s_to_10s", "10s_to_1m", "1m_to_5m", "5m_and_over"};

std::int64_t WaitAges::nowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t WaitAges::beginAt(std::int64_t second) {
    slots[static_cast<std::size_t>(second) % kSlots].fetch_add(1, std::memory_order_relaxed);
    return second;
}

void WaitAges::end(std::int64_t token) {
    slots[static_cast<std::size_t>(token) % kSlots].fetch_sub(1, std::memory_order_relaxed);
}

void WaitAges::readAt(std::int64_t now, std::int64_t (&bands)[kBands]) const {
    for (std::int64_t& band : bands) {
        band = 0;
    }
    // Stopping at age == now keeps the second from going negative. A wait begun at second 1030
    // sits in slot 6 and is found at now 1035 as age 5.
    for (std::int64_t age = 0; age < static_cast<std::int64_t>(kSlots) && age <= now; ++age) {
        const std::int64_t waiting =
            slots[static_cast<std::size_t>(now - age) % kSlots].load(std::memory_order_relaxed);
        if (waiting <= 0) {
            continue;
        }
        std::size_t band = 0;
        // A bound belongs to the band above it: age 9 gives band 1, age 10 band 2.
        while (band < kBands - 1 && age >= kBandBelow[band]) {
            ++band;
        }
        bands[band] += waiting;
    }
}

WaitAges& getMessageWaitAges() {
    // Never destroyed, as the plugin's counters.
    static WaitAges* ages = new WaitAges;
    return *ages;
}
