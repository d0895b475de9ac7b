// Publishes persistent messages into the domain's stream and holds each until
// the engine acknowledged storing it: through reconnects, a server's failover
// and an engine outage, within the pending bounds in bytes and in age (what
// exceeds them is dropped and counted). Every message carries its id
// "<origin>:<sequence>", so the stream keeps a retried one once, and the
// header Velmora-Settled: every sequence below it was stored or dropped when
// this one was sent, which lets a receiver tell a gap that a retry will fill
// from one that nothing will.
//
// Threads: one caller thread calls add (it never waits on the engine); the
// publisher's own thread sends and resends; the engine client's delivery thread
// runs the acknowledgements. Counters and pending figures may be read from any
// thread. The connections given to start and moveTo must be closed before the
// publisher is destroyed: the client may call the acknowledgement handler
// until then.
//
// Locks: pendingLock guards the held messages; never held while calling the
// engine's client, which takes its own locks and may call back.
#pragma once

#include "PersistentSettings.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct __natsConnection;
struct __natsMsg;
struct __jsCtx;
struct jsPubAck;
struct jsPubAckErr;

class PersistentPublisher {
public:
    struct Counters {
        std::atomic<uint64_t> published{0};    ///< messages taken and numbered
        std::atomic<uint64_t> acked{0};        ///< stored by the engine (once each)
        std::atomic<uint64_t> retried{0};      ///< sends after the first
        std::atomic<uint64_t> droppedBound{0}; ///< refused: the pending bytes were full
        std::atomic<uint64_t> droppedAge{0};   ///< unacknowledged for pending_age_ms
        std::atomic<uint64_t> droppedStop{0};  ///< still unacknowledged when stopped
        std::atomic<uint64_t> engineErrors{0}; ///< negative answers and time-outs
    };

    /// `origin` is the sender's instance, as text, unique per process run.
    PersistentPublisher(const PersistentSettings& settings, const std::string& origin);
    ~PersistentPublisher();

    PersistentPublisher(const PersistentPublisher&) = delete;
    PersistentPublisher& operator=(const PersistentPublisher&) = delete;

    /// Starts the publishing thread on the connection, connected or not yet.
    /// False with `error` when the client refused a JetStream context.
    bool start(__natsConnection* connection, std::string& error);
    /// Moves the publishing onto another connection (the engine link built a
    /// new client): what is held, answered or not, is sent again there.
    /// From the thread that started it; false with `error` as for start.
    bool moveTo(__natsConnection* connection, std::string& error);
    /// Takes the message for the stream and returns its sequence; 0 when the
    /// pending bytes are full (dropped and counted).
    uint64_t add(const std::string& subject, const std::string& data);
    /// As add, with the data written for the number it gets (called once, under
    /// the publisher's lock: it must not call back). With the data's size
    /// known, a message the pending bytes have no room for is not written.
    uint64_t add(const std::string& subject, const std::function<std::string(uint64_t)>& encode, size_t knownSize = 0);
    /// Waits up to `drainMs` for the engine to acknowledge what is held, then
    /// ends the thread; what is left is counted droppedStop.
    void stop(int drainMs);

    const Counters& counters() const { return figures; }
    uint64_t pendingBytes() const { return heldBytes.load(); }
    uint64_t pendingMessages() const { return heldMessages.load(); }

    /// The message id of `sequence`.
    static std::string messageId(const std::string& origin, uint64_t sequence);
    /// Reads a message id back; false when it is not one of ours.
    static bool parseMessageId(const std::string& id, std::string& origin, uint64_t& sequence);

private:
    struct Held {
        std::string subject;
        std::shared_ptr<const std::string> data;
        int64_t queuedMs = 0;
        int64_t retryAtMs = 0; ///< steady clock; when an unanswered send is repeated
        bool sent = false;     ///< sent at least once
        bool awaiting = false; ///< an answer may still come for the latest send
    };
    struct Send {
        uint64_t sequence;
        std::string subject;
        std::shared_ptr<const std::string> data;
        uint64_t settled;
        bool retry;
    };

    static void onAck(__jsCtx* js, __natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
    /// Frees the answered messages; on the sending thread between its
    /// publishes, or once it has ended.
    void freeAnswered() BOOST_THREAD_EXCLUDES(answeredLock);
    void acknowledged(uint64_t sequence, bool stored);
    /// Holds pendingLock through a unique_lock while waiting.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Drops what is too old and picks what to send now, in sequence order.
    void collect(int64_t nowMs, std::vector<Send>& out) BOOST_THREAD_REQUIRES(pendingLock);
    void forget(std::map<uint64_t, Held>::iterator entry) BOOST_THREAD_REQUIRES(pendingLock);
    bool connected() const;

    /// Ends the thread after at most `drainMs`, keeping what is held; whether it ran.
    bool endThread(int drainMs);

    // Constant after construction (js and connection: set by start and
    // moveTo while the thread is not running).
    const PersistentSettings settings;
    const std::string origin;
    __natsConnection* connection = nullptr;
    __jsCtx* js = nullptr;
    /// Contexts of earlier connections: their client may still answer through them.
    std::vector<__jsCtx*> retired;

    Counters figures;
    std::atomic<uint64_t> heldBytes{0};
    std::atomic<uint64_t> heldMessages{0};

    /// Guards the fields below; innermost of the relay's own locks.
    mutable boost::mutex pendingLock;
    boost::condition_variable wake;
    std::map<uint64_t, Held> held BOOST_THREAD_GUARDED_BY(pendingLock);
    uint64_t nextSequence BOOST_THREAD_GUARDED_BY(pendingLock) = 1;
    uint64_t firstUnsent BOOST_THREAD_GUARDED_BY(pendingLock) = 1; ///< below it, every held one was sent
    size_t awaiting BOOST_THREAD_GUARDED_BY(pendingLock) = 0;      ///< sends whose answer may come
    size_t retryDue BOOST_THREAD_GUARDED_BY(pendingLock) = 0;      ///< sent ones with no answer to wait for
    int64_t nextSweepMs BOOST_THREAD_GUARDED_BY(pendingLock) = 0;
    bool stopping BOOST_THREAD_GUARDED_BY(pendingLock) = false;
    int64_t drainUntilMs BOOST_THREAD_GUARDED_BY(pendingLock) = 0;

    /// Messages whose answer came, freed by freeAnswered: the client may
    /// answer one (its wait ran out) while the sending thread still writes it
    /// on a stalled connection, so the answer's thread must not free it.
    /// Taken alone, or inside pendingLock.
    boost::mutex answeredLock;
    std::vector<__natsMsg*> answered BOOST_THREAD_GUARDED_BY(answeredLock);

    boost::thread thread;
};
