#include "RelaySender.h"

#include "PersistentPath.h"

#include "Serializer.h"
#include "SubjectMap.h"

#include <boost/thread/lock_guard.hpp>

#include <sys/prctl.h>

#include <algorithm>

namespace {

// How long an idle sender sleeps before it looks at the stop again.
const int64_t kIdleWaitUs = 1000 * 1000;
// Topics whose subjects the sender keeps: a hash per message would be its
// largest cost after the write itself.
const size_t kSubjectCacheSize = 4096;
const size_t kCachedTopicBytes = 256; ///< so that the cache stays near 1 MiB at most
// Topics numbered on their own, so that a receiver following only some can
// tell a lost message from one it never wanted.
const size_t kTopicCounters = 65536;
// A backlog at least this long is framed on the helpers too. Below it the
// sender keeps up alone, and waking them cost more than it saved (measured:
// from 64 on, 16 busy connections lost 0.03 of their rate).
const size_t kParallelFraming = 256;
const size_t kFramingSlice = 1024;
const unsigned long kSenderTimerSlackNs = 5000;

} // namespace

RelaySender::RelaySender(RelayCore& c) : core(c), outbound(c.config.outboundQueue) {}

void RelaySender::start() {
    framing.reset(new HelperThreads(core.config.framingThreads));
    sender = boost::thread([this] { senderLoop(); });
}

void RelaySender::stop() {
    outbound.stop();
    if (sender.joinable()) {
        sender.join();
    }
    framing.reset();
}

void RelaySender::offer(MessagePtr message) {
    core.counters.add(RelayCounter::OutSeen);
    if (!core.config.shares(message->getTargetTopic())) {
        core.counters.add(RelayCounter::OutDroppedNotShared);
        return;
    }
    if (!outbound.push(std::move(message))) {
        // Counted only: this runs under the bus lock, which must not wait
        // on the log. The relay's sender thread says so.
        core.counters.add(RelayCounter::OutDroppedQueue);
    }
}

void RelaySender::reportQueueDrops(uint64_t& reported) {
    const uint64_t dropped = core.counters.get(RelayCounter::OutDroppedQueue);
    if (dropped != reported) {
        reported = dropped;
        core.logRarely(RelayCounter::OutDroppedQueue, RelayLine::QueueFull,
                       "the outbound queue is full; a message stays local");
    }
}

void RelaySender::senderLoop() {
    // The gather's waits are short; the default slack (50 us) would stretch them.
    prctl(PR_SET_TIMERSLACK, kSenderTimerSlackNs, 0, 0, 0);
    std::deque<MessagePtr> batch;
    uint64_t queueDrops = 0;
    for (;;) {
        // With a pack open, only what is queued already may join it, unless
        // the messages come faster than one at a time (see gatherUs): a lone
        // message goes out at once.
        size_t wanted = 1;
        const int64_t waitUs = pack.empty() ? idleWaitUs(wanted) : gatherUs(wanted);
        const bool took = outbound.takeAll(batch, waitUs, wanted);
        reportQueueDrops(queueDrops);
        if (!took) {
            if (!pack.empty()) {
                publishPack();
                continue;
            }
            boost::lock_guard<boost::mutex> guard(core.stateLock);
            if (core.stopping) {
                return; // stopped and empty
            }
            continue;
        }
        // The server's bound, read once a round: the client takes a lock for it.
        const size_t limit = core.frameLimit();
        wallMinusSteadyUs = static_cast<int64_t>(RelayCore::wallMicros()) - RelayCore::steadyUs();
        const size_t taken = batch.size();
        const uint64_t divertedBefore = diverted;
        while (!batch.empty()) {
            if (drainTimeOver()) {
                // The stop's drain time is over: count what is left and go.
                outbound.takeAll(batch, 0);
                const size_t left = batch.size() + pack.size();
                pack.clear();
                core.counters.add(RelayCounter::OutDroppedStop, left);
                core.log(RelayLine::DrainRanOut,
                         std::to_string(left) + " queued message(s) not sent: the stop's drain time ran out");
                return;
            }
            // Not while persistent messages wait for the engine: framing them
            // faster would only hold them longer, on cores the host's senders want.
            if (batch.size() >= kParallelFraming && framing->helpers() > 0 &&
                (persistent == nullptr || !persistent->backlogged())) {
                packInParallel(batch, limit);
                continue;
            }
            addToPack(frameOf(batch.front()), limit);
            batch.pop_front();
        }
        if (taken >= 2 && diverted != divertedBefore && core.config.batchWaitUs > 0) {
            burstUntilUs = RelayCore::steadyUs() + core.config.batchWaitUs;
        }
    }
}

int64_t RelaySender::idleWaitUs(size_t& wanted) const {
    wanted = 1;
    const int64_t now = RelayCore::steadyUs();
    if (now >= burstUntilUs) {
        return kIdleWaitUs;
    }
    // Persistent messages leave no pack open to gather in; while they come
    // in bursts, a batch of them is waited for all the same: a wake-up per
    // message costs the sending thread a system call under the bus lock.
    wanted = core.config.maxBatchMessages;
    return burstUntilUs - now;
}

int64_t RelaySender::gatherUs(size_t& wanted) const {
    wanted = 1;
    if (core.config.batchWaitUs == 0 || pack.size() < 2 || pack.size() >= core.config.maxBatchMessages) {
        return 0;
    }
    // Only while packs leave often: the first burst after a quiet spell goes at once.
    const int64_t now = RelayCore::steadyUs();
    if (now - lastPublishUs >= core.config.batchWaitUs) {
        return 0;
    }
    const int64_t left = packOpenedUs + core.config.batchWaitUs - now;
    if (left <= 0) {
        return 0;
    }
    // Woken early only for a full pack.
    wanted = core.config.maxBatchMessages - pack.size();
    return left;
}

bool RelaySender::drainTimeOver() {
    boost::lock_guard<boost::mutex> guard(core.stateLock);
    return core.stopping && RelayCore::steadyMs() > core.drainDeadlineMs;
}

void RelaySender::packInParallel(std::deque<MessagePtr>& batch, size_t limit) {
    // A slice at a time, so that the first of a long backlog leave early.
    const size_t count = std::min(batch.size(), kFramingSlice);
    std::vector<RelayFrame> frames(count);
    framing->forEach(count, [&](size_t i) {
        frames[i] = frameOf(batch[i]);
        batch[i].reset(); // the last reference frees the message on this thread
    });
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
    for (RelayFrame& frame : frames) {
        addToPack(std::move(frame), limit);
    }
}

const std::string& RelaySender::subjectOf(const std::string& topic) {
    if (topic.size() > kCachedTopicBytes) {
        uncachedSubject = messageSubject(core.config.domain, topicHash(topic), core.config.node);
        return uncachedSubject;
    }
    auto found = subjects.find(topic);
    if (found != subjects.end()) {
        return found->second;
    }
    if (subjects.size() >= kSubjectCacheSize) {
        subjects.clear();
    }
    return subjects.emplace(topic, messageSubject(core.config.domain, topicHash(topic), core.config.node))
        .first->second;
}

RelayFrame RelaySender::frameOf(const MessagePtr& message) const {
    RelayFrame frame;
    frame.origin = core.instance;
    frame.priority = message->getPriority();
    frame.deliveryMode = message->getDeliveryMode() == CommonMessageProperties::Persistent ? 1 : 0;
    frame.topic = message->getTargetTopic();
    frame.replyTopic = message->getReplyTopic();
    frame.messageType = message->getMessageType();
    frame.messageId = message->getMessageId().getValue();
    frame.sessionId = message->getSessionId().getValue();
    frame.userName = message->getUserName();
    // The bus's acceptance, not the pack's leaving, is what receivers bound by
    // max_late_ms: time spent here while the engine stalls counts as well.
    const int64_t acceptedUs = message->sentAt() / 1000;
    if (acceptedUs > 0) {
        frame.sentAtMicros = static_cast<uint64_t>(acceptedUs + wallMinusSteadyUs);
    }
    if (message->getPayload()) {
        frame.payload = Serializer::getInstance()->serialize(message->getPayload());
    }
    return frame;
}

void RelaySender::addToPack(RelayFrame frame, size_t limit) {
    if (persistent != nullptr && persistent->takes(frame)) {
        ++diverted;
        persistent->publish(std::move(frame), limit); // held through an outage: no outage-buffer rule
        return;
    }
    const size_t alone = frameSize(frame, core.config.node, core.config.frameVersion);
    if (alone > limit) {
        core.counters.add(RelayCounter::OutDroppedTooLarge);
        core.logRarely(RelayCounter::OutDroppedTooLarge, RelayLine::TooLarge,
                       "a message of " + std::to_string(alone) + " bytes is over the engine's bound of " +
                           std::to_string(limit) + "; it stays local");
        return;
    }
    if (core.config.outageBuffer == 0 && !core.engineUp) {
        core.counters.add(RelayCounter::OutDroppedDisconnected);
        core.logRarely(RelayCounter::OutDroppedDisconnected, RelayLine::NoEngine, "no engine; a message stays local");
        return;
    }
    const size_t entry = batchEntrySize(frame);
    const bool joins = !pack.empty() && pack.size() < core.config.maxBatchMessages &&
                       frame.topic == pack.front().topic && frame.topic.size() <= kMaxBatchTopicBytes &&
                       packBytes + entry <= limit;
    if (!pack.empty() && !joins) {
        publishPack();
    }
    if (pack.empty()) {
        packBytes = batchBaseSize(frame.topic, core.config.node, core.config.frameVersion);
        packOpenedUs = RelayCore::steadyUs();
        if (topicCounts.size() >= kTopicCounters && topicCounts.count(frame.topic) == 0) {
            // Receivers take a count that starts again for a fresh start, not for losses.
            topicCounts.clear();
        }
        packTopicCount = &topicCounts[frame.topic];
    }
    packBytes += entry;
    // Numbered as the pack takes it, so that a pack's numbers follow one another.
    frame.sequence = ++nextSequence;
    frame.topicSequence = ++*packTopicCount;
    pack.push_back(std::move(frame));
}

void RelaySender::publishPack() {
    lastPublishUs = RelayCore::steadyUs();
    // One sent-at for the whole pack: its oldest message's.
    uint64_t oldest = RelayCore::wallMicros();
    for (const RelayFrame& frame : pack) {
        if (frame.sentAtMicros != 0) {
            oldest = std::min(oldest, frame.sentAtMicros);
        }
    }
    pack.front().sentAtMicros = oldest;
    pack.front().node = core.config.node;
    const std::string bytes = encodeBatch(pack, core.config.frameVersion);
    const uint64_t messages = pack.size();
    const std::string& subject = subjectOf(pack.front().topic);
    const NatsLink::Publish result = core.link.publish(subject, bytes);
    pack.clear();
    switch (result) {
    case NatsLink::Publish::Ok:
        core.counters.add(RelayCounter::OutPublished, messages);
        core.counters.add(RelayCounter::OutFrames);
        break;
    case NatsLink::Publish::Disconnected:
    case NatsLink::Publish::BufferFull:
        core.counters.add(RelayCounter::OutDroppedDisconnected, messages);
        core.logRarely(RelayCounter::OutDroppedDisconnected, RelayLine::OutageBufferFull,
                       "no engine and the outage buffer is full; a message stays local");
        break;
    case NatsLink::Publish::TooLarge:
        core.counters.add(RelayCounter::OutDroppedTooLarge, messages);
        core.logRarely(RelayCounter::OutDroppedTooLarge, RelayLine::EngineTooLarge,
                       "the engine refused a message as too large");
        break;
    case NatsLink::Publish::Failed:
        core.counters.add(RelayCounter::OutPublishErrors, messages);
        core.logRarely(RelayCounter::OutPublishErrors, RelayLine::PublishRefused,
                       "the engine client refused a message");
        break;
    }
}
