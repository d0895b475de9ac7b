// The relay's outbound queue: bounded, first in first out, filled by the tap and
// emptied a batch at a time by the one sender thread. Lock-free, since the bus
// calls the tap with its own lock held: a push is a ring write and, only when
// the sender waits for that many messages, a semaphore post. A busy sender
// costs its producers no wake-ups.
// Threads: pushes must not overlap (the bus never overlaps its calls to one
// sink, and orders them); one thread takes; stop() from any thread.
#pragma once

#include "LocalMessage.h"

#include <boost/lockfree/spsc_queue.hpp>
#include <boost/shared_ptr.hpp>

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

class OutboundQueue {
public:
    typedef boost::shared_ptr<LocalMessage> MessagePtr;

    explicit OutboundQueue(size_t maxItems);
    ~OutboundQueue();

    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    /// False, and nothing added, when the queue holds `capacity` messages.
    bool push(MessagePtr message);
    /// Moves every queued message to the end of `out`, waiting up to timeoutUs
    /// (0: not at all) while fewer than `wanted` (at least 1) are queued; false
    /// when none came (or the queue is stopped and empty).
    bool takeAll(std::deque<MessagePtr>& out, int64_t timeoutUs, size_t wanted = 1);
    /// Releases the taker; later pushes still succeed.
    void stop();

private:
    const size_t capacity;
    boost::lockfree::spsc_queue<MessagePtr> ring;
    /// What the waiting taker wants queued before it is woken; 0 while it does
    /// not wait. The push that reaches it swaps it to 0 and posts, once.
    std::atomic<size_t> takerWants{0};
    std::atomic<bool> stopped{false};
    sem_t wake;
};
