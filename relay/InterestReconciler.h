// The relay's interest side: it follows on the engine exactly the topics that
// have local subscribers. A listener call only marks its topic dirty; the one
// control thread reads the truth from the bus and makes the engine match it,
// a flush confirming a batch of new subscriptions at once, and it also writes
// the status and the periodic summary.
//
// Threads: onSubscribed and onTopicIdle on subscribing threads (onSubscribed
// waits, bounded, for its topic to be confirmed); start, join and closeAll by
// the relay's owner; the control thread owns the entries and the status;
// subscriptionClosed on the engine client's delivery thread. Takes the core's
// stateLock, never across an engine call.
#pragma once

#include "RelayCore.h"
#include "RelayStatus.h"

#include <boost/thread/thread.hpp>

#include <cstdint>
#include <set>

#include <string>
#include <unordered_map>
#include <unordered_set>

/// One topic followed on the engine: what its subscription's closure points at.
/// The topic is constant; `last` is the inbound path's, on the engine's
/// delivery thread only. It lives and dies with the interest, so that what was
/// sent while nobody here followed the topic is never counted as lost.
struct FollowedTopic {
    explicit FollowedTopic(const std::string& t) : topic(t) {}
    const std::string topic;
    NatsLink::Subscription* subscription = nullptr;
    struct Seen {
        uint64_t topicSequence;
        uint64_t sentAtUs;
    };
    std::unordered_map<uint64_t, Seen> last; ///< by the origin's serial in the OriginGuard
};

class InterestReconciler {
public:
    explicit InterestReconciler(RelayCore& core);
    InterestReconciler(const InterestReconciler&) = delete;
    InterestReconciler& operator=(const InterestReconciler&) = delete;

    /// Waits on `settled` through a unique_lock, which the analysis cannot follow.
    void onSubscribed(const std::string& topic) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    void onTopicIdle(const std::string& topic);

    void start();
    /// Joins the control thread; call after the core is marked stopping and woken.
    void join();
    /// Forgets the entries once the engine link has closed (it freed them), and
    /// removes the status.
    void closeAll();
    /// Frees an entry whose subscription ended.
    static void subscriptionClosed(void* closure);

private:
    /// Whether a change of the topic's interest is still to be reconciled.
    bool pending(const std::string& topic) const BOOST_THREAD_REQUIRES(core.stateLock);
    /// Holds stateLock through a unique_lock, dropping it to work and while waiting.
    void controlLoop() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Makes the engine's subscriptions match the bus for these topics.
    void reconcile(const std::unordered_set<std::string>& topics, bool flushAlways);
    void publishStatus();
    /// Logs, at most once a minute, why the engine has been unreachable for 10 s or more.
    void reportIfStillDown();
    /// Logs the losses of each node that are due (`all`: every one not yet told).
    void reportLosses(bool all);
    /// Writes the Relay\Origins values when the ledger changed (`remove`: removes them).
    void writeOrigins(bool remove);

    RelayCore& core;

    // The control thread's own.
    std::unordered_map<std::string, FollowedTopic*> entries; ///< owned until the engine closes them
    RelayStatus status;
    std::set<std::string> originValues; ///< the Relay\Origins values written
    std::string lastSummary;
    int64_t lastDownReportMs = 0;

    boost::thread control;
};
