// The relay's counters: every message the relay sees, sends, receives or drops
// is counted under one of these names. Atomics; any thread may count and read.
// Each on a cache line of its own: the senders' threads count out.seen while
// the relay's own threads count the rest, and a shared line would bounce.
#pragma once

#include "FigureBoard.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum class RelayCounter {
    OutSeen,                ///< accepted by the local bus and seen by the tap
    OutPublished,           ///< handed to the engine's client
    OutDroppedQueue,        ///< the outbound queue was full
    OutDroppedDisconnected, ///< no engine and no room in the outage buffer
    OutDroppedTooLarge,     ///< the frame exceeds the engine's bound; stayed local
    OutDroppedNotShared,    ///< the topic is outside share_prefixes
    OutPublishErrors,       ///< the engine's client refused for another reason
    OutDroppedStop,         ///< still queued when the stop's drain time ran out
    InReceived,             ///< messages in what the engine delivered; a refused frame counts as one
    InDelivered,            ///< handed to the local bus
    InMalformed,            ///< the frame was refused by the decoder
    InEcho,                 ///< our own message came back
    InNodeCollision,        ///< another relay publishes under our node name
    InTopicMismatch,        ///< the frame's topic is not the subscription's
    InDuplicate,            ///< a sequence number not above the last one seen
    InUnreadable,           ///< a payload type this host does not know
    InNotShared,
    InSlowConsumer, ///< the engine's client dropped inbound messages
    InBusRefused,
    EngineReconnects,
    EnginePermissionErrors,
    EngineAuthErrors, ///< attempts the engine refused for the credentials
    EngineTlsErrors,  ///< attempts that failed in TLS: certificate, server name, TLS wanted
    SubsActive,       ///< engine subscriptions held now (a level, not a count)
    SubsWaitTimeouts, ///< SubscribeTopic calls that stopped waiting for the engine
    OutFrames,        ///< engine messages published; one carries one or more messages
    InFrames,         ///< engine messages received
    InForged,         ///< the frame's node is not its subject's
    InLate,           ///< sent longer ago than max_late_ms
    InLost,           ///< known missing: gaps in an origin's numbers on a topic
    InNewEpoch,       ///< a number far ahead of its origin's, taken as a new epoch
    InOverBound,      ///< its node's messages held max_inbound_bytes here already
    Count_,
};

class RelayStats {
public:
    void add(RelayCounter counter, uint64_t amount = 1) {
        values[static_cast<size_t>(counter)].value.fetch_add(amount, std::memory_order_relaxed);
    }
    void set(RelayCounter counter, uint64_t value) {
        values[static_cast<size_t>(counter)].value.store(value, std::memory_order_relaxed);
    }
    uint64_t get(RelayCounter counter) const {
        return values[static_cast<size_t>(counter)].value.load(std::memory_order_relaxed);
    }
    /// The counter's dotted name, such as "out.dropped.queue".
    static const char* name(RelayCounter counter);
    /// Every counter as "name=value", separated by spaces, in declaration order.
    std::string summary() const;
    /// The sum of every outbound drop.
    uint64_t outDropped() const;
    /// Every counter as the metrics page shows it (velmora_relay_...).
    void appendFigures(std::vector<Figure>& out) const;

private:
    struct alignas(64) Cell {
        std::atomic<uint64_t> value{0};
    };
    Cell values[static_cast<size_t>(RelayCounter::Count_)];
};
