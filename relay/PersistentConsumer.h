// This node's durable consumer of the domain's persistent stream: it pulls
// what the stream holds for the node, hands each message to the receiver in
// order per sender (PersistentOrder), and acknowledges it only once the
// receiver took it, so that after a reconnect, a partition or a restart the
// node resumes from its acknowledgement floor. A message the receiver has
// released already (a redelivery after a lost acknowledgement) is only
// acknowledged again.
//
// Threads: start and stop from one owner thread (one after the other); the consumer's own thread
// subscribes (again, while the engine is away), fetches, calls the Receiver and
// acknowledges. Counters and the consumer's state may be read from any thread.
#pragma once

#include "PersistentOrder.h"
#include "PersistentSettings.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;

class PersistentConsumer {
public:
    class Receiver {
    public:
        virtual ~Receiver() {}
        /// One persistent message, in its sender's order, on the consumer's
        /// thread. True: acknowledge it (delivered, or for nobody here);
        /// false: the bus refused it (it is stopping); it stays unacknowledged
        /// for the node's next start.
        virtual bool onPersistent(const std::string& subject, const char* data, size_t size, const std::string& origin,
                                  uint64_t sequence) = 0;
    };

    struct Counters {
        std::atomic<uint64_t> received{0};    ///< messages fetched from the stream
        std::atomic<uint64_t> taken{0};       ///< handed to the receiver and acknowledged
        std::atomic<uint64_t> redelivered{0}; ///< fetched again after an earlier delivery
        std::atomic<uint64_t> duplicates{0};  ///< released before: acknowledged only
        std::atomic<uint64_t> refused{0};     ///< the receiver refused; left unacknowledged
        std::atomic<uint64_t> malformed{0};   ///< no sender's id: acknowledged and dropped
        std::atomic<uint64_t> echoes{0};      ///< the node's own (one filter brings them back): acknowledged only
        std::atomic<uint64_t> skipped{0};     ///< numbers of a sender that never came
        std::atomic<uint64_t> held{0};        ///< waiting for an earlier number (a level)
    };

    struct State {
        bool subscribed = false;
        uint64_t ackFloor = 0;     ///< the stream sequence below which all is acknowledged
        uint64_t numPending = 0;   ///< not yet delivered to this node
        int64_t numAckPending = 0; ///< delivered, not yet acknowledged
    };

    /// `durable` names the consumer: the node.
    PersistentConsumer(const PersistentSettings& settings, const std::string& stream, const std::string& subjects,
                       const std::string& durable, Receiver& receiver);
    ~PersistentConsumer();

    PersistentConsumer(const PersistentConsumer&) = delete;
    PersistentConsumer& operator=(const PersistentConsumer&) = delete;

    /// Starts the consumer's thread on the connection, connected or not yet;
    /// again after stop, on another connection (the link built a new client).
    bool start(__natsConnection* connection, std::string& error);
    /// Ends the thread; what was fetched and not taken is delivered again to
    /// the node's next subscription.
    void stop();

    const Counters& counters() const { return figures; }
    /// As last read from the engine (every few seconds).
    State state() const;
    /// Why the last subscription attempt failed; empty once subscribed.
    std::string lastError() const;

private:
    /// Holds wakeLock through a unique_lock while sleeping.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    bool subscribe(std::string& error);
    void handle(__natsMsg* message, int64_t nowMs);
    void deliver(const std::vector<uint64_t>& ready);
    void refreshState();
    /// Sleeps up to `ms` unless stopping; false once stopping.
    bool pause(int ms) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;

    // Constant after construction (js and connection: set by start while the
    // thread is not running).
    const PersistentSettings settings;
    const std::string stream;
    const std::string subjects;
    const std::string durable;
    const std::string ownSuffix; ///< ".<durable>": the last token of the node's own subjects
    Receiver& receiver;
    /// How long a sender's settled mark waits before it passes over a gap:
    /// what was lost on the way is delivered again after the ack wait.
    const int64_t settleWaitMs;
    __natsConnection* connection = nullptr;
    __jsCtx* js = nullptr;

    Counters figures;

    /// Guards the fields below; innermost.
    mutable boost::mutex wakeLock;
    boost::condition_variable wake;
    bool stopping BOOST_THREAD_GUARDED_BY(wakeLock) = false;
    State current BOOST_THREAD_GUARDED_BY(wakeLock);
    std::string error BOOST_THREAD_GUARDED_BY(wakeLock);

    // The consumer thread's own.
    __natsSubscription* subscription = nullptr;
    PersistentOrder order;
    std::unordered_map<uint64_t, __natsMsg*> heldMessages; ///< by stream sequence, owned
    int64_t nextStateMs = 0;

    boost::thread thread;
};
