// The relay's outbound queue: bounded, first in first out, filled by the bus's
// threads and emptied a batch at a time by the one sender thread. A push wakes
// the sender only when it waits for that many messages, so a busy sender costs
// its producers no wake-ups and takes the lock once per batch, not once per
// message.
// Thread safe: any thread may push; one thread takes.
#pragma once

#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>

class OutboundQueue {
public:
    typedef boost::shared_ptr<LocalMessage> MessagePtr;

    explicit OutboundQueue(size_t maxItems) : capacity(maxItems) {}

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
    boost::mutex lock; ///< innermost; guards the three below
    boost::condition_variable nonEmpty;
    std::deque<MessagePtr> items BOOST_THREAD_GUARDED_BY(lock);
    size_t takerWants BOOST_THREAD_GUARDED_BY(lock) = 0; ///< 0: the taker does not wait
    bool stopped BOOST_THREAD_GUARDED_BY(lock) = false;
};
