/*
 * Carries persistent messages between the local bus and the domain's stream. Outgoing frames are
 * stamped, measured, given a subject and left with the publisher, which numbers them. A thread of
 * its own wakes about once a second to follow the link's current client, make sure of the stream,
 * start the consumer and report backlog and status. Incoming messages arrive through the
 * consumer's callback, which checks each one and either passes it to the bus or settles it with a
 * counter. Start must come before stop, and the helper thread is joined before the consumer and
 * publisher are stopped.
 */
#include "PersistentPath.h"

#include "FigureBoard.h"
#include "FrameMessage.h"
#include "LocalMessage.h"
#include "Registry.h"
#include "Serializer.h"
#include "SubjectMap.h"

#include <boost/thread/lock_guard.hpp>

#include <nats/nats.h>

namespace {

/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    StreamReady = 601,
    StreamRefused = 604,
    ContextRefused = 607,
    BacklogFormed = 611,
    BacklogDrained = 614,
    Rebuilt = 617,
};

// The path thread's rest between rounds; stop cuts it short through wake.
const int kTickMs = 1000;
const size_t kSubjectCacheSize = 4096;
// Longer topics are hashed on each publish instead of cached, so the cache's keys hold at most
// 4096 * 256 bytes, 1 MiB of topic text.
const size_t kCachedTopicBytes = 256;
const char* const kKeyPath = "Software\\Oskavo\\Velmora\\Relay";
const char* const kValueName = "Persistent";

// Writes the high half of each byte first, in lower case: 0xA3 becomes "a3", and 16 bytes give 32
// characters. onPersistent compares this text with the sender's id, so both sides must keep the
// same form.
std::string hexOf(const std::array<uint8_t, 16>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace

// The members are built in the order the class declares them: originText must precede the
// publisher, and stream the consumer, which takes its name and subjects. The consumer gets this
// object as its receiver while it is still under construction, which works because its thread is
// started only later, from run.
PersistentPath::PersistentPath(RelayCore& c, IMessageSink* s)
    : core(c),
      self(s),
      originText(hexOf(c.instance)),
      stream(c.config.persistent, c.config.domain, c.config.servers.size()),
      publisher(c.config.persistent, originText),
      consumer(c.config.persistent, stream.name(), stream.subjects(), c.config.node, *this) {}

// Stops without time to drain. After an earlier stop, or when no thread was started, this returns
// at once.
PersistentPath::~PersistentPath() {
    stop(0);
}

bool PersistentPath::takes(const RelayFrame& frame) const {
    return frame.deliveryMode == 1 && core.config.persistent.covers(frame.topic);
}

bool PersistentPath::takes(const LocalMessage& message) const {
    return message.getDeliveryMode() == CommonMessageProperties::Persistent &&
           core.config.persistent.covers(message.getTargetTopic());
}

// Takes the frame by value because it is changed here: stamped, named for this node and numbered
// in the callback.
void PersistentPath::publish(RelayFrame frame, size_t limit) {
    // Receivers compare this time with their own start; a zero left in place would make the
    // message look older than any host's start, and they would acknowledge it without delivery.
    if (frame.sentAtMicros == 0) {
        frame.sentAtMicros = RelayCore::wallMicros();
    }
    // Set before measuring, since the name is part of the frame's size; the receiver also checks
    // it against the node in the subject.
    frame.node = core.config.node;
    const size_t size = frameSize(frame, frame.node, kFrameVersion);
    // Refused before the publisher gives it a number, so a frame that is too large leaves no gap
    // for receivers to wait on.
    if (size > limit) {
        droppedTooLarge.fetch_add(1);
        return;
    }
    std::string uncached;
    const std::string* subject = &uncached;
    if (frame.topic.size() > kCachedTopicBytes) {
        uncached = persistentSubject(core.config.domain, topicHash(frame.topic), core.config.node);
    } else {
        auto cached = subjects.find(frame.topic);
        if (cached == subjects.end()) {
            // A full cache is emptied whole rather than entry by entry; the topics still in use
            // are hashed once more and come back.
            if (subjects.size() >= kSubjectCacheSize) {
                subjects.clear();
            }
            const std::string made = persistentSubject(core.config.domain, topicHash(frame.topic), core.config.node);
            cached = subjects.emplace(frame.topic, made).first;
        }
        // The pointer stays valid through the add below, as nothing changes the map before this
        // call ends.
        subject = &cached->second;
    }
    // Numbered by the publisher, so that a receiver sees every number of this
    // sender's persistent messages, without the plain ones in between.
    publisher.add(
        *subject,
        [&](uint64_t sequence) {
            // The callback refers to the local frame, so it can be used only while publish is
            // running.
            frame.sequence = sequence;
            frame.topicSequence = sequence;
            return encodeFrame(frame, kFrameVersion);
        },
        size);
}

void PersistentPath::start() {
    if (!enabled()) {
        return;
    }
    // Set before the thread exists, so that onPersistent, which can run only after run started the
    // consumer, never compares against zero.
    startedAtMicros = RelayCore::wallMicros();
    std::string error;
    bound = core.link.handle();
    if (!publisher.start(bound, error)) {
        core.log(ContextRefused, "persistent delivery is off: " + error);
        return;
    }
    thread = boost::thread([this] { run(); });
}

// The order matters: once the path's thread is joined, nothing can start the consumer again or
// move the publisher to another connection. The consumer then stops taking messages, and the
// publisher uses the drain time last. A second call finds the thread no longer joinable and
// returns.
void PersistentPath::stop(int drainMs) {
    {
        // The flag is set under the lock that run holds between testing it and sleeping, so the
        // wake-up cannot be missed. The block ends before the join because run needs the lock
        // again to finish.
        boost::lock_guard<boost::mutex> guard(wakeLock);
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
        wake.notify_all();
    }
    thread.join();
    consumer.stop();
    publisher.stop(drainMs);
    const uint64_t left = publisher.counters().droppedStop.load();
    if (left > 0) {
        core.log(BacklogDrained,
                 std::to_string(left) + " persistent message(s) not stored: the stop's drain time ran out");
    }
}

// Each round works through the steps in order: the connection, the publisher, the JetStream
// context, the stream with its consumer, then the reports. A step that fails is simply tried again
// in the next round, so no failure ends the thread.
void PersistentPath::run() {
    jsCtx* js = nullptr;
    boost::unique_lock<boost::mutex> guard(wakeLock);
    while (!stopping) {
        // Released during the work, which may wait on the engine or the registry, so that stop can
        // set the flag meanwhile; it is tested again after the sleep.
        guard.unlock();
        __natsConnection* current = core.link.handle();
        // A null handle changes nothing: the old connection stays bound until the link offers
        // another.
        if (current != nullptr && current != bound) {
            // The link gave up on its client (the engine refused this host's
            // credentials for good) and built another: follow it.
            follow(current, js);
        }
        // Reached after a failed move in follow, which has logged the reason; the retries stay
        // silent.
        if (!publishing) {
            std::string error;
            publishing = publisher.moveTo(bound, error);
        }
        if (js == nullptr && natsConnection_JetStream(&js, bound, nullptr) != NATS_OK) {
            js = nullptr;
            // Told once per connection; follow clears the flag when another is bound.
            if (!contextRefusedTold) {
                contextRefusedTold = true;
                core.log(ContextRefused, "persistent delivery waits: no JetStream context");
            }
        }
        // Once streamReady is set, neither the stream nor the consumer is touched again until
        // follow clears it. When the stream is there but the consumer fails to start, both steps
        // are repeated in the next round.
        if (js != nullptr && !streamReady && core.engineUp) {
            std::string error;
            if (stream.ensure(js, error)) {
                std::string why;
                if (consumer.start(bound, why)) {
                    streamReady = true;
                    core.log(StreamReady, "persistent messages of " +
                                              std::to_string(core.config.persistent.prefixes.size()) +
                                              " prefix(es) cross through stream " + stream.name() + " as consumer " +
                                              core.config.node);
                } else {
                    core.log(StreamRefused, "persistent delivery waits: " + why);
                }
            } else if (error != lastStreamError) {
                lastStreamError = error;
                core.log(StreamRefused, "persistent delivery waits for the stream: " + error);
            }
        }
        reportBacklog();
        writeStatus();
        guard.lock();
        // Gives up the lock while asleep. Waking early without cause does no harm: the next round
        // just comes sooner.
        wake.timed_wait(guard, boost::posix_time::milliseconds(kTickMs));
    }
    guard.unlock();
    removeStatus();
    if (js != nullptr) {
        jsCtx_Destroy(js);
    }
}

// Runs on the path's thread, between rounds. js is run's own variable, passed by reference so that
// run sees it cleared and makes a new context on the new connection.
void PersistentPath::follow(__natsConnection* current, jsCtx*& js) {
    // Comes first because the consumer can be started on another connection only while its thread
    // is not running.
    consumer.stop(); // what it fetched and did not take comes again on the new one
    if (js != nullptr) {
        jsCtx_Destroy(js);
        js = nullptr;
    }
    bound = current;
    // Makes run check the stream again on the new connection and then start the consumer there.
    streamReady = false;
    lastStreamError.clear();
    contextRefusedTold = false;
    std::string error;
    // On failure publishing stays false, and run repeats the move in each round until it succeeds.
    publishing = publisher.moveTo(bound, error);
    if (!publishing) {
        core.log(ContextRefused, "persistent messages wait: " + error);
        return;
    }
    core.log(Rebuilt, "the engine client was rebuilt; persistent messages follow it, " +
                          std::to_string(publisher.pendingMessages()) + " held to send again");
}

// Touches the registry only when the text has changed. lastStatus is updated only after a
// successful write, so a failed one is tried again in the next round.
void PersistentPath::writeStatus() {
    const std::string text = summary();
    if (!core.writesStatus || text == lastStatus) {
        return;
    }
    HKEY key = nullptr;
    // Volatile: Windows keeps such a key in memory, and it does not outlast a restart of the
    // system.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    // The size counts the terminating zero, which REG_SZ data must include.
    if (RegSetValueExA(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS) {
        lastStatus = text;
    }
    RegCloseKey(key);
}

void PersistentPath::removeStatus() {
    // Empty means that this object has written nothing, so a value found there is left alone.
    if (lastStatus.empty()) {
        return;
    }
    HKEY key = nullptr;
    // Opens without creating, so that cleaning up cannot bring the key into being; only the value
    // is deleted, not the key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, kValueName);
        RegCloseKey(key);
    }
    lastStatus.clear();
}

// A backlog forms when messages wait and not one was acknowledged since the last round: 40 pending
// with acked at 100 both times is a stall, while 100 then 101 is not. It ends only when nothing is
// pending, so slow progress does not make the log alternate between the two lines.
void PersistentPath::reportBacklog() {
    const uint64_t pending = publisher.pendingMessages();
    const uint64_t acked = publisher.counters().acked.load();
    const bool stalled = pending > 0 && acked == ackedAtTick;
    ackedAtTick = acked;
    if (!backlog && stalled) {
        backlog = true;
        core.log(BacklogFormed, "a persistent backlog formed: " + std::to_string(pending) + " message(s), " +
                                    std::to_string(publisher.pendingBytes()) + " bytes wait for the engine");
    } else if (backlog && pending == 0) {
        backlog = false;
        const PersistentPublisher::Counters& c = publisher.counters();
        // These totals run since the publisher's start, not since this backlog formed.
        core.log(BacklogDrained, "the persistent backlog drained; " + std::to_string(c.retried.load()) + " resent, " +
                                     std::to_string(c.droppedBound.load() + c.droppedAge.load()) +
                                     " dropped by the bounds so far");
    }
}

// Runs on the consumer's thread. True means acknowledge, so it is also the answer for a message
// that can never be delivered here: left unacknowledged, the same bytes would come back and fail
// again. Only a refusal by the bus returns false.
bool PersistentPath::onPersistent(const std::string& subject, const char* data, size_t size, const std::string& origin,
                                  uint64_t) {
    std::vector<RelayFrame> frames;
    // The sender encodes one frame per message, so any other number is refused like a decoding
    // error.
    if (decodeFrames(data, size, core.frameLimit(), frames) != FrameError::None || frames.size() != 1) {
        refused.fetch_add(1);
        return true;
    }
    RelayFrame& frame = frames.front();
    const std::string node = nodeOfSubject(subject);
    // Tested before the checks below, so that the node's own messages are not counted as refused.
    if (node == core.config.node) {
        echoes.fetch_add(1); // one filter for the whole domain brings our own back
        return true;
    }
    // The subject names the topic and the sender (whom the engine's
    // permissions authenticate); the id names the instance.
    if (frame.node != node || hexOf(frame.origin) != origin ||
        subject != persistentSubject(core.config.domain, topicHash(frame.topic), node) ||
        !core.config.shares(frame.topic) || !core.config.persistent.covers(frame.topic)) {
        // This also covers a topic that this node's own settings do not share or treat as
        // persistent, even if the sender's do.
        refused.fetch_add(1);
        return true;
    }
    if (!carriesOnlyXmlText(frame)) {
        refused.fetch_add(1);
        return true;
    }
    // Milliseconds to microseconds, the unit of sentAtMicros.
    const uint64_t tolerance = static_cast<uint64_t>(core.config.persistent.clockToleranceMs) * 1000;
    // The sent time comes from the sender's clock, so it is moved later by the tolerance. With
    // 2000 ms, a message stamped 1.5 s before this host's start goes on, and one stamped 3 s
    // before it is only counted. The bus gets the same value below, to choose the sessions.
    const uint64_t subscribedBy = frame.sentAtMicros + tolerance;
    if (subscribedBy < startedAtMicros.load()) {
        beforeStart.fetch_add(1);
        return true;
    }
    // Asked before the payload is deserialized, to spare that work when nobody listens.
    if (!core.bus->hasSubscribers(frame.topic)) {
        forNobody.fetch_add(1);
        return true;
    }
    CommonMessageProperties properties = propertiesFrom(frame);
    properties.deliveryMode = CommonMessageProperties::Persistent;
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    // An empty payload is valid: the message goes out with its properties alone.
    if (!frame.payload.empty()) {
        boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(frame.payload);
        if (!payload) {
            refused.fetch_add(1);
            return true;
        }
        message->setPayload(payload);
    }
    // False leaves the message unacknowledged in the stream, to be delivered again later; it is
    // not counted as delivered.
    if (core.bus->sendMessageFromSince(self, message, subscribedBy) != MessageDispatcher::Ok) {
        return false;
    }
    delivered.fetch_add(1);
    return true;
}

namespace {

void addFigure(std::vector<Figure>& out, const char* name, Figure::Kind kind, const char* help, uint64_t value) {
    Figure figure;
    figure.name = name;
    figure.kind = kind;
    figure.help = help;
    // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
    figure.value = static_cast<double>(value);
    out.push_back(figure);
}

} // namespace

// Each counter is read on its own while other threads go on counting, so figures of one pass may
// differ by messages in progress.
void PersistentPath::appendFigures(std::vector<Figure>& out) const {
    if (!enabled()) {
        return;
    }
    const PersistentPublisher::Counters& p = publisher.counters();
    const PersistentConsumer::Counters& c = consumer.counters();
    addFigure(out, "velmora_relay_persistent_published_total", Figure::Counter,
              "Persistent messages taken for the durable stream.", p.published.load());
    addFigure(out, "velmora_relay_persistent_acked_total", Figure::Counter,
              "Persistent messages the engine acknowledged storing.", p.acked.load());
    addFigure(out, "velmora_relay_persistent_retried_total", Figure::Counter,
              "Persistent publishes sent again for want of an answer.", p.retried.load());
    addFigure(out, "velmora_relay_persistent_pending_bytes", Figure::Gauge,
              "Bytes of persistent messages held until the engine stores them.", publisher.pendingBytes());
    addFigure(out, "velmora_relay_persistent_dropped_bound_total", Figure::Counter,
              "Persistent messages refused because the pending bytes were full.", p.droppedBound.load());
    addFigure(out, "velmora_relay_persistent_dropped_age_total", Figure::Counter,
              "Persistent messages dropped unacknowledged after persistent_pending_age_ms.", p.droppedAge.load());
    addFigure(out, "velmora_relay_persistent_dropped_stop_total", Figure::Counter,
              "Persistent messages still unacknowledged when the relay stopped.", p.droppedStop.load());
    addFigure(out, "velmora_relay_persistent_dropped_too_large_total", Figure::Counter,
              "Persistent messages over the engine's bound; they stayed local.", droppedTooLarge.load());
    addFigure(out, "velmora_relay_persistent_received_total", Figure::Counter,
              "Messages this node's consumer fetched from the stream.", c.received.load());
    addFigure(out, "velmora_relay_persistent_redelivered_total", Figure::Counter,
              "Messages the stream delivered to this node again.", c.redelivered.load());
    addFigure(out, "velmora_relay_persistent_duplicates_total", Figure::Counter,
              "Messages released before, acknowledged only.", c.duplicates.load());
    addFigure(out, "velmora_relay_persistent_skipped_total", Figure::Counter,
              "Numbers of a sender that never arrived and were passed over.", c.skipped.load());
    addFigure(out, "velmora_relay_persistent_delivered_total", Figure::Counter,
              "Persistent messages handed to the local bus.", delivered.load());
    addFigure(out, "velmora_relay_persistent_for_nobody_total", Figure::Counter,
              "Persistent messages no local session follows, acknowledged.", forNobody.load());
    addFigure(out, "velmora_relay_persistent_before_start_total", Figure::Counter,
              "Persistent messages sent before this host started, acknowledged without delivery.", beforeStart.load());
    // Adds the messages the consumer dropped for want of a sender's id to those onPersistent
    // refused, two separate sets.
    addFigure(out, "velmora_relay_persistent_refused_total", Figure::Counter,
              "Persistent messages refused as malformed, mismatched or not shared.",
              refused.load() + c.malformed.load());
}

// writeStatus compares this text with the last one written, so a change in any figure here leads
// to a registry write.
std::string PersistentPath::summary() const {
    if (!enabled()) {
        return "";
    }
    const PersistentPublisher::Counters& p = publisher.counters();
    const PersistentConsumer::Counters& c = consumer.counters();
    // One copy serves all three consumer fields below, so they are not read at different moments.
    const PersistentConsumer::State s = consumer.state();
    return "p.published=" + std::to_string(p.published.load()) + " p.acked=" + std::to_string(p.acked.load()) +
           " p.retried=" + std::to_string(p.retried.load()) +
           " p.pending_bytes=" + std::to_string(publisher.pendingBytes()) +
           " p.dropped.bound=" + std::to_string(p.droppedBound.load()) +
           " p.dropped.age=" + std::to_string(p.droppedAge.load()) +
           " p.received=" + std::to_string(c.received.load()) +
           " p.redelivered=" + std::to_string(c.redelivered.load()) +
           " p.delivered=" + std::to_string(delivered.load()) + " p.for_nobody=" + std::to_string(forNobody.load()) +
           " p.before_start=" + std::to_string(beforeStart.load()) + " p.skipped=" + std::to_string(c.skipped.load()) +
           " p.duplicates=" + std::to_string(c.duplicates.load()) + " p.held=" + std::to_string(c.held.load()) +
           " p.consumer=" + (s.subscribed ? "subscribed" : "waiting") + " p.ack_floor=" + std::to_string(s.ackFloor) +
           " p.consumer_pending=" + std::to_string(s.numPending);
}
