// The relay's durable path for persistent messages on the topics of
// persistent_prefixes: the sender hands their frames here instead of to the
// engine's plain subjects; they are held until the domain's stream stored them,
// and this node's durable consumer brings the other hosts' back in order per
// sender, each to the sessions that were subscribed to its topic when it was
// sent (within the clock tolerance). A message sent before this host started
// can have no such session: it is acknowledged without delivery.
//
// Threads: the sender thread calls publish; the owner calls start and stop,
// once each; the path's own thread makes sure of the stream, starts the
// consumer, moves both and the publisher onto the link's new client when the
// link built one, and logs the backlog; the consumer's thread runs onPersistent.
// Figures and summary may be read from any thread (atomics only). The
// registry value Persistent (under the relay's key) is written by the path's
// thread while the relay writes its status.
#pragma once

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PersistentConsumer.h"
#include "PersistentPublisher.h"
#include "PersistentStream.h"
#include "RelayCore.h"
#include "RelayFrame.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct Figure;
struct __natsConnection;
struct __jsCtx;

class PersistentPath : private PersistentConsumer::Receiver {
public:
    /// `self` is the sink the relay's messages are sent from on the bus.
    PersistentPath(RelayCore& core, IMessageSink* self);
    ~PersistentPath() override;

    PersistentPath(const PersistentPath&) = delete;
    PersistentPath& operator=(const PersistentPath&) = delete;

    /// Whether persistent_prefixes names any topic.
    bool enabled() const { return !core.config.persistent.prefixes.empty(); }
    /// Whether the frame's message goes this way: persistent, on a persistent topic.
    bool takes(const RelayFrame& frame) const;
    /// Whether a message of this topic and mode goes this way.
    bool takes(const LocalMessage& message) const;
    /// Holds the frame for the stream, or counts why not. Its sent-at is when
    /// the bus accepted the message (now, when the frame has none). On the
    /// sender thread. A frame over `limit` bytes stays local, counted.
    void publish(RelayFrame frame, size_t limit);

    /// Whether more is held than may be in flight to the engine: a backlog
    /// that waits for the engine, not for framing. Any thread.
    bool backlogged() const { return publisher.pendingMessages() > core.config.persistent.maxInFlight; }

    /// After the engine link is open; nothing when not enabled.
    void start();
    /// Waits up to `drainMs` for the engine to store what is held.
    void stop(int drainMs);

    void appendFigures(std::vector<Figure>& out) const;
    /// "name=value" pairs for the status line; empty when not enabled.
    std::string summary() const;

private:
    bool onPersistent(const std::string& subject, const char* data, size_t size, const std::string& origin,
                      uint64_t sequence) override;
    /// Holds wakeLock through a unique_lock while sleeping.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Moves the publisher, the stream's check and the consumer onto the
    /// link's new client.
    void follow(__natsConnection* current, __jsCtx*& js);
    void reportBacklog();
    /// The registry value Persistent beside the relay's status: the summary.
    void writeStatus();
    void removeStatus();

    RelayCore& core;
    IMessageSink* const self;
    /// Subjects by topic, the sender's own, bounded: a hash a message would
    /// cost more than the rest of publishing it.
    std::unordered_map<std::string, std::string> subjects;
    const std::string originText; ///< the core's instance, as hex
    PersistentStream stream;
    PersistentPublisher publisher;
    PersistentConsumer consumer;

    std::atomic<uint64_t> startedAtMicros{0}; ///< real time: what was sent before had no session here
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> forNobody{0};
    std::atomic<uint64_t> beforeStart{0};
    std::atomic<uint64_t> echoes{0};
    std::atomic<uint64_t> refused{0}; ///< malformed, mismatched or not shared
    std::atomic<uint64_t> droppedTooLarge{0};
    std::atomic<bool> streamReady{false};

    /// Guards the two below; innermost.
    boost::mutex wakeLock;
    boost::condition_variable wake;
    bool stopping BOOST_THREAD_GUARDED_BY(wakeLock) = false;

    // The path thread's own.
    bool backlog = false;
    uint64_t ackedAtTick = 0;
    std::string lastStreamError;
    std::string lastStatus;
    __natsConnection* bound = nullptr; ///< the connection the publisher and consumer use
    bool contextRefusedTold = false;
    bool publishing = true; ///< false while the publisher found no JetStream context on bound

    boost::thread thread;
};
