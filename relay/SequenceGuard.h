// The duplicate guard of one engine subscription: the last sequence number seen
// from each origin instance, for the most recent 1,024 origins. A frame whose
// number is not above the last one seen is a duplicate (a replay, or an engine
// that misbehaves); messages of one origin on one subject arrive in order.
// Not thread safe: used by the one delivery thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

class SequenceGuard {
public:
    typedef std::array<uint8_t, 16> Origin;

    explicit SequenceGuard(size_t maxOrigins = 1024) : capacity(maxOrigins) {}

    /// True, and the number remembered, when `sequence` is above the last one of
    /// `origin`; false for a duplicate.
    bool accept(const Origin& origin, uint64_t sequence);

private:
    struct Seen {
        uint64_t last;
        std::list<Origin>::iterator age; ///< place in `order`
    };
    const size_t capacity;
    std::map<Origin, Seen> seen;
    std::list<Origin> order; ///< most recently seen first
};
