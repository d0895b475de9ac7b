// The relay's outbound path: the tap's queue and the one sender thread that
// numbers, frames and publishes what local clients sent. Consecutive messages
// of one topic go as one engine message; a pack waits briefly for more only
// while busy, and a large backlog is framed on helper threads as well, the
// sender keeping the numbering and the publishing.
//
// Threads: offer is called by the bus under its lock (one push and a counter:
// no lock, no wait, no log); start and stop by the relay's owner, once each;
// everything else runs on the sender thread, whose fields these are.
#pragma once

#include "HelperThreads.h"
#include "LocalMessage.h"
#include "OutboundQueue.h"
#include "RelayCore.h"
#include "RelayFrame.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class PersistentPath;

class RelaySender {
public:
    typedef boost::shared_ptr<LocalMessage> MessagePtr;

    explicit RelaySender(RelayCore& core);
    RelaySender(const RelaySender&) = delete;
    RelaySender& operator=(const RelaySender&) = delete;

    /// The tap: queues the message for the engine, or counts why not.
    void offer(MessagePtr message);
    /// Persistent messages of its topics go there, not to the plain subjects;
    /// before start.
    void divertPersistent(PersistentPath* path) { persistent = path; }
    void start();
    /// Releases the sender, which sends what is queued until the core's drain
    /// deadline, then joins it. Call after the core is marked stopping.
    void stop();

private:
    void senderLoop();
    /// Logs (rarely) when the tap dropped messages since `reported`, and updates it.
    void reportQueueDrops(uint64_t& reported);
    /// The message's frame, its payload serialized, its sent-at the real time
    /// the bus accepted it; any thread (no member changes).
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
    /// How long to wait with no pack open, and for how many messages: while
    /// persistent messages come in bursts, for a batch of them up to
    /// batch_wait_us after the last burst.
    int64_t idleWaitUs(size_t& wanted) const;
    /// Whether the stop's drain time has run out.
    bool drainTimeOver();
    /// Publishes what the pack holds as one engine message and empties it.
    void publishPack();
    /// The subject the topic's messages are published on.
    const std::string& subjectOf(const std::string& topic);

    RelayCore& core;
    PersistentPath* persistent = nullptr; ///< not owned; null: none is diverted
    OutboundQueue outbound;               ///< from the tap to the sender

    // The sender thread's own.
    std::unique_ptr<HelperThreads> framing; ///< framing_threads helpers, between start and stop
    uint64_t nextSequence = 0;
    std::unordered_map<std::string, uint64_t> topicCounts; ///< the last number given on each topic, bounded
    uint64_t* packTopicCount = nullptr;                    ///< the open pack's topic's, in topicCounts
    /// Consecutive messages of one topic, numbered, not yet published.
    std::vector<RelayFrame> pack;
    size_t packBytes = 0;      ///< the pack's size as a batch frame
    int64_t packOpenedUs = 0;  ///< steady clock, when the pack took its first
    int64_t lastPublishUs = 0; ///< steady clock
    uint64_t diverted = 0;     ///< frames handed to the persistent path
    int64_t burstUntilUs = 0;  ///< steady clock; see idleWaitUs
    /// Real time minus steady time, in µs, taken once a round: what turns the
    /// bus's acceptance time into a sent-at. Read by the framing helpers only
    /// while the sender waits for them.
    int64_t wallMinusSteadyUs = 0;
    std::unordered_map<std::string, std::string> subjects; ///< by topic, bounded
    std::string uncachedSubject;                           ///< a long topic's, computed each time

    boost::thread sender;
};
