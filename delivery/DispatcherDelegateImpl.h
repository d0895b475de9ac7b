// The delegate of one session: queues what the bus delivers in a bounded inbox
// until getMessage takes it, and carries the session's requests to the
// process-wide MessageDispatcher. Thread safe; held through boost::shared_ptr by
// the session registry and by operations still running on the session.
//
// Locks: the inbox's lock is the innermost: the bus's calls take only it and,
// when all inboxes together are full, the process's list of inboxes before
// it (never under it); a caller may hold the session registry's lock around
// any operation here, destruction included. The counters are atomics.
#pragma once

#include "IDispatcherDelegate.h"
#include "MonitorQueue.h"
#include "WaitingReply.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

class DispatcherDelegateImpl : public IDispatcherDelegate {
public:
    typedef std::chrono::steady_clock Clock;

    /// How long getMessage waits for a message: ten minutes.
    static constexpr int kGetMessageWaitMs = 600000;
    /// The most messages an inbox holds; past it the oldest is dropped. Ten
    /// times a common broker's default queue limit: a client that polls as
    /// documented drains far fewer between two polls.
    static constexpr std::size_t kDefaultInboxLimit = 10000;
    /// The most bytes (as messageBytes counts them) an inbox holds beside the
    /// count; past it the oldest are dropped. One message of the largest
    /// request: an abandoned session costs at most this until it expires. A
    /// larger message is kept alone.
    static constexpr std::size_t kDefaultInboxBytes = 16u << 20;
    /// The most bytes all inboxes of the process hold together: the host's
    /// memory for undelivered messages. Past it the inbox that holds the most
    /// bytes drops its oldest to make room, so that inboxes left unread give
    /// way to those still read.
    static constexpr std::size_t kDefaultAllInboxesBytes = 256u << 20;

    /// Limits other than the defaults are for tests.
    explicit DispatcherDelegateImpl(std::size_t inboxLimit = kDefaultInboxLimit,
                                    std::size_t inboxBytes = kDefaultInboxBytes);
    /// Leaves the bus before the inbox goes, so no delivery can reach a
    /// half-destroyed delegate; messages still queued are dropped.
    ~DispatcherDelegateImpl() override;

    DispatcherDelegateImpl(const DispatcherDelegateImpl&) = delete;
    DispatcherDelegateImpl& operator=(const DispatcherDelegateImpl&) = delete;

    /// The largest message (as messageBytes counts it) that the delivering
    /// thread writes into a waiting reply itself; a larger one is left to the
    /// waiting worker, so a bus or sending thread spends little on any one
    /// reply.
    static constexpr std::size_t kDirectReplyBytes = 64u << 10;

    /// Called by the bus, on its threads or on a sending one (the delegate is
    /// declared enqueue-only). Never blocks: a full inbox drops its oldest
    /// message, counts it, and logs once in the session's life. A message that
    /// finds a getMessageFor waiting with a WaitingReply (and the inbox empty)
    /// is written into that reply here, on the calling thread.
    void onMessage(boost::shared_ptr<LocalMessage> message) override;
    /// Raises std::runtime_error("Queue is empty") when no message came within
    /// kGetMessageWaitMs, or at once when the inbox is woken and empty.
    boost::shared_ptr<LocalMessage> getMessage() override;
    /// As getMessage, for the client on `clientSocket` (negative: none), which
    /// may vanish meanwhile: the hang-up watcher follows the socket, and it is
    /// looked at once more before a message is taken. Once the client is gone,
    /// the wait ends with std::runtime_error("Client gone") and the inbox keeps
    /// its messages for the session's next GetMessage.
    boost::shared_ptr<LocalMessage> getMessageFor(int clientSocket);
    /// As getMessageFor(clientSocket), and while it waits a message may be
    /// written into `reply` by the thread that delivers it (WaitingReply.h):
    /// then the result is null, and it returns once that thread is done.
    boost::shared_ptr<LocalMessage> getMessageFor(int clientSocket, WaitingReply& reply);

    int32_t sendMessage(boost::shared_ptr<LocalMessage> message) override;
    int32_t subscribeTopic(const std::string& topic) override;
    int32_t unsubscribeTopic(const std::string& topic) override;
    void wakeUp() override;

    /// Marks the session as used now: a request named it.
    void touch();
    /// True when no getMessage waits and the last use (a request, or the end
    /// of a wait) lies longer than `limit` before `now`.
    bool idleLongerThan(Clock::time_point now, Clock::duration limit) const;

    /// How many getMessage calls wait right now.
    int waitingCalls() const;
    /// Whether a getMessageFor waits with a WaitingReply that the next message
    /// goes to.
    bool replyWaiting() const;

    /// Messages this inbox dropped because it was full.
    std::uint64_t droppedMessages() const;
    /// Messages every inbox of the process dropped because it was full.
    static std::uint64_t droppedMessagesInProcess();

    /// The bytes this inbox holds, and all inboxes of the process.
    std::size_t bytesHeld() const;
    static std::size_t bytesInAllInboxes();
    /// For tests: another bound for all inboxes (the default when zero).
    static void setAllInboxesBytesForTests(std::size_t bytes);

    /// What a message costs an inbox: its texts, and its payload's text twice,
    /// as it came and as the first reply that carries it writes it, which the
    /// message keeps for every later reply (a payload of another type than the
    /// host's text counts kOtherPayloadBytes).
    static std::size_t messageBytes(const LocalMessage& message);
    static constexpr std::size_t kOtherPayloadBytes = 1024;

private:
    typedef MonitorQueue<boost::shared_ptr<LocalMessage>, std::deque<boost::shared_ptr<LocalMessage>>> Inbox;

    /// Writes `message` into the reply of the taker the inbox handed over,
    /// then gives the taker back.
    void writeWaitingReply(Inbox::Taker& taker, const boost::shared_ptr<LocalMessage>& message, std::size_t bytes);
    /// Drops the oldest message for room; false when the inbox is empty.
    bool dropOldest();
    /// Has the inbox of the process that holds the most bytes drop its oldest
    /// message (counted and logged as its own); false when none holds any.
    static bool dropOldestOfLargest(std::size_t bound);
    void countDrop(int line, const std::string& text);
    void release(std::size_t bytes);
    /// A message of `bytes` left the inbox for a reader: its bytes given back,
    /// counted as taken, its delivery latency observed.
    void noteTaken(const LocalMessage& message, std::size_t bytes);

    // Constant after construction.
    const std::size_t inboxLimit;
    const std::size_t inboxBytes;

    Inbox inbox;
    std::atomic<std::uint64_t> dropped;
    /// The bytes of the messages in the inbox.
    std::atomic<std::size_t> held;
    /// getMessage calls waiting right now.
    std::atomic<int> waiting;
    /// Clock::time_point of the last use, as its count of ticks.
    std::atomic<Clock::rep> lastUse;
};
