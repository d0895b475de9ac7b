#include "InboundPath.h"

#include "LocalMessage.h"
#include "Serializer.h"
#include "SubjectMap.h"
#include "UUId.h"

#include <vector>

namespace {

// A bound on a frame received before the server has told its own.
const size_t kReceiveLimit = 64 << 20;

} // namespace

InboundPath::InboundPath(RelayCore& c, IMessageSink* s) : core(c), self(s) {}

void InboundPath::onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) {
    FollowedTopic* entry = static_cast<FollowedTopic*>(closure);
    core.counters.add(RelayCounter::InFrames);
    const int64_t serverLimit = core.link.maxPayload();
    const size_t limit = core.config.maxFrameBytes > 0
                             ? core.config.maxFrameBytes
                             : (serverLimit > 0 ? static_cast<size_t>(serverLimit) : kReceiveLimit);
    std::vector<RelayFrame> frames;
    const FrameError error = decodeFrames(data, size, limit, frames);
    if (error != FrameError::None) {
        // A frame refused whole: how many messages it held is unknown.
        core.counters.add(RelayCounter::InReceived);
        core.counters.add(RelayCounter::InMalformed);
        core.logRarely(RelayCounter::InMalformed, RelayLine::Malformed,
                       std::string("a frame from ") + subject + " was refused: " + frameErrorName(error));
        return;
    }
    // Origin and topic are the same for every message of a frame.
    const uint64_t count = frames.size();
    const RelayFrame& first = frames.front();
    core.counters.add(RelayCounter::InReceived, count);
    if (nodeOfSubject(subject) == core.config.node) {
        if (first.origin == core.instance) {
            core.counters.add(RelayCounter::InEcho, count);
        } else {
            core.counters.add(RelayCounter::InNodeCollision, count);
            core.logRarely(RelayCounter::InNodeCollision, RelayLine::NodeCollision,
                           "another relay publishes as node " + core.config.node + " in domain " + core.config.domain +
                               ": node names must be unique; its messages are dropped");
        }
        return;
    }
    if (first.topic != entry->topic) {
        core.counters.add(RelayCounter::InTopicMismatch, count);
        return;
    }
    if (!core.config.shares(first.topic)) {
        core.counters.add(RelayCounter::InNotShared, count);
        return;
    }
    for (RelayFrame& frame : frames) {
        deliver(*entry, frame);
    }
}

void InboundPath::deliver(FollowedTopic& entry, RelayFrame& frame) {
    if (!entry.guard.accept(frame.origin, frame.sequence)) {
        core.counters.add(RelayCounter::InDuplicate);
        return;
    }
    CommonMessageProperties properties;
    properties.messageId = UUId(frame.messageId);
    properties.sessionId = UUId(frame.sessionId);
    properties.messageType = std::move(frame.messageType);
    properties.priority = frame.priority;
    properties.replyTopic = std::move(frame.replyTopic);
    properties.targetTopic = std::move(frame.topic);
    properties.userName = std::move(frame.userName);
    properties.deliveryMode =
        frame.deliveryMode == 1 ? CommonMessageProperties::Persistent : CommonMessageProperties::NonPersistent;
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    if (!frame.payload.empty()) {
        boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(frame.payload);
        if (!payload) {
            core.counters.add(RelayCounter::InUnreadable);
            core.logRarely(RelayCounter::InUnreadable, RelayLine::Unreadable,
                           "a message on a followed topic has a payload this host cannot read; dropped");
            return;
        }
        message->setPayload(payload);
    }
    if (core.bus->sendMessageFrom(self, message) != MessageDispatcher::Ok) {
        core.counters.add(RelayCounter::InBusRefused);
        return;
    }
    core.counters.add(RelayCounter::InDelivered);
}
