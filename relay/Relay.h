// The relay component: joins this host's bus to the engine, so that a message
// sent on one host reaches the sessions subscribed to its topic on the others.
//
//  - Every message that originated here (the tap never sees what the relay
//    itself injected) is queued, framed and published on its topic's subject.
//  - The relay follows on the engine exactly the topics that have local
//    subscribers, and hands what it receives to the bus with sendMessageFrom,
//    so a message crosses at most one engine hop and never comes back.
//  - Local delivery never waits on the engine: the queue and the outage buffer
//    are bounded, and every message they cannot take is counted.
//
// Threads: the host calls start, stop and the destructor, one at a time. The
// sending threads call onMessage under the bus lock (declared lock-free: one
// push onto the lock-free queue and a counter, no lock, no wait, no log, no bus
// call); subscribing and unsubscribing threads call the interest listener; one
// sender thread publishes, packing what is queued for one topic into one engine
// message, waiting briefly for more only while busy (a large backlog is framed
// on framing_threads helpers as well, the sender keeping the numbering and the
// publishing); one control thread makes the engine's subscriptions match the
// bus and writes the status; the engine client's delivery thread runs the
// inbound path, and its event thread the connection events. stats() and state()
// may be read from any thread, and the metrics page's thread reads them through
// the FigureBoard between start and stop.
//
// Locks: stateLock guards the topic bookkeeping shared with the listener calls.
// It may be held while calling the bus (whose lock is the innermost of the
// process) but never while calling the engine's client; the inbound path and
// the tap take no relay lock at all.
#pragma once

#include "BusMembership.h"
#include "FigureBoard.h"
#include "HelperThreads.h"
#include "IComponent.h"
#include "IMessageSink.h"
#include "ITopicInterestListener.h"
#include "MessageDispatcher.h"
#include "NatsLink.h"
#include "OutboundQueue.h"
#include "RelayConfig.h"
#include "RelayFrame.h"
#include "RelayStats.h"
#include "RelayStatus.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Logger;

class Relay : public IComponent,
              private IMessageSink,
              private ITopicInterestListener,
              private NatsLink::Events,
              private IFigureSource {
public:
    enum class State { Off, Connecting, Connected, Disconnected };

    /// `publishStatus` writes the registry status and puts the counters on the
    /// host's FigureBoard; tests with several relays in one process turn it off.
    explicit Relay(const RelayConfig& config, MessageDispatcher* bus = MessageDispatcher::getInstance(),
                   bool publishStatus = true);
    /// Stops first when stop() has not run.
    ~Relay() override;

    /// Returns at once, also while the engine is down. Does nothing (and says so)
    /// when the relay is not enabled. Throws std::runtime_error when the engine
    /// client refuses the settings; the host then does not start.
    void start() override;
    /// Leaves the bus, sends what is queued for at most stop_drain_ms, closes the
    /// connection. Not started again.
    void stop() override;
    void extension1() override;
    void extension2() override;

    const RelayStats& stats() const { return counters; }
    State state() const { return currentState.load(); }
    static const char* stateName(State state);

private:
    struct TopicEntry;
    typedef boost::shared_ptr<LocalMessage> MessagePtr;

    // The tap.
    void onMessage(MessagePtr message) override;
    // The interest listener.
    /// Waits on `settled` through a unique_lock, which the analysis cannot follow.
    void onSubscribed(const std::string& topic) override BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    void onTopicIdle(const std::string& topic) override;
    /// Whether a change of the topic's interest is still to be reconciled.
    bool pending(const std::string& topic) const BOOST_THREAD_REQUIRES(stateLock);
    // The engine's events.
    void onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) override;
    /// One message of a frame that passed the frame's checks: the duplicate
    /// guard, the payload, the bus. Takes the frame's strings.
    void deliver(TopicEntry& entry, RelayFrame& frame);
    void onSubscriptionClosed(void* closure) override;
    void onConnected(bool reconnected) override;
    void onDisconnected() override;
    void onClosed() override;
    void onEngineError(bool slowConsumer, bool permission, const std::string& text) override;
    // The metrics page's read, on the thread serving it: atomics only.
    void readFigures(std::vector<Figure>& out) const override;

    void senderLoop();
    /// Logs (rarely) when the tap dropped messages since `reported`, and updates it.
    void reportQueueDrops(uint64_t& reported);
    /// The message's frame, its payload serialized; any thread (no member changes).
    RelayFrame frameOf(const MessagePtr& message) const;
    /// Adds the frame to the pack, publishing the pack first when the frame
    /// cannot join it; or drops and counts it.
    void addToPack(RelayFrame frame, size_t limit);
    /// Frames a backlog on the helpers too, then packs it in order.
    void packInParallel(std::deque<MessagePtr>& batch, size_t limit);
    /// How long the open pack may wait for more (0: publish it now), and for
    /// how many messages: while packs leave often, a pack of two or more, whose
    /// messages came faster than one at a time, gathers for up to
    /// batch_wait_us from its first.
    int64_t gatherUs(size_t& wanted) const;
    /// Whether the stop's drain time has run out.
    bool drainTimeOver();
    /// Publishes what the pack holds as one engine message and empties it.
    void publishPack();
    /// The subject the topic's messages are published on.
    const std::string& subjectOf(const std::string& topic);
    /// Holds stateLock through a unique_lock, dropping it to work and while waiting.
    void controlLoop() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Makes the engine's subscriptions match the bus for these topics.
    void reconcile(const std::unordered_set<std::string>& topics, bool flushAlways);
    void publishStatus();
    /// Logs, at most once a minute, why the engine has been unreachable for 10 s or more.
    void reportIfStillDown();
    size_t frameLimit() const;
    void log(int line, const std::string& text) const;
    /// Logs the first event of each kind per minute.
    void logRarely(RelayCounter kind, int line, const std::string& text);

    // Constant after construction.
    const RelayConfig config;
    MessageDispatcher* const bus;
    Logger* const logger; ///< the host's, not owned
    const bool writesStatus;
    std::array<uint8_t, 16> instance; ///< drawn at construction; tells echoes from a node-name collision
    OutboundQueue outbound;           ///< from the tap to the sender
    NatsLink link;

    RelayStats counters;
    std::atomic<State> currentState{State::Off};
    std::atomic<bool> engineUp{false};
    std::atomic<int64_t> lastRareLog[static_cast<size_t>(RelayCounter::Count_)] = {};

    /// Guards the fields below; see the lock rules at the top.
    mutable boost::mutex stateLock;
    boost::condition_variable controlWake;                    ///< work for the control thread
    boost::condition_variable settled;                        ///< a batch of topics was reconciled
    bool running BOOST_THREAD_GUARDED_BY(stateLock) = false;  ///< between start and stop
    bool stopping BOOST_THREAD_GUARDED_BY(stateLock) = false; ///< the threads are to end
    bool stopped BOOST_THREAD_GUARDED_BY(stateLock) = false;
    bool reconcileAll BOOST_THREAD_GUARDED_BY(stateLock) = false; ///< after a (re)connect
    /// Topics whose interest may have changed.
    std::unordered_set<std::string> dirty BOOST_THREAD_GUARDED_BY(stateLock);
    /// Taken by the control thread, not yet settled.
    std::unordered_set<std::string> inFlight BOOST_THREAD_GUARDED_BY(stateLock);
    /// Followed on the engine, confirmed by a flush.
    std::unordered_set<std::string> confirmed BOOST_THREAD_GUARDED_BY(stateLock);
    /// Steady clock; the sender's end once stopping.
    int64_t drainDeadlineMs BOOST_THREAD_GUARDED_BY(stateLock) = 0;

    // The control thread's own.
    std::unordered_map<std::string, TopicEntry*> entries; ///< owned until the engine closes them
    RelayStatus status;
    std::string lastSummary;
    int64_t lastDownReportMs = 0;

    // The sender thread's own.
    std::unique_ptr<HelperThreads> framing; ///< framing_threads helpers, between start and stop
    uint64_t nextSequence = 0;
    /// Consecutive messages of one topic, numbered, not yet published.
    std::vector<RelayFrame> pack;
    size_t packBytes = 0;                                  ///< the pack's size as a batch frame
    int64_t packOpenedUs = 0;                              ///< steady clock, when the pack took its first
    int64_t lastPublishUs = 0;                             ///< steady clock
    std::unordered_map<std::string, std::string> subjects; ///< by topic, bounded
    std::string uncachedSubject;                           ///< a long topic's, computed each time

    std::atomic<int64_t> disconnectedAtMs{0}; ///< steady clock, 0 before the first loss
    std::atomic<int64_t> startedAtMs{0};
    std::atomic<uint64_t> droppedAtDisconnect{0};

    boost::thread sender;
    boost::thread control;
    BusMembership membership; ///< last: off the bus before anything the tap touches goes
};
