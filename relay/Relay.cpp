#include "Relay.h"

#include "LocalMessage.h"
#include "LogLine.h"
#include "Logger.h"
#include "RelayFrame.h"
#include "SequenceGuard.h"
#include "Serializer.h"
#include "SubjectMap.h"
#include "UUId.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

const char* const kBaseName = "Relay";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    NotConfigured = 101,
    OpenFailed = 114,
    Starting = 117,
    CloseTimedOut = 159,
    Stopped = 166,
    QueueFull = 183,
    DrainRanOut = 209,
    TooLarge = 244,
    NoEngine = 251,
    OutageBufferFull = 261,
    EngineTooLarge = 266,
    PublishRefused = 270,
    Summary = 348,
    SubscribeRefused = 367,
    Malformed = 417,
    NodeCollision = 426,
    Unreadable = 459,
    Reconnected = 486,
    Connected = 490,
    Disconnected = 507,
    Closed = 513,
    SlowConsumer = 519,
    PermissionDenied = 522,
    EngineError = 525,
    StillDown = 531,
};
const char* const kPrefix = "VELMORA_RELAY: ";

// How often the control thread looks at the status without being woken.
const int kTickMs = 1000;
// How often a changed summary of the counters is logged.
const int64_t kSummaryEveryMs = 60000;
const int64_t kRareLogEveryMs = 60000;
// How long the engine may be unreachable before the relay says why.
const int64_t kStillDownReportMs = 10000;
// The engine's default bound on a message, until the server has told its own.
const size_t kDefaultFrameLimit = 1 << 20;
// A bound on a frame received before the server has told its own.
const size_t kReceiveLimit = 64 << 20;
// Topics whose subjects the sender keeps: a hash per message would be its
// largest cost after the write itself.
const size_t kSubjectCacheSize = 4096;
const size_t kCachedTopicBytes = 256; ///< so that the cache stays near 1 MiB at most
// A backlog at least this long is framed on the helpers too. Below it the
// sender keeps up alone, and waking them cost more than it saved (measured:
// from 64 on, 16 busy connections lost 0.03 of their rate).
const size_t kParallelFraming = 256;
const size_t kFramingSlice = 1024;
const unsigned long kSenderTimerSlackNs = 5000;
// How long a stop waits for the engine client to close its subscriptions.
const int kCloseWaitMs = 2000;

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steadyMs() {
    return steadyUs() / 1000;
}

uint64_t wallMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

/// One topic followed on the engine. The topic is constant; the guard is used on
/// the engine's delivery thread only.
struct Relay::TopicEntry {
    explicit TopicEntry(const std::string& t) : topic(t) {}
    const std::string topic;
    struct __natsSubscription* subscription = nullptr;
    SequenceGuard guard;
};

Relay::Relay(const RelayConfig& c, MessageDispatcher* b, bool publishStatus)
    : config(c),
      bus(b),
      logger(Logger::getDefaultInstance()),
      writesStatus(publishStatus),
      outbound(c.outboundQueue),
      link(config, *this),
      membership(this, b) {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::memcpy(instance.data(), id.data, instance.size());
}

Relay::~Relay() {
    stop();
}

const char* Relay::stateName(State state) {
    switch (state) {
    case State::Off:
        return "off";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Disconnected:
        return "disconnected";
    }
    return "off";
}

void Relay::log(int line, const std::string& text) const {
    logLine(logger, kBaseName, line, kPrefix + text);
}

void Relay::logRarely(RelayCounter kind, int line, const std::string& text) {
    const int64_t now = steadyMs();
    std::atomic<int64_t>& last = lastRareLog[static_cast<size_t>(kind)];
    int64_t before = last.load();
    if (before != 0 && now - before < kRareLogEveryMs) {
        return;
    }
    if (last.compare_exchange_strong(before, now)) {
        log(line, text + " (" + RelayStats::name(kind) + "; the first such event this minute)");
    }
}

void Relay::start() {
    if (!config.enabled) {
        log(NotConfigured, "not configured; the bus stays local");
        return;
    }
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        if (running || stopped) {
            return;
        }
    }
    std::string error;
    currentState = State::Connecting;
    if (!link.open(error)) {
        currentState = State::Off;
        log(OpenFailed, error);
        throw std::runtime_error(error);
    }
    log(Starting, "node " + config.node + " of domain " + config.domain + ", connecting to " +
                      std::to_string(config.servers.size()) + " server(s)");
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        running = true;
        reconcileAll = true;
    }
    bus->setInterestListener(this);
    // The tap only pushes, so the senders call it themselves, sparing a bus
    // thread's hop per message.
    bus->declareLockFree(this);
    bus->tap(this);
    if (writesStatus) {
        FigureBoard::getInstance()->add(this);
    }
    startedAtMs = steadyMs();
    framing.reset(new HelperThreads(config.framingThreads));
    sender = boost::thread([this] { senderLoop(); });
    control = boost::thread([this] { controlLoop(); });
}

void Relay::stop() {
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        if (stopped) {
            return;
        }
        stopped = true;
        if (!running) {
            return;
        }
        running = false;
    }
    settled.notify_all();
    // After these two the bus calls the relay no more.
    bus->setInterestListener(nullptr);
    bus->unsubscribe(this, "");
    FigureBoard::getInstance()->remove(this);
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        stopping = true;
        drainDeadlineMs = steadyMs() + config.stopDrainMs;
    }
    outbound.stop();
    controlWake.notify_all();
    sender.join();
    framing.reset();
    control.join();
    // Closing frees every entry through onSubscriptionClosed. One the engine
    // client did not close in time is leaked rather than freed under a handler
    // that may still run.
    if (!link.close(std::max(100, config.stopDrainMs), kCloseWaitMs)) {
        log(CloseTimedOut, "the engine client did not close in time; its subscriptions stay allocated");
    }
    entries.clear();
    currentState = State::Off;
    if (writesStatus) {
        status.remove();
    }
    log(Stopped, "stopped; " + counters.summary());
}

void Relay::readFigures(std::vector<Figure>& out) const {
    const State now = currentState.load();
    for (State each : {State::Off, State::Connecting, State::Connected, State::Disconnected}) {
        Figure figure;
        figure.name = "velmora_relay_state";
        figure.kind = Figure::Gauge;
        figure.help = "1 for the relay's state now (off, connecting, connected, disconnected), 0 for the others.";
        figure.label = "state";
        figure.labelValue = stateName(each);
        figure.value = each == now ? 1 : 0;
        out.push_back(figure);
    }
    counters.appendFigures(out);
}

void Relay::extension1() {}

void Relay::extension2() {}

// --- Outbound -----------------------------------------------------------------

void Relay::onMessage(MessagePtr message) {
    counters.add(RelayCounter::OutSeen);
    if (!config.shares(message->getTargetTopic())) {
        counters.add(RelayCounter::OutDroppedNotShared);
        return;
    }
    if (!outbound.push(std::move(message))) {
        // Counted only: this runs on the sender's thread, which must not wait
        // on the log. The relay's sender thread says so.
        counters.add(RelayCounter::OutDroppedQueue);
    }
}

void Relay::reportQueueDrops(uint64_t& reported) {
    const uint64_t dropped = counters.get(RelayCounter::OutDroppedQueue);
    if (dropped != reported) {
        reported = dropped;
        logRarely(RelayCounter::OutDroppedQueue, QueueFull, "the outbound queue is full; a message stays local");
    }
}

void Relay::senderLoop() {
    // The gather's waits are short; the default slack (50 us) would stretch them.
    prctl(PR_SET_TIMERSLACK, kSenderTimerSlackNs, 0, 0, 0);
    std::deque<MessagePtr> batch;
    uint64_t queueDrops = 0;
    for (;;) {
        // With a pack open, only what is queued already may join it, unless
        // the messages come faster than one at a time (see gatherUs): a lone
        // message goes out at once.
        size_t wanted = 1;
        const int64_t waitUs = pack.empty() ? kTickMs * 1000LL : gatherUs(wanted);
        const bool took = outbound.takeAll(batch, waitUs, wanted);
        reportQueueDrops(queueDrops);
        if (!took) {
            if (!pack.empty()) {
                publishPack();
                continue;
            }
            boost::lock_guard<boost::mutex> guard(stateLock);
            if (stopping) {
                return; // stopped and empty
            }
            continue;
        }
        // The server's bound, read once a round: the client takes a lock for it.
        const size_t limit = frameLimit();
        while (!batch.empty()) {
            if (drainTimeOver()) {
                // The stop's drain time is over: count what is left and go.
                outbound.takeAll(batch, 0);
                const size_t left = batch.size() + pack.size();
                pack.clear();
                counters.add(RelayCounter::OutDroppedStop, left);
                log(DrainRanOut, std::to_string(left) + " queued message(s) not sent: the stop's drain time ran out");
                return;
            }
            if (batch.size() >= kParallelFraming && framing->helpers() > 0) {
                packInParallel(batch, limit);
                continue;
            }
            addToPack(frameOf(batch.front()), limit);
            batch.pop_front();
        }
    }
}

int64_t Relay::gatherUs(size_t& wanted) const {
    wanted = 1;
    if (config.batchWaitUs == 0 || pack.size() < 2 || pack.size() >= config.maxBatchMessages) {
        return 0;
    }
    // Only while packs leave often: the first burst after a quiet spell goes at once.
    const int64_t now = steadyUs();
    if (now - lastPublishUs >= config.batchWaitUs) {
        return 0;
    }
    const int64_t left = packOpenedUs + config.batchWaitUs - now;
    if (left <= 0) {
        return 0;
    }
    // Woken early only for a full pack.
    wanted = config.maxBatchMessages - pack.size();
    return left;
}

bool Relay::drainTimeOver() {
    boost::lock_guard<boost::mutex> guard(stateLock);
    return stopping && steadyMs() > drainDeadlineMs;
}

void Relay::packInParallel(std::deque<MessagePtr>& batch, size_t limit) {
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

const std::string& Relay::subjectOf(const std::string& topic) {
    if (topic.size() > kCachedTopicBytes) {
        uncachedSubject = messageSubject(config.domain, topicHash(topic), config.node);
        return uncachedSubject;
    }
    auto found = subjects.find(topic);
    if (found != subjects.end()) {
        return found->second;
    }
    if (subjects.size() >= kSubjectCacheSize) {
        subjects.clear();
    }
    return subjects.emplace(topic, messageSubject(config.domain, topicHash(topic), config.node)).first->second;
}

size_t Relay::frameLimit() const {
    if (config.maxFrameBytes > 0) {
        return config.maxFrameBytes;
    }
    const int64_t server = link.maxPayload();
    return server > 0 ? static_cast<size_t>(server) : kDefaultFrameLimit;
}

RelayFrame Relay::frameOf(const MessagePtr& message) const {
    RelayFrame frame;
    frame.origin = instance;
    frame.priority = message->getPriority();
    frame.deliveryMode = message->getDeliveryMode() == CommonMessageProperties::Persistent ? 1 : 0;
    frame.topic = message->getTargetTopic();
    frame.replyTopic = message->getReplyTopic();
    frame.messageType = message->getMessageType();
    frame.messageId = message->getMessageId().getValue();
    frame.sessionId = message->getSessionId().getValue();
    frame.userName = message->getUserName();
    if (message->getPayload()) {
        frame.payload = Serializer::getInstance()->serialize(message->getPayload());
    }
    return frame;
}

void Relay::addToPack(RelayFrame frame, size_t limit) {
    const size_t alone = frameSize(frame);
    if (alone > limit) {
        counters.add(RelayCounter::OutDroppedTooLarge);
        logRarely(RelayCounter::OutDroppedTooLarge, TooLarge,
                  "a message of " + std::to_string(alone) + " bytes is over the engine's bound of " +
                      std::to_string(limit) + "; it stays local");
        return;
    }
    if (config.outageBuffer == 0 && !engineUp) {
        counters.add(RelayCounter::OutDroppedDisconnected);
        logRarely(RelayCounter::OutDroppedDisconnected, NoEngine, "no engine; a message stays local");
        return;
    }
    const size_t entry = batchEntrySize(frame);
    const bool joins = !pack.empty() && pack.size() < config.maxBatchMessages && frame.topic == pack.front().topic &&
                       frame.topic.size() <= kMaxBatchTopicBytes && packBytes + entry <= limit;
    if (!pack.empty() && !joins) {
        publishPack();
    }
    if (pack.empty()) {
        packBytes = batchBaseSize(frame.topic);
        packOpenedUs = steadyUs();
    }
    packBytes += entry;
    // Numbered as the pack takes it, so that a pack's numbers follow one another.
    frame.sequence = ++nextSequence;
    pack.push_back(std::move(frame));
}

void Relay::publishPack() {
    lastPublishUs = steadyUs();
    // One sent-at for the whole pack: the time it leaves.
    pack.front().sentAtMicros = wallMicros();
    const std::string bytes = encodeBatch(pack);
    const uint64_t messages = pack.size();
    const std::string& subject = subjectOf(pack.front().topic);
    const NatsLink::Publish result = link.publish(subject, bytes);
    pack.clear();
    switch (result) {
    case NatsLink::Publish::Ok:
        counters.add(RelayCounter::OutPublished, messages);
        counters.add(RelayCounter::OutFrames);
        break;
    case NatsLink::Publish::Disconnected:
    case NatsLink::Publish::BufferFull:
        counters.add(RelayCounter::OutDroppedDisconnected, messages);
        logRarely(RelayCounter::OutDroppedDisconnected, OutageBufferFull,
                  "no engine and the outage buffer is full; a message stays local");
        break;
    case NatsLink::Publish::TooLarge:
        counters.add(RelayCounter::OutDroppedTooLarge, messages);
        logRarely(RelayCounter::OutDroppedTooLarge, EngineTooLarge, "the engine refused a message as too large");
        break;
    case NatsLink::Publish::Failed:
        counters.add(RelayCounter::OutPublishErrors, messages);
        logRarely(RelayCounter::OutPublishErrors, PublishRefused, "the engine client refused a message");
        break;
    }
}

// --- Interest -------------------------------------------------------------------

void Relay::onSubscribed(const std::string& topic) {
    if (!config.shares(topic)) {
        return;
    }
    boost::unique_lock<boost::mutex> guard(stateLock);
    if (!running) {
        return;
    }
    if (confirmed.count(topic) != 0 && !pending(topic)) {
        return; // followed already, and no change under way could undo that
    }
    dirty.insert(topic);
    controlWake.notify_all();
    // While the engine is down nothing can be confirmed: the subscription is
    // sent when the connection comes up.
    const boost::system_time deadline =
        boost::get_system_time() + boost::posix_time::milliseconds(config.subscribeWaitMs);
    while (running && engineUp && pending(topic)) {
        if (!settled.timed_wait(guard, deadline)) {
            if (pending(topic)) {
                counters.add(RelayCounter::SubsWaitTimeouts);
            }
            return;
        }
    }
}

bool Relay::pending(const std::string& topic) const {
    return dirty.count(topic) != 0 || inFlight.count(topic) != 0;
}

void Relay::onTopicIdle(const std::string& topic) {
    if (!config.shares(topic)) {
        return; // never followed
    }
    boost::lock_guard<boost::mutex> guard(stateLock);
    if (running) {
        dirty.insert(topic);
        controlWake.notify_all();
    }
}

void Relay::controlLoop() {
    int64_t nextTick = steadyMs();
    int64_t nextSummary = steadyMs() + kSummaryEveryMs;
    boost::unique_lock<boost::mutex> guard(stateLock);
    while (!stopping) {
        const int64_t now = steadyMs();
        if (dirty.empty() && !reconcileAll && now < nextTick) {
            controlWake.timed_wait(guard, boost::posix_time::milliseconds(nextTick - now));
            continue;
        }
        const bool all = reconcileAll;
        reconcileAll = false;
        if (all) {
            for (const std::string& topic : bus->subscribedTopics()) {
                dirty.insert(topic);
            }
            for (const auto& entry : entries) {
                dirty.insert(entry.first);
            }
        }
        std::unordered_set<std::string> batch;
        batch.swap(dirty);
        inFlight.insert(batch.begin(), batch.end());
        guard.unlock();

        if (!batch.empty() || all) {
            reconcile(batch, all);
        }
        if (steadyMs() >= nextTick) {
            nextTick = steadyMs() + kTickMs;
            publishStatus();
            reportIfStillDown();
            if (steadyMs() >= nextSummary) {
                nextSummary = steadyMs() + kSummaryEveryMs;
                const std::string summary = counters.summary();
                if (summary != lastSummary) {
                    lastSummary = summary;
                    log(Summary, summary);
                }
            }
        }
        guard.lock();
    }
}

void Relay::reconcile(const std::unordered_set<std::string>& topics, bool flushAlways) {
    bool added = false;
    std::vector<std::string> followed, left;
    for (const std::string& topic : topics) {
        const bool wanted = config.shares(topic) && bus->hasSubscribers(topic);
        auto found = entries.find(topic);
        if (wanted && found == entries.end()) {
            std::unique_ptr<TopicEntry> entry(new TopicEntry(topic));
            std::string error;
            entry->subscription = link.subscribe(interestSubject(config.domain, topicHash(topic)), entry.get(), error);
            if (entry->subscription == nullptr) {
                logRarely(RelayCounter::SubsWaitTimeouts, SubscribeRefused,
                          "the engine client refused a subscription: " + error);
                continue;
            }
            entries.emplace(topic, entry.release());
            added = true;
            followed.push_back(topic);
        } else if (!wanted && found != entries.end()) {
            // The entry is freed once the engine client has run its last handler.
            link.unsubscribe(found->second->subscription);
            entries.erase(found);
            left.push_back(topic);
        } else if (wanted) {
            followed.push_back(topic);
        }
    }
    // One round trip confirms the whole batch: the server has the interest once
    // it answered the flush.
    const bool confirmedNow = (!added && !flushAlways) || link.flush(config.subscribeWaitMs);
    counters.set(RelayCounter::SubsActive, entries.size());
    boost::lock_guard<boost::mutex> guard(stateLock);
    for (const std::string& topic : topics) {
        inFlight.erase(topic);
    }
    for (const std::string& topic : left) {
        confirmed.erase(topic);
    }
    if (confirmedNow) {
        confirmed.insert(followed.begin(), followed.end());
    }
    settled.notify_all();
}

void Relay::reportIfStillDown() {
    if (engineUp) {
        lastDownReportMs = 0;
        return;
    }
    // Failed attempts are otherwise silent: say why, once a minute.
    const int64_t since = disconnectedAtMs.load();
    const int64_t down = steadyMs() - (since != 0 ? since : startedAtMs.load());
    if (down < kStillDownReportMs) {
        return;
    }
    const int64_t now = steadyMs();
    if (lastDownReportMs != 0 && now - lastDownReportMs < kRareLogEveryMs) {
        return;
    }
    lastDownReportMs = now;
    const std::string why = link.lastError();
    log(StillDown, "no engine for " + std::to_string(down / 1000) + " s, still trying" +
                       (why.empty() ? "" : "; last error: " + why));
}

void Relay::publishStatus() {
    if (writesStatus) {
        status.publish(stateName(currentState), link.connectedUrl(), config.node, counters.summary());
    }
}

// --- Inbound --------------------------------------------------------------------

void Relay::onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) {
    TopicEntry* entry = static_cast<TopicEntry*>(closure);
    counters.add(RelayCounter::InFrames);
    const int64_t serverLimit = link.maxPayload();
    const size_t limit = config.maxFrameBytes > 0
                             ? config.maxFrameBytes
                             : (serverLimit > 0 ? static_cast<size_t>(serverLimit) : kReceiveLimit);
    std::vector<RelayFrame> frames;
    const FrameError error = decodeFrames(data, size, limit, frames);
    if (error != FrameError::None) {
        // A frame refused whole: how many messages it held is unknown.
        counters.add(RelayCounter::InReceived);
        counters.add(RelayCounter::InMalformed);
        logRarely(RelayCounter::InMalformed, Malformed,
                  std::string("a frame from ") + subject + " was refused: " + frameErrorName(error));
        return;
    }
    // Origin and topic are the same for every message of a frame.
    const uint64_t count = frames.size();
    const RelayFrame& first = frames.front();
    counters.add(RelayCounter::InReceived, count);
    if (nodeOfSubject(subject) == config.node) {
        if (first.origin == instance) {
            counters.add(RelayCounter::InEcho, count);
        } else {
            counters.add(RelayCounter::InNodeCollision, count);
            logRarely(RelayCounter::InNodeCollision, NodeCollision,
                      "another relay publishes as node " + config.node + " in domain " + config.domain +
                          ": node names must be unique; its messages are dropped");
        }
        return;
    }
    if (first.topic != entry->topic) {
        counters.add(RelayCounter::InTopicMismatch, count);
        return;
    }
    if (!config.shares(first.topic)) {
        counters.add(RelayCounter::InNotShared, count);
        return;
    }
    for (RelayFrame& frame : frames) {
        deliver(*entry, frame);
    }
}

void Relay::deliver(TopicEntry& entry, RelayFrame& frame) {
    if (!entry.guard.accept(frame.origin, frame.sequence)) {
        counters.add(RelayCounter::InDuplicate);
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
    MessagePtr message(new LocalMessage(properties));
    if (!frame.payload.empty()) {
        boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(frame.payload);
        if (!payload) {
            counters.add(RelayCounter::InUnreadable);
            logRarely(RelayCounter::InUnreadable, Unreadable,
                      "a message on a followed topic has a payload this host cannot read; dropped");
            return;
        }
        message->setPayload(payload);
    }
    if (bus->sendMessageFrom(this, message) != MessageDispatcher::Ok) {
        counters.add(RelayCounter::InBusRefused);
        return;
    }
    counters.add(RelayCounter::InDelivered);
}

void Relay::onSubscriptionClosed(void* closure) {
    delete static_cast<TopicEntry*>(closure);
}

// --- Connection events ------------------------------------------------------------

void Relay::onConnected(bool reconnected) {
    engineUp = true;
    currentState = State::Connected;
    const std::string url = link.connectedUrl();
    if (reconnected) {
        counters.add(RelayCounter::EngineReconnects);
        const int64_t downMs = steadyMs() - disconnectedAtMs.load();
        const uint64_t dropped = counters.outDropped() - droppedAtDisconnect.load();
        log(Reconnected, "reconnected to " + url + " after " + std::to_string(downMs / 1000) + "." +
                             std::to_string(downMs % 1000 / 100) + " s; " + std::to_string(dropped) +
                             " message(s) dropped meanwhile");
    } else {
        log(Connected, "connected to " + url);
    }
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        reconcileAll = true;
    }
    controlWake.notify_all();
}

void Relay::onDisconnected() {
    engineUp = false;
    disconnectedAtMs = steadyMs();
    droppedAtDisconnect = counters.outDropped();
    boost::lock_guard<boost::mutex> guard(stateLock);
    settled.notify_all(); // waiting subscribers stop waiting
    if (!stopped) {
        currentState = State::Disconnected;
        log(Disconnected, "disconnected from the engine; reconnecting");
    }
}

void Relay::onClosed() {
    engineUp = false;
    log(Closed, "connection closed");
}

void Relay::onEngineError(bool slowConsumer, bool permission, const std::string& text) {
    if (slowConsumer) {
        counters.add(RelayCounter::InSlowConsumer);
        logRarely(RelayCounter::InSlowConsumer, SlowConsumer, "inbound messages dropped by the engine client: " + text);
    } else if (permission) {
        counters.add(RelayCounter::EnginePermissionErrors);
        logRarely(RelayCounter::EnginePermissionErrors, PermissionDenied,
                  "the engine refused a publish or subscription of node " + config.node + ": " + text);
    } else {
        logRarely(RelayCounter::OutPublishErrors, EngineError, "engine error: " + text);
    }
}
