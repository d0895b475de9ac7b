#include "RelayStats.h"

namespace {

const char* const kNames[] = {
    "out.seen",
    "out.published",
    "out.dropped.queue",
    "out.dropped.disconnected",
    "out.dropped.too_large",
    "out.dropped.not_shared",
    "out.publish_errors",
    "out.dropped.stop",
    "in.received",
    "in.delivered",
    "in.malformed",
    "in.echo",
    "in.node_collision",
    "in.topic_mismatch",
    "in.duplicate",
    "in.unreadable",
    "in.not_shared",
    "in.slow_consumer",
    "in.bus_refused",
    "engine.reconnects",
    "engine.permission_errors",
    "subs.active",
    "subs.wait_timeouts",
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(RelayCounter::Count_), "a name per counter");

} // namespace

const char* RelayStats::name(RelayCounter counter) {
    return kNames[static_cast<size_t>(counter)];
}

std::string RelayStats::summary() const {
    std::string text;
    for (size_t i = 0; i < static_cast<size_t>(RelayCounter::Count_); ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kNames[i];
        text += '=';
        text += std::to_string(values[i].value.load(std::memory_order_relaxed));
    }
    return text;
}

uint64_t RelayStats::outDropped() const {
    return get(RelayCounter::OutDroppedQueue) + get(RelayCounter::OutDroppedDisconnected) +
           get(RelayCounter::OutDroppedTooLarge) + get(RelayCounter::OutDroppedNotShared) +
           get(RelayCounter::OutPublishErrors) + get(RelayCounter::OutDroppedStop);
}
