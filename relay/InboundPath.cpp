/*
 * Takes frames from the engine and delivers their messages to the local bus. onEngineMessage()
 * decodes a frame into the reused frames vector, refuses it whole on facts its messages share,
 * then runs each message through the sequence guard, the topic's loss tracker, the age test and
 * the text test. What passes goes to deliver(), which charges its bytes to the node's account and
 * sends it. The charge ends with the message itself, through GiveBack. A tally gathered over the
 * loop reaches the ledger once, at the end.
 */
#include "InboundPath.h"

#include "FrameMessage.h"
#include "LocalMessage.h"
#include "Serializer.h"
#include "SubjectMap.h"

#include <algorithm>

namespace {

// A bound on a frame received before the server has told its own.
const size_t kReceiveLimit = 64 << 20;
// How long an origin that went quiet is remembered, at the least; the relay
// keeps it well above max_late_ms, below which a replay is refused as late.
const int64_t kOriginIdleMs = 10 * 60 * 1000;
// What a message costs the host beyond its strings, roughly.
const int64_t kMessageOverhead = 256;
// A followed topic's trackers beyond this many origins start afresh.
const size_t kTrackedOrigins = 1024;

// Two digits a byte, high half first: 0x3f gives "3f", and 16 bytes give 32 characters.
std::string hexOf(const std::array<uint8_t, 16>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

/// Gives a relayed message's bytes back to its node's account when its last
/// holder lets it go, which may be after the relay is gone.
struct GiveBack {
    OriginLedger::ByteAccount account;
    int64_t bytes;
    void operator()(LocalMessage* message) const {
        account->fetch_sub(bytes, std::memory_order_relaxed);
        delete message;
    }
};

} // namespace

// The idle time is the larger of ten minutes and four times maxLateMs: 60000 keeps 600000 ms,
// while 300000 raises it to 1200000 ms.
InboundPath::InboundPath(RelayCore& c, IMessageSink* s)
    : core(c), self(s), guard(c.config.maxSequenceGap, std::max<int64_t>(kOriginIdleMs, 4 * c.config.maxLateMs)) {}

void InboundPath::onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) {
    FollowedTopic* entry = static_cast<FollowedTopic*>(closure);
    core.counters.add(RelayCounter::InFrames);
    const int64_t serverLimit = core.link.maxPayload();
    // A configured limit wins, then the server's, and kReceiveLimit serves only while neither is
    // above 0.
    const size_t limit = core.config.maxFrameBytes > 0
                             ? core.config.maxFrameBytes
                             : (serverLimit > 0 ? static_cast<size_t>(serverLimit) : kReceiveLimit);
    const FrameError error = decodeFrames(data, size, limit, frames, core.config.acceptLegacyFrames);
    if (error != FrameError::None) {
        // A frame refused whole: how many messages it held is unknown.
        core.counters.add(RelayCounter::InReceived);
        core.counters.add(RelayCounter::InMalformed);
        core.logRarely(RelayCounter::InMalformed, RelayLine::Malformed,
                       std::string("a frame from ") + subject + " was refused: " + frameErrorName(error));
        return;
    }
    // Origin, node and topic are the same for every message of a frame.
    const uint64_t count = frames.size();
    // A reference into frames, so it relies on a successful decode leaving at least one message.
    // deliver() moves strings out of the messages, so first is read before the loop and not after
    // it.
    const RelayFrame& first = frames.front();
    const std::string node = nodeOfSubject(subject);
    core.counters.add(RelayCounter::InReceived, count);
    // An empty node claims nothing and passes; from here on the subject's node is used, not the
    // frame's.
    if (!first.node.empty() && first.node != node) {
        core.counters.add(RelayCounter::InForged, count);
        core.logRarely(RelayCounter::InForged, RelayLine::Forged,
                       "a frame on the subject of node " + node + " claims to come from node " + first.node +
                           "; dropped");
        return;
    }
    if (node == core.config.node) {
        // The same node name with this relay's own instance is its own frame coming back; with
        // another instance, a second relay is using the name.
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
    // Subscriptions are made by topicHash(), so the subject alone does not prove the topic; the
    // name in the frame is compared with the one followed.
    if (first.topic != entry->topic) {
        core.counters.add(RelayCounter::InTopicMismatch, count);
        return;
    }
    if (!core.config.shares(first.topic)) {
        core.counters.add(RelayCounter::InNotShared, count);
        return;
    }
    const uint64_t nowUs = RelayCore::wallMicros();
    // Adding to the sending time, rather than subtracting it from now, keeps the unsigned sum from
    // wrapping when the sender's clock is ahead. With maxLateMs 5000, a frame sent at 10000000 us
    // is late from 15000001 us on; 0 turns the test off.
    const bool late =
        core.config.maxLateMs > 0 && first.sentAtMicros + static_cast<uint64_t>(core.config.maxLateMs) * 1000 < nowUs;
    OriginGuard::Origin& origin = guard.find(node, first.origin, RelayCore::steadyMs());
    // Done before the lookup below, since clearing would invalidate seen. An origin already
    // tracked never causes it. After a clear, each origin's next numbered message sets a new
    // starting point and counts no loss.
    if (entry->last.size() >= kTrackedOrigins && entry->last.count(origin.serial) == 0) {
        entry->last.clear();
    }
    auto seen = entry->last.find(origin.serial);
    // Looked up once for each remembered origin and kept there, so later frames need neither the
    // ledger lookup nor the conversion.
    if (!origin.bytes) {
        origin.bytes = core.ledger.bytesOf(node);
        origin.instanceHex = hexOf(first.origin);
    }
    const OriginLedger::ByteAccount& bytes = origin.bytes;
    OriginLedger::Frame tally;
    for (RelayFrame& frame : frames) {
        // Runs before every other test of a message, so a number counts as used even if the
        // message is dropped below. A duplicate must not reach the tracker, whose last number it
        // would set back.
        switch (guard.accept(origin, frame.sequence)) {
        case OriginGuard::Verdict::Duplicate:
            core.counters.add(RelayCounter::InDuplicate);
            continue;
        case OriginGuard::Verdict::NewEpoch:
            core.counters.add(RelayCounter::InNewEpoch);
            core.logRarely(RelayCounter::InNewEpoch, RelayLine::NewEpoch,
                           "a number of node " + node + " far ahead of its last one was taken as a new epoch");
            break;
        case OriginGuard::Verdict::Next:
            break;
        }
        // Zero means the message carries no topic number, so the tracker is left alone.
        if (frame.topicSequence != 0) {
            if (seen == entry->last.end()) {
                seen = entry->last.emplace(origin.serial, FollowedTopic::Seen{0, 0}).first;
            } else if (frame.topicSequence > seen->second.topicSequence + 1) {
                // Those between can never be delivered now: the guard's floor has passed them.
                const uint64_t missing = frame.topicSequence - seen->second.topicSequence - 1;
                // After number 5, number 9 means 3 missing. With several gaps in one frame, the
                // start stays at the message before the first gap, while the end moves to the
                // message after the latest.
                if (tally.lost == 0) {
                    tally.lostFromUs = seen->second.sentAtUs;
                }
                tally.lost += missing;
                tally.lostToUs = frame.sentAtMicros;
                core.counters.add(RelayCounter::InLost, missing);
            }
            // A number not above the last one is the sender starting the topic's count afresh.
            seen->second = FollowedTopic::Seen{frame.topicSequence, frame.sentAtMicros};
        }
        // Tested only after the tracker has taken the number, so that a late message is counted as
        // late and not also as lost.
        if (late) {
            ++tally.late;
            core.counters.add(RelayCounter::InLate);
            continue;
        }
        if (!carriesOnlyXmlText(frame)) {
            core.counters.add(RelayCounter::InUnreadable);
            core.logRarely(RelayCounter::InUnreadable, RelayLine::Unreadable,
                           "a message of node " + node + " holds text XML cannot carry; dropped");
            continue;
        }
        if (deliver(frame, bytes)) {
            ++tally.delivered;
        }
    }
    if (tally.late > 0) {
        core.logRarely(RelayCounter::InLate, RelayLine::Late,
                       "messages of node " + node + " arrived more than max_late_ms after they were sent; dropped");
    }
    core.ledger.record(node, origin.instanceHex, tally, nowUs);
}

bool InboundPath::deliver(RelayFrame& frame, const OriginLedger::ByteAccount& bytes) {
    // Measured before propertiesFrom() empties the strings. Strings of 1000 bytes in all cost
    // 1256.
    const int64_t cost = static_cast<int64_t>(frame.topic.size() + frame.replyTopic.size() + frame.messageType.size() +
                                              frame.userName.size() + frame.payload.size()) +
                         kMessageOverhead;
    // A total exactly at the bound is still accepted. Messages released between this test and the
    // charge below only lower the total.
    if (bytes->load(std::memory_order_relaxed) + cost > core.config.maxInboundBytes) {
        core.counters.add(RelayCounter::InOverBound);
        core.logRarely(RelayCounter::InOverBound, RelayLine::OverBound,
                       "messages of one node hold max_inbound_bytes on this host already; a message dropped");
        return false;
    }
    const CommonMessageProperties properties = propertiesFrom(frame);
    // Charged before the message exists, so that its deleter takes back exactly what was added.
    // Each return below drops the last reference held here, which also refunds a message that was
    // not delivered.
    bytes->fetch_add(cost, std::memory_order_relaxed);
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties), GiveBack{bytes, cost});
    // An empty payload is not an error: the message goes to the bus with none set.
    if (!frame.payload.empty()) {
        boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(frame.payload);
        if (!payload) {
            core.counters.add(RelayCounter::InUnreadable);
            core.logRarely(RelayCounter::InUnreadable, RelayLine::Unreadable,
                           "a message on a followed topic has a payload this host cannot read; dropped");
            return false;
        }
        message->setPayload(payload);
    }
    if (core.bus->sendMessageFrom(self, message) != MessageDispatcher::Ok) {
        core.counters.add(RelayCounter::InBusRefused);
        return false;
    }
    core.counters.add(RelayCounter::InDelivered);
    return true;
}
