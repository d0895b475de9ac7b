// The relay's inbound path: what the engine delivers on a followed topic is
// checked and handed to the local bus as if sent by the relay's sink, so that
// the tap never sends it out again. In turn: the frame's layout; its node
// against the node of the subject that carried it (engine permissions make the
// subject's node the one authenticated fact); echoes and name collisions; the
// topic; the origin's numbers (one guard for the whole relay); gaps, counted as
// lost; the age; every string against the XML text rule that SOAP input obeys;
// the bytes the node's messages hold here; the payload.
//
// Threads: onEngineMessage runs on the engine client's one delivery thread,
// for every subscription of the process, so the guard and the followed
// topics' trackers need no lock; the path takes no relay lock, only the
// ledger's innermost one, once a frame.
#pragma once

#include "IMessageSink.h"
#include "InterestReconciler.h"
#include "OriginGuard.h"
#include "OriginLedger.h"
#include "RelayCore.h"
#include "RelayFrame.h"

#include <string>
#include <vector>

class InboundPath {
public:
    /// `self` is the sink the relay's messages are sent from on the bus.
    InboundPath(RelayCore& core, IMessageSink* self);
    InboundPath(const InboundPath&) = delete;
    InboundPath& operator=(const InboundPath&) = delete;

    /// A frame on the subscription whose closure is `closure`, a FollowedTopic.
    void onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size);

private:
    /// Hands one checked message to the bus; false when it was not delivered.
    /// Takes the frame's strings.
    bool deliver(RelayFrame& frame, const OriginLedger::ByteAccount& bytes);

    RelayCore& core;
    IMessageSink* const self;
    OriginGuard guard;
    std::vector<RelayFrame> frames; ///< the frame being handled, kept to reuse its room
};
