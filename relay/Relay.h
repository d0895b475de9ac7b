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
// Rooms: the sender (RelaySender), the interest reconciler (InterestReconciler)
// and the inbound path (InboundPath) share one RelayCore; this class starts and
// stops them and answers the bus and the engine's events.
//
// Locks: the core's stateLock guards the topic bookkeeping shared with the
// listener calls. It may be held while calling the bus (whose lock is the
// innermost of the process) but never while calling the engine's client; the
// inbound path and the tap take no relay lock at all.
#pragma once

#include "BusMembership.h"
#include "FigureBoard.h"
#include "IComponent.h"
#include "IMessageSink.h"
#include "ITopicInterestListener.h"
#include "InboundPath.h"
#include "InterestReconciler.h"
#include "MessageDispatcher.h"
#include "NatsLink.h"
#include "PersistentPath.h"
#include "RelayConfig.h"
#include "RelayCore.h"
#include "RelaySender.h"
#include "RelayStats.h"

#include <string>
#include <vector>

class Relay : public IComponent,
              private IMessageSink,
              private ITopicInterestListener,
              private NatsLink::Events,
              private IFigureSource {
public:
    typedef RelayState State;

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

    const RelayStats& stats() const { return core.counters; }
    State state() const { return core.currentState.load(); }
    /// Why the last attempt to reach the engine failed; kind None once connected.
    EngineFailure lastFailure() const { return core.link.lastFailure(); }
    static const char* stateName(State state) { return RelayCore::stateName(state); }
    /// The durable path's counters and consumer state as "name=value" pairs;
    /// empty when persistent_prefixes is empty. Any thread.
    std::string persistentSummary() const { return persistent.summary(); }

private:
    // The tap.
    void onMessage(boost::shared_ptr<LocalMessage> message) override { sender.offer(std::move(message)); }
    // The interest listener.
    void onSubscribed(const std::string& topic) override { interest.onSubscribed(topic); }
    void onTopicIdle(const std::string& topic) override { interest.onTopicIdle(topic); }
    // The engine's events.
    void onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) override {
        inbound.onEngineMessage(closure, subject, data, size);
    }
    void onSubscriptionClosed(void* closure) override { InterestReconciler::subscriptionClosed(closure); }
    void onConnected(bool reconnected) override;
    void onDisconnected() override;
    void onClosed() override;
    void onEngineRefused(const EngineFailure& failure, bool changed) override;
    void onEngineError(bool slowConsumer, bool permission, const std::string& text) override;
    // The metrics page's read, on the thread serving it: atomics only.
    void readFigures(std::vector<Figure>& out) const override;

    RelayCore core;
    RelaySender sender;
    InterestReconciler interest;
    InboundPath inbound;
    PersistentPath persistent;
    BusMembership membership; ///< last: off the bus before anything the tap touches goes
};
