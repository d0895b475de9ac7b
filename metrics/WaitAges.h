// How long the GetMessage calls waiting now have waited, in bands. A wait
// counts itself in the slot of the second it began and leaves that slot when
// it ends; a read turns each slot's second into an age. Waits end within ten
// minutes (and at a stop), so a ring of 1,024 seconds never holds two seconds
// in one slot. Thread safe without a lock: relaxed atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class WaitAges {
public:
    /// Band upper bounds in seconds; the last band is everything older.
    static constexpr std::size_t kBands = 5;
    static const std::int64_t kBandBelow[kBands - 1];
    static const char* const kBandNames[kBands];

    /// A wait begins now; returns the token that ends it.
    std::int64_t begin() { return beginAt(nowSecond()); }
    void end(std::int64_t token);
    /// Waiting calls per band, read now.
    void read(std::int64_t (&bands)[kBands]) const { readAt(nowSecond(), bands); }

    /// As begin() and read(), at a given second of the steady clock.
    std::int64_t beginAt(std::int64_t second);
    void readAt(std::int64_t now, std::int64_t (&bands)[kBands]) const;

private:
    static constexpr std::size_t kSlots = 1024;
    static std::int64_t nowSecond();
    std::atomic<std::int64_t> slots[kSlots] = {};
};

/// The process's one record of waiting GetMessage calls.
WaitAges& getMessageWaitAges();
