// The host's message bus. Thread safe: any thread may send, subscribe and
// unsubscribe at any time. Delivery runs on the bus's own threads, except for a
// sink declared enqueue-only, which the sending thread calls.
//
// Contract:
//  - topics match exactly, byte for byte;
//  - a sink receives each message sent on a topic it subscribed to once, in the
//    order in which sendMessage accepted the messages;
//  - subscribing twice to one topic is one subscription;
//  - the recipients of a message are the sinks subscribed to its target topic when
//    sendMessage accepts it; a topic without subscribers is no failure;
//  - calls to one sink never overlap; different sinks are called in parallel;
//  - after unsubscribe(sink, "") has returned, the bus never calls that sink again,
//    also not from a delivery already under way on another thread, so the sink
//    may be destroyed right after it; messages still queued for it are dropped;
//  - after unsubscribe(sink, topic) has returned, no delivery of that topic to the
//    sink starts; one already under way on another thread may still be finishing;
//  - a sink that unsubscribes itself from inside its own onMessage is not waited
//    for (that would wait for itself): the call returns at once, the running
//    onMessage finishes normally, and no further call reaches the sink, so it may
//    even delete itself there. Unsubscribing another sink from inside onMessage
//    waits for that sink's running call; two sinks doing this to each other at the
//    same moment deadlock;
//  - a sink's onMessage that throws is logged and the delivery goes on;
//  - a tap receives every message the bus accepts, whatever its topic, in the
//    same acceptance order, except those sent with sendMessageFrom(tap, ...); a
//    tap is no subscriber (it counts neither for hasSubscribers nor for the
//    interest listener), and unsubscribe(sink, "") ends it like a subscription;
//  - a sink declared enqueue-only (declareEnqueueOnly) may be called on the
//    thread that sends, inside sendMessage or sendMessageFrom (for at most 64
//    such sinks a message; the bus threads call the others), and is otherwise
//    treated as any other: the same order, calls that never overlap, the same
//    unsubscribe guarantees. Its onMessage must only enqueue: never block, never
//    call the bus, never take a lock that a sender may hold;
//  - a tap declared lock-free (declareLockFree) is called on the sending thread
//    with the bus lock held, which orders its calls; its onMessage must take no
//    lock at all (an atomic push, a semaphore post); otherwise it is an
//    enqueue-only sink;
//  - the interest listener is called with no bus lock held, on the subscribing or
//    unsubscribing thread; the bus lock stays the innermost lock of the process;
//  - a stopped bus refuses sends, subscriptions and taps with Stopped and calls
//    no sink; what was queued waits for start(). Unsubscribing still works;
//  - status 0 is success; the failure codes are MessageDispatcher::Status and
//    never use 3.
#pragma once

#include "BusFigures.h"
#include "HostExport.h"
#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

class IMessageSink;
class ITopicInterestListener;

class VELMORA_HOST_API MessageDispatcher {
public:
    /// The results of sendMessage, subscribe and unsubscribe. 3 is never used: the
    /// service reports an unreadable payload with it.
    enum Status : int32_t {
        Ok = 0,
        NullMessage = 1, ///< sendMessage without a message
        NullSink = 2,    ///< subscribe or unsubscribe without a sink
        EmptyTopic = 4,  ///< subscribe to "", or a message whose target topic is ""
        Stopped = 5,     ///< the bus is stopped
    };

    /// The process-wide bus; never destroyed.
    static MessageDispatcher* getInstance();

    virtual ~MessageDispatcher();
    virtual int32_t sendMessage(boost::shared_ptr<LocalMessage> message);
    virtual int32_t subscribe(IMessageSink* sink, const std::string& topic);
    /// The empty topic ends every subscription of the sink.
    virtual int32_t unsubscribe(IMessageSink* sink, const std::string& topic);

    // Appended after the first three slots, whose layout plugins rely on.

    /// Makes `sink` a tap: from now on it receives every accepted message of any
    /// topic, subscribed or not. A sink that taps and also subscribes receives
    /// each message once. NullSink for null.
    virtual int32_t tap(IMessageSink* sink);
    /// sendMessage, except that `origin` (its subscriptions and its tap) is left
    /// out; a null origin leaves out nobody.
    virtual int32_t sendMessageFrom(IMessageSink* origin, boost::shared_ptr<LocalMessage> message);
    /// At most one listener; null removes it. Once this returns, the previous
    /// listener is not called again: calls under way are waited for.
    virtual void setInterestListener(ITopicInterestListener* listener);
    /// Whether any sink is subscribed to the topic now; taps do not count.
    virtual bool hasSubscribers(const std::string& topic);
    /// The topics with subscribers now, in no particular order.
    virtual std::vector<std::string> subscribedTopics();
    /// Declares that the sink's onMessage only enqueues (see above), so that
    /// sends hand it their messages on their own threads, without waking a bus
    /// thread. Lasts until unsubscribe(sink, ""). NullSink for null.
    virtual int32_t declareEnqueueOnly(IMessageSink* sink);
    /// Declares that the tap's onMessage takes no lock (see above), so that
    /// sends call it under the bus lock. Implies enqueue-only; lasts until
    /// unsubscribe(sink, ""). NullSink for null.
    virtual int32_t declareLockFree(IMessageSink* sink);
    /// sendMessageFrom, to the subscriptions made at or before
    /// `subscribedByMicros` (real time, µs since the epoch) only: a message
    /// that arrives late reaches no subscriber that came after it was sent.
    /// Taps receive it as any other.
    virtual int32_t sendMessageFromSince(IMessageSink* origin, boost::shared_ptr<LocalMessage> message,
                                         uint64_t subscribedByMicros);

    /// The bus's counts; cheap, takes no lock. Any thread.
    BusFigures figures() const;
    /// Stops delivery: waits for the calls under way, then calls no sink until
    /// start(). Not from inside a sink's onMessage (it would wait for itself).
    void stop();
    /// Resumes delivery after stop(); a bus that runs is left as it is.
    void start();

protected:
    MessageDispatcher();

private:
    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    class Bus;
    Bus* bus; ///< owned; the process-wide instance is never destroyed
};
