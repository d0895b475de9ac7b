// A sink's hold on the bus it joined: its destructor ends every subscription,
// tap and declaration of that sink on that bus, with the bus's guarantee that
// no call reaches the sink afterwards, also none already under way on another
// thread (it is waited for).
//
// Declare it as the sink's last member, so that it is destroyed first: by the
// time the sink's other members go, no bus thread is inside onMessage. A sink
// that writes no destructor of its own is then safe to destroy at any time.
//
// Threads: constructed and destroyed by the sink's owner; bus() from any thread.
// Not from inside the sink's own onMessage on another sink's membership of a
// sink that does the same to it (the bus's rule for mutual unsubscribes holds).
#pragma once

#include "HostExport.h"

class IMessageSink;
class MessageDispatcher;

class VELMORA_HOST_API BusMembership {
public:
    /// `sink` is the sink that holds this membership; `bus` may be any bus, the
    /// process-wide one when null.
    explicit BusMembership(IMessageSink* sink, MessageDispatcher* bus = nullptr);
    ~BusMembership();

    BusMembership(const BusMembership&) = delete;
    BusMembership& operator=(const BusMembership&) = delete;

    MessageDispatcher* bus() const { return dispatcher; }

private:
    IMessageSink* const sink;            ///< constant after construction
    MessageDispatcher* const dispatcher; ///< constant after construction; never owned
};
