// The relay's one connection to the engine, and the only code that uses the
// engine's client library. It connects without waiting (a host starts while the
// engine is down), reconnects forever with a capped back-off, re-subscribes
// after a reconnect, and holds what is published meanwhile in a bounded buffer.
// When the client library gives up (it does after the engine refused the
// credentials twice), the link builds a new client, re-reading every
// credentials file, and moves its subscriptions onto it; each failed attempt
// is told with its cause.
//
// Threads: the sender calls publish; one control thread calls open, subscribe,
// unsubscribe, flush and maintain; connected, maxPayload, connectedUrl and
// lastFailure may be called from any thread; close after the control thread
// has ended. The library's own threads call the Events: a message on its one
// delivery thread for every subscription of the process, so messages arrive in
// the engine's order; the connection events and failures on threads of its
// own. No relay lock is held while calling in here, so an Events call may take
// relay locks; no link lock is held while calling the Events.
//
// Locks: clientLock guards which client is in use and who is using it;
// subscriptionLock the subscriptions' bookkeeping. Neither is held while
// calling the library or the Events, and neither is taken under the other.
#pragma once

#include "EngineCredentials.h"
#include "EngineFailure.h"
#include "RelayConfig.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

struct __natsConnection;
struct __natsSubscription;
struct __natsOptions;

class NatsLink {
public:
    class Events {
    public:
        virtual ~Events() {}
        /// A message of a subscription made with this closure; on the delivery thread.
        virtual void onEngineMessage(void* closure, const std::string& subject, const char* data, size_t size) = 0;
        /// The subscription made with this closure gets no further message.
        virtual void onSubscriptionClosed(void* closure) = 0;
        virtual void onConnected(bool reconnected) = 0;
        virtual void onDisconnected() = 0;
        /// The library gave up on its client; maintain() builds the next one.
        virtual void onClosed() = 0;
        /// An attempt to reach the engine failed, and why; `changed` when the
        /// cause is not the one told last.
        virtual void onEngineRefused(const EngineFailure& failure, bool changed) = 0;
        /// An asynchronous error: a slow consumer, a permission violation, ...
        virtual void onEngineError(bool slowConsumer, bool permission, const std::string& text) = 0;
    };

    enum class Publish { Ok, Disconnected, BufferFull, TooLarge, Failed };

    /// What a subscription is known by; the link owns it.
    struct Subscription;

    NatsLink(const RelayConfig& config, Events& events);
    /// Closes the connection if close() has not run.
    ~NatsLink();

    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    /// Starts connecting; returns at once. False with `error` when the options
    /// are refused (a credentials or certificate file that cannot be used).
    bool open(std::string& error);

    Publish publish(const std::string& subject, const std::string& data);
    /// Sends what the client holds and waits for the server's answer; false when
    /// it did not come within timeoutMs (or there is no connection).
    bool flush(int timeoutMs);
    /// A subscription whose messages reach onEngineMessage with `closure`; null
    /// with `error` when refused. Works while disconnected (sent on connect),
    /// and lasts across new clients.
    Subscription* subscribe(const std::string& subject, void* closure, std::string& error);
    /// Ends the subscription; onSubscriptionClosed follows once its last
    /// message has been handled (at once, when it had no client).
    void unsubscribe(Subscription* subscription);
    /// Builds a new client when the library gave up on the last one and the
    /// back-off has passed; cheap otherwise. Called often by the control
    /// thread; returns how soon (ms) it wants to be called again, when sooner
    /// than `usual`.
    int64_t maintain(int64_t usual);

    bool connected() const;
    /// The connection of the client in use, for the durable path's JetStream
    /// contexts; null before open and after close. A rebuilt client has
    /// another one.
    __natsConnection* handle() const;
    /// The server's bound on a message body; 0 before the first connection.
    int64_t maxPayload() const;
    /// The server in use; empty when not connected.
    std::string connectedUrl() const;
    /// Why the last attempt to reach the engine failed; kind None once connected.
    EngineFailure lastFailure() const;

    /// Waits at most `drainMs` for the server to take what was published, then
    /// closes the connection and waits at most `closeMs` until the library has
    /// closed every subscription (their last handlers have returned) and told
    /// of the close, so that no callback can follow. False when that wait
    /// ran out.
    bool close(int drainMs, int closeMs = 2000);

    /// The first tokens of every reply subject the node's client makes (the
    /// JetStream API's answers, acknowledgements of stored messages): its own,
    /// so that the engine's rights can keep other nodes from reading them.
    static std::string inboxPrefix(const std::string& node);

    /// Ends the client library's threads, when it was used; the process's last
    /// call into it.
    static void shutdownLibrary(int timeoutMs);

private:
    struct Handlers; ///< the library's callbacks, in the source file
    friend struct Handlers;
    /// One engine client and what it was built with.
    struct Client {
        __natsConnection* connection = nullptr;
        EngineCredentials credentials; ///< the client's signing handlers read it
        int users = 0;                 ///< calls into the library on it now; under clientLock
    };
    /// A call's hold on the client in use, so that it is not destroyed under the call.
    class Use {
    public:
        explicit Use(const NatsLink& link);
        ~Use();
        __natsConnection* connection() const { return client == nullptr ? nullptr : client->connection; }

    private:
        const NatsLink& link;
        Client* client;
    };

    /// A client built from fresh options: `waiting` for its first attempt, or
    /// connecting on its own. Null with `error`, and with `failed` saying why
    /// when the engine could not be reached.
    std::unique_ptr<Client> build(bool waiting, EngineFailure& failed, std::string& error);
    bool configure(__natsOptions* options, std::string& error);
    /// The back-off before attempt number `attempt` (1 for the first retry).
    int64_t backoffMs(int attempt) const;
    /// Records and tells a failure, unless closing.
    void report(const EngineFailure& failure);
    /// Forgets the last failure.
    void connectedNow();
    /// Puts `fresh` in use and returns the client it replaces, once nobody
    /// uses that. Waits through a unique_lock, which the analysis cannot follow.
    Client* replaceClient(Client* fresh) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Waits at most `closeMs` until every library subscription and the
    /// connection have closed; whether they have. Waits as replaceClient does.
    bool waitClosed(__natsConnection* connection, int closeMs) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Subscribes `subscription` on `connection`; on the control thread.
    bool attach(Subscription* subscription, __natsConnection* connection, std::string& error);
    /// One of the subscription's library subscriptions has closed.
    void detached(Subscription* subscription);

    const RelayConfig config;
    Events& events;

    /// Innermost with subscriptionLock beside it; guards the three below.
    mutable boost::mutex clientLock;
    mutable boost::condition_variable clientIdle;                 ///< a retired client's last user left
    Client* client BOOST_THREAD_GUARDED_BY(clientLock) = nullptr; ///< set by open, replaced by maintain, freed by close
    bool closing BOOST_THREAD_GUARDED_BY(clientLock) = false;
    EngineFailure failure BOOST_THREAD_GUARDED_BY(clientLock); ///< the last one told

    /// Innermost with clientLock beside it; guards the four below.
    boost::mutex subscriptionLock;
    boost::condition_variable closeProgress;
    /// Subscriptions not yet closed, with every library subscription of theirs.
    std::set<Subscription*> subscriptions BOOST_THREAD_GUARDED_BY(subscriptionLock);
    /// Library subscriptions not yet closed by the library.
    int openSubscriptions BOOST_THREAD_GUARDED_BY(subscriptionLock) = 0;
    /// Connections whose close the library has told.
    std::set<__natsConnection*> closedConnections BOOST_THREAD_GUARDED_BY(subscriptionLock);

    // The control thread's own.
    int rebuilds = 0;        ///< clients built since the last connection
    int64_t rebuildAtMs = 0; ///< steady clock; 0 while the client in use has not given up
    std::atomic<bool> everConnected{false};
};
