// What the relay's rooms share: the settings, the bus, the engine link, the
// counters, the connection state, the log, and the topic bookkeeping that the
// interest listener, the control thread and the sender's stop all touch. The
// sender (RelaySender), the interest reconciler (InterestReconciler) and the
// inbound path (InboundPath) each hold a reference to the one core of their
// relay; the Relay owns it and outlives them.
//
// Threads: the constant part and the atomics may be read from any thread;
// log and logRarely may be called from any thread but the bus's (the tap logs
// nothing). stateLock guards the fields marked with it; it may be held while
// calling the bus (whose lock is the innermost of the process) but never while
// calling the engine's link; the inbound path and the tap take it never.
#pragma once

#include "MessageDispatcher.h"
#include "NatsLink.h"
#include "OriginLedger.h"
#include "RelayConfig.h"
#include "RelayStats.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

class Logger;

/// Refused: the engine or TLS refused the last attempt (see the link's
/// lastFailure); the relay keeps trying.
enum class RelayState { Off, Connecting, Connected, Disconnected, Refused };

/// The numbers of the relay's log lines: fixed, as operators know them.
namespace RelayLine {
enum : int {
    NotConfigured = 101,
    OpenFailed = 114,
    Starting = 117,
    Anonymous = 119,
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
    SlowConsumer = 519,
    PermissionDenied = 522,
    EngineError = 525,
    StillDown = 531,
    EngineRefused = 537,
    Forged = 540,
    NewEpoch = 545,
    Late = 550,
    OverBound = 555,
    Lost = 560,
};
}

class RelayCore {
public:
    RelayCore(const RelayConfig& config, MessageDispatcher* bus, bool writesStatus, NatsLink::Events& events);
    RelayCore(const RelayCore&) = delete;
    RelayCore& operator=(const RelayCore&) = delete;

    static const char* stateName(RelayState state);
    static int64_t steadyUs();
    static int64_t steadyMs() { return steadyUs() / 1000; }
    /// Real time, µs since the epoch.
    static uint64_t wallMicros();

    void log(int line, const std::string& text) const;
    /// Logs the first event of each kind per minute.
    void logRarely(RelayCounter kind, int line, const std::string& text);
    /// The largest frame the engine takes now.
    size_t frameLimit() const;
    /// Remembers how many messages were published by now; the control thread's, once a tick.
    void notePublished();
    /// Messages published within the engine's silence before a loss was noticed
    /// (pings unanswered): they may never have arrived.
    uint64_t publishedUnconfirmed() const BOOST_THREAD_REQUIRES(stateLock);
    /// Every outbound drop but those of topics that never leave.
    uint64_t droppedByOutage() const;

    // Constant after construction.
    const RelayConfig config;
    MessageDispatcher* const bus;
    Logger* const logger; ///< the host's, not owned
    const bool writesStatus;
    std::array<uint8_t, 16> instance; ///< drawn at construction; tells echoes from a node-name collision
    NatsLink link;

    RelayStats counters;
    OriginLedger ledger; ///< what is known of each node heard from
    std::atomic<RelayState> currentState{RelayState::Off};
    std::atomic<bool> engineUp{false};
    std::atomic<int64_t> disconnectedAtMs{0}; ///< steady clock, 0 before the first loss
    std::atomic<int64_t> startedAtMs{0};
    std::atomic<uint64_t> droppedAtDisconnect{0};
    std::atomic<uint64_t> unconfirmedAtDisconnect{0};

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
    /// (steady ms, out.published) once a tick, the last kPublishedSamples.
    std::deque<std::pair<int64_t, uint64_t>> publishedAt BOOST_THREAD_GUARDED_BY(stateLock);

private:
    std::atomic<int64_t> lastRareLog[static_cast<size_t>(RelayCounter::Count_)] = {};
};
