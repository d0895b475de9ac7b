// The relay's inbound path: what the engine delivers on a followed topic is
// checked (the frame, its origin, its topic, its sequence, its payload) and
// handed to the local bus as if sent by the relay's sink, so that the tap never
// sends it out again.
//
// Threads: onEngineMessage runs on the engine client's one delivery thread,
// for every subscription of the process, so the path's own state needs no
// lock; it takes no relay lock at all.
#pragma once

#include "IMessageSink.h"
#include "InterestReconciler.h"
#include "RelayCore.h"
#include "RelayFrame.h"

#include <string>

class InboundPath {
public:
    /// `self` is the sink the relay's messages are sent from on the bus.
    InboundPath(RelayCore& core, IMessageSink* self);
    InboundPath(const InboundPath&) = delete;
    InboundPath& operator=(const InboundPath&) = delete;

    /// A frame on the subscription whose closure is `closure`, a FollowedTopic.
    void onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size);

private:
    /// One message of a frame that passed the frame's checks: the duplicate
    /// guard, the payload, the bus. Takes the frame's strings.
    void deliver(FollowedTopic& entry, RelayFrame& frame);

    RelayCore& core;
    IMessageSink* const self;
};
