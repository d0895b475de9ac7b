// The bus's own counts, as MessageDispatcher::figures() reads them: what it
// accepted, what reached a sink, what it threw away, and how far one sink's
// backlog ever grew. A plain value; each figure was read on its own.
#pragma once

#include <cstdint>

struct BusFigures {
    std::uint64_t sent = 0;      ///< messages sendMessage accepted (status 0)
    std::uint64_t delivered = 0; ///< onMessage calls that returned (or threw)
    std::uint64_t dropped = 0;   ///< queued for a sink when it unsubscribed
    /// The most messages one sink ever had waiting for its onMessage.
    std::uint64_t backlogHighWater = 0;
    std::uint64_t sinks = 0;         ///< sinks subscribed to at least one topic now
    std::uint64_t subscriptions = 0; ///< (sink, topic) pairs subscribed now
    bool running = true;             ///< false between stop() and start()
};
