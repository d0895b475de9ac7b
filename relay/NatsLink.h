// The relay's one connection to the engine, and the only code that uses the
// engine's client library. It connects without waiting (a host starts while the
// engine is down), reconnects forever, re-subscribes after a reconnect, and
// holds what is published meanwhile in a bounded buffer.
//
// Threads: the relay's threads call publish, subscribe, unsubscribe and flush,
// any of them at once (the client library locks its connection). The library's
// own threads call the Events: a message on its one delivery thread for every
// subscription of the process, so messages arrive in the engine's order; the
// connection events on another thread of its own. No relay lock is held while
// calling in here, so an Events call may take relay locks.
#pragma once

#include "RelayConfig.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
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
        virtual void onClosed() = 0;
        /// An asynchronous error: a slow consumer, a permission violation, ...
        virtual void onEngineError(bool slowConsumer, bool permission, const std::string& text) = 0;
    };

    enum class Publish { Ok, Disconnected, BufferFull, TooLarge, Failed };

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
    /// with `error` when refused. Works while disconnected (sent on connect).
    __natsSubscription* subscribe(const std::string& subject, void* closure, std::string& error);
    /// Ends the subscription; onSubscriptionClosed follows once its last
    /// message has been handled.
    void unsubscribe(__natsSubscription* subscription);

    bool connected() const;
    /// The server's bound on a message body; 0 before the first connection.
    int64_t maxPayload() const;
    /// The server in use; empty when not connected.
    std::string connectedUrl() const;
    /// Why the last attempt to reach the engine failed; empty when none did.
    std::string lastError() const;

    /// Waits at most `drainMs` for the server to take what was published, then
    /// closes the connection and waits at most `closeMs` until the library has
    /// closed every subscription (their last handlers have returned) and told
    /// of the close, so that no callback can follow. False when that wait
    /// ran out.
    bool close(int drainMs, int closeMs = 2000);

    /// Ends the client library's threads, when it was used; the process's last
    /// call into it.
    static void shutdownLibrary(int timeoutMs);

private:
    struct Handlers; ///< the library's callbacks, in the source file
    friend struct Handlers;
    bool configure(__natsOptions* options, std::string& error);

    const RelayConfig config;
    Events& events;
    __natsConnection* connection = nullptr; ///< set by open, freed by close

    /// Guards the two below, which the library's threads change; innermost.
    std::mutex closeLock;
    std::condition_variable closeProgress;
    int openSubscriptions = 0;
    bool closedEvent = false;
    /// Subscriptions not ended by unsubscribe: close() releases them.
    std::set<__natsSubscription*> held;
};
