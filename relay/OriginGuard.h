// The relay's one sequence guard: for every origin heard from (a node and the
// instance id its relay drew at start), the floor of the numbers accepted, for
// the whole relay rather than per subscription, so that a frame recorded and
// published again is refused whatever became of the receiver's interest.
//
// Numbers ahead of the floor by at most maxGap move it. A number further ahead
// does not: it opens a second epoch of that origin, whose floor it sets, so one
// far-fetched number can never blind the receiver to the origin's next ones.
// A number at or below a floor, within maxGap of it, is a duplicate. At most
// two epochs are kept, the one least recently moved giving way.
//
// Bounded: origins not heard for idleMs expire, and past `capacity` the least
// recently heard one goes. A replay older than either is stopped by the
// lateness bound, which must stay below idleMs (the relay sees to that).
//
// Not thread safe: used by the engine client's one delivery thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

class OriginGuard {
public:
    typedef std::array<uint8_t, 16> Instance;

    /// What is known of one origin.
    struct Origin {
        std::string key;     ///< node and instance, as the index holds them
        uint64_t serial = 0; ///< tells this origin from an earlier one under the same key
        uint64_t floor[2] = {0, 0};
        int epochs = 0;  ///< floors in use
        int current = 0; ///< the floor moved last
        int64_t lastHeardMs = 0;
        // The inbound path's, kept here so that a frame costs no look-up for them.
        std::shared_ptr<std::atomic<int64_t>> bytes; ///< what its node's messages hold here
        std::string instanceHex;
    };

    enum class Verdict { Next, Duplicate, NewEpoch };

    OriginGuard(uint64_t maxGap, int64_t idleMs, size_t capacity = 4096);
    OriginGuard(const OriginGuard&) = delete;
    OriginGuard& operator=(const OriginGuard&) = delete;

    /// The origin, made when new, heard now (steady clock). Valid until the
    /// next call of find.
    Origin& find(const std::string& node, const Instance& instance, int64_t nowMs);
    /// Whether `sequence` is new for the origin; a new one is remembered.
    Verdict accept(Origin& origin, uint64_t sequence) const;
    size_t size() const { return index.size(); }

private:
    void expire(int64_t nowMs);

    const uint64_t maxGap;
    const int64_t idleMs;
    const size_t capacity;
    std::list<Origin> order; ///< most recently heard first
    std::unordered_map<std::string, std::list<Origin>::iterator> index;
    std::string scratch; ///< the key being looked up, kept to spare an allocation per frame
    uint64_t nextSerial = 0;
};
