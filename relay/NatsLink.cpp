#include "NatsLink.h"

#include <nats/nats.h>
#include <openssl/ssl.h>

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Joins the status name and the library's detail as "status: detail". The library keeps its last
// error per thread, so the detail fits the status only when this runs on the thread where the call
// failed.
std::string statusText(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    const char* detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One delivery thread for every subscription of the process: messages of one
// origin then reach the bus in the order the engine delivered them, across
// subjects too (a thread per subscription reorders them).
std::atomic<bool> libraryOpened{false};

void openLibrary() {
    static std::once_flag once;
    // A second link opened at the same moment waits here until the first has set the pool size, so
    // no subscription is made before that.
    std::call_once(once, [] {
        nats_Open(-1);
        nats_SetMessageDeliveryPoolSize(1);
        libraryOpened = true;
    });
}

// Long enough for a loopback or LAN connect, short enough not to hold up the
// client's next attempt.
const int kProbeMs = 250;

} // namespace

struct NatsLink::Subscription {
    Subscription(NatsLink* l, const std::string& s, void* c) : link(l), subject(s), closure(c) {}
    NatsLink* const link;
    const std::string subject;
    void* const closure;
    /// The library subscription on the client in use; the control thread's own.
    natsSubscription* current = nullptr;
    int live = 0;       ///< library subscriptions not yet closed; under subscriptionLock
    bool ended = false; ///< unsubscribed or closing; under subscriptionLock
};

NatsLink::Use::Use(const NatsLink& l) : link(l) {
    boost::lock_guard<boost::mutex> guard(link.clientLock);
    client = link.client;
    if (client != nullptr) {
        ++client->users;
    }
}

NatsLink::Use::~Use() {
    if (client == nullptr) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(link.clientLock);
    if (--client->users == 0) {
        link.clientIdle.notify_all();
    }
}

struct NatsLink::Handlers {
    static void message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Subscription* subscription = static_cast<Subscription*>(closure);
        subscription->link->events.onEngineMessage(subscription->closure, natsMsg_GetSubject(msg), natsMsg_GetData(msg),
                                                   static_cast<size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
    }
    static void complete(void* closure) {
        Subscription* subscription = static_cast<Subscription*>(closure);
        subscription->link->detached(subscription);
    }
    static void connected(natsConnection*, void* closure) {
        NatsLink* link = static_cast<NatsLink*>(closure);
        link->connectedNow();
        link->events.onConnected(link->everConnected.exchange(true));
    }
    static void reconnected(natsConnection*, void* closure) {
        NatsLink* link = static_cast<NatsLink*>(closure);
        link->connectedNow();
        link->events.onConnected(true);
    }
    static void disconnected(natsConnection*, void* closure) {
        static_cast<NatsLink*>(closure)->events.onDisconnected();
    }
    static void closed(natsConnection* connection, void* closure) {
        NatsLink* link = static_cast<NatsLink*>(closure);
        bool closing = false;
        {
            boost::lock_guard<boost::mutex> guard(link->clientLock);
            closing = link->closing;
        }
        if (!closing) {
            // The library gave up: after the same authorization error twice,
            // or at once when its first attempt was refused (then it says
            // only "no server"; the next client, built waiting, tells why).
            const char* text = nullptr;
            const natsStatus status = natsConnection_GetLastError(connection, &text);
            const EngineFailure failure = classifyEngineError(status, text == nullptr ? "" : text);
            if (failure.kind != EngineFailure::None) {
                link->report(failure);
            }
            link->events.onClosed();
        }
        // Last: close() may free the link once it has seen this.
        boost::lock_guard<boost::mutex> guard(link->subscriptionLock);
        link->closedConnections.insert(connection);
        link->closeProgress.notify_all();
    }
    // Called by the library before each wait between rounds of attempts, with
    // the last attempt's error still on the connection.
    static int64_t delay(natsConnection* connection, int attempts, void* closure) {
        NatsLink* link = static_cast<NatsLink*>(closure);
        const char* text = nullptr;
        const natsStatus status = natsConnection_GetLastError(connection, &text);
        EngineFailure failure = classifyEngineError(status, text == nullptr ? "" : text);
        // A failed TCP connect leaves no error on the connection: look why.
        for (size_t i = 0; failure.kind == EngineFailure::None && i < link->config.servers.size(); ++i) {
            const EngineFailure probed = probeServer(link->config.servers[i], kProbeMs);
            if (probed.kind == EngineFailure::None) {
                break; // something answers; the client will see
            }
            if (i + 1 == link->config.servers.size()) {
                failure = probed;
            }
        }
        if (failure.kind != EngineFailure::None) {
            link->report(failure);
        }
        return link->backoffMs(attempts);
    }
    static void error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
        static_cast<NatsLink*>(closure)->events.onEngineError(status == NATS_SLOW_CONSUMER,
                                                              status == NATS_NOT_PERMITTED, statusText(status));
    }
};

NatsLink::NatsLink(const RelayConfig& c, Events& e) : config(c), events(e) {}

NatsLink::~NatsLink() {
    // Skips the flush. After an explicit close() the connection is null and this returns at once.
    close(0);
}

int64_t NatsLink::backoffMs(int attempt) const {
    const int64_t first = config.reconnectWaitMs;
    const int64_t cap = std::max<int64_t>(first, config.reconnectMaxWaitMs);
    int64_t wait = first;
    for (int i = 1; i < attempt && wait < cap; ++i) {
        wait *= 2;
    }
    wait = std::min(wait, cap);
    // Up to a tenth more, so that hosts refused together do not return together.
    static thread_local std::minstd_rand jitter(std::random_device{}());
    return wait + static_cast<int64_t>(jitter() % static_cast<uint64_t>(wait / 10 + 1));
}

void NatsLink::report(const EngineFailure& told) {
    bool changed = false;
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        if (closing) {
            return;
        }
        changed = told != failure;
        failure = told;
    }
    events.onEngineRefused(told, changed);
}

void NatsLink::connectedNow() {
    boost::lock_guard<boost::mutex> guard(clientLock);
    failure = EngineFailure();
}

bool NatsLink::configure(natsOptions* options, std::string& error) {
    std::vector<const char*> urls;
    for (const std::string& url : config.servers) {
        urls.push_back(url.c_str());
    }
    const std::string inbox = inboxPrefix(config.node);
    struct Step {
        const char* what;
        natsStatus status;
    };
    const Step steps[] = {
        {"servers", natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()))},
        {"name", natsOptions_SetName(options, ("velmora-relay " + config.node).c_str())},
        {"no echo", natsOptions_SetNoEcho(options, true)},
        {"inbox prefix", natsOptions_SetCustomInboxPrefix(options, inbox.c_str())},
        {"send at once", natsOptions_SetSendAsap(options, true)},
        {"global delivery", natsOptions_UseGlobalMessageDelivery(options, true)},
        {"reconnect forever", natsOptions_SetMaxReconnect(options, -1)},
        {"reconnect wait", natsOptions_SetCustomReconnectDelay(options, &Handlers::delay, this)},
        {"ping interval", natsOptions_SetPingInterval(options, config.pingIntervalMs)},
        {"pings out", natsOptions_SetMaxPingsOut(options, config.maxPingsOut)},
        {"write deadline", natsOptions_SetWriteDeadline(options, config.writeDeadlineMs)},
        // 0 would mean the library's default of 8 MiB; the relay itself drops
        // while disconnected then.
        {"outage buffer",
         natsOptions_SetReconnectBufSize(options, static_cast<int>(config.outageBuffer > 0 ? config.outageBuffer : 1))},
        {"reconnected", natsOptions_SetReconnectedCB(options, &Handlers::reconnected, this)},
        {"disconnected", natsOptions_SetDisconnectedCB(options, &Handlers::disconnected, this)},
        {"closed", natsOptions_SetClosedCB(options, &Handlers::closed, this)},
        {"errors", natsOptions_SetErrorHandler(options, &Handlers::error, this)},
    };
    for (const Step& step : steps) {
        if (step.status != NATS_OK) {
            error = std::string("the engine client refused the ") + step.what + " setting: " + statusText(step.status);
            return false;
        }
    }
    return true;
}

std::unique_ptr<NatsLink::Client> NatsLink::build(bool waiting, EngineFailure& failed, std::string& error) {
    std::unique_ptr<Client> fresh(new Client);
    // Secrets are read here, at each new client, and never logged.
    if (!fresh->credentials.read(config, error)) {
        return nullptr;
    }
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        error = "the engine client has no memory for its options";
        return nullptr;
    }
    bool ok = configure(options, error) && fresh->credentials.apply(options, error);
    if (ok && !waiting) {
        ok = natsOptions_SetRetryOnFailedConnect(options, true, &Handlers::connected, this) == NATS_OK;
    }
    if (ok) {
        const natsStatus status = natsConnection_Connect(&fresh->connection, options);
        // NOT_YET_CONNECTED: the client keeps trying on its own.
        if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
            const char* detail = nats_GetLastError(nullptr);
            failed = classifyEngineError(status, detail == nullptr ? "" : detail);
            if (failed.kind == EngineFailure::None && !config.servers.empty()) {
                failed = probeServer(config.servers.front(), kProbeMs);
            }
            error = "cannot connect to the engine: " + statusText(status);
            natsConnection_Destroy(fresh->connection);
            fresh->connection = nullptr;
            ok = false;
        }
    }
    natsOptions_Destroy(options);
    return ok ? std::move(fresh) : nullptr;
}

bool NatsLink::open(std::string& error) {
    openLibrary();
    // Not waiting: a host starts while the engine is down, and what is
    // published meanwhile waits in the outage buffer.
    EngineFailure unused;
    std::unique_ptr<Client> fresh = build(false, unused, error);
    if (!fresh) {
        return false;
    }
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        client = fresh.release();
    }
    // The library tells of a connection made later, not of one made at once.
    if (connected() && !everConnected.exchange(true)) {
        events.onConnected(false);
    }
    return true;
}

int64_t NatsLink::maintain(int64_t usual) {
    {
        Use use(*this);
        if (use.connection() == nullptr) {
            return usual;
        }
        const natsConnStatus status = natsConnection_Status(use.connection());
        if (status != NATS_CONN_STATUS_CLOSED) {
            if (status == NATS_CONN_STATUS_CONNECTED) {
                rebuilds = 0;
            }
            rebuildAtMs = 0;
            return usual;
        }
    }
    const int64_t now = steadyMs();
    if (rebuildAtMs == 0) {
        rebuildAtMs = now + backoffMs(++rebuilds);
    }
    if (now < rebuildAtMs) {
        return std::min(usual, rebuildAtMs - now);
    }
    rebuildAtMs = 0;
    // Waiting for the first attempt, to learn why it fails: the library's own
    // retries would give up at once and say only "no server".
    std::string error;
    EngineFailure failed;
    std::unique_ptr<Client> fresh = build(true, failed, error);
    if (!fresh) {
        if (failed.kind == EngineFailure::None) {
            failed.kind = EngineFailure::Other;
            failed.detail = error;
        }
        report(failed);
        rebuildAtMs = steadyMs() + backoffMs(++rebuilds);
        return std::min(usual, rebuildAtMs - steadyMs());
    }
    std::vector<Subscription*> moving;
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        for (Subscription* subscription : subscriptions) {
            if (!subscription->ended) {
                moving.push_back(subscription);
            }
        }
    }
    for (Subscription* subscription : moving) {
        if (subscription->current != nullptr) {
            natsSubscription_Destroy(subscription->current); // closed with its client
            subscription->current = nullptr;
        }
        attach(subscription, fresh->connection, error);
    }
    Client* retired = replaceClient(fresh.release());
    natsConnection_Destroy(retired->connection);
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        closedConnections.erase(retired->connection);
    }
    delete retired;
    // Connected at once: the library tells only of a connection made later.
    if (connected()) {
        connectedNow();
        events.onConnected(everConnected.exchange(true));
    }
    return usual;
}

NatsLink::Publish NatsLink::publish(const std::string& subject, const std::string& data) {
    Use use(*this);
    const natsStatus status =
        natsConnection_Publish(use.connection(), subject.c_str(), data.data(), static_cast<int>(data.size()));
    switch (status) {
    case NATS_OK:
        return Publish::Ok;
    case NATS_INSUFFICIENT_BUFFER:
        return Publish::BufferFull;
    case NATS_MAX_PAYLOAD:
        return Publish::TooLarge;
    case NATS_CONNECTION_CLOSED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_INVALID_ARG: // no client
        return Publish::Disconnected;
    default:
        return Publish::Failed;
    }
}

bool NatsLink::flush(int timeoutMs) {
    Use use(*this);
    return use.connection() != nullptr && natsConnection_Status(use.connection()) == NATS_CONN_STATUS_CONNECTED &&
           natsConnection_FlushTimeout(use.connection(), timeoutMs) == NATS_OK;
}

bool NatsLink::attach(Subscription* subscription, natsConnection* connection, std::string& error) {
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        ++subscription->live;
        ++openSubscriptions;
    }
    natsSubscription* made = nullptr;
    natsStatus status =
        natsConnection_Subscribe(&made, connection, subscription->subject.c_str(), &Handlers::message, subscription);
    if (status == NATS_OK) {
        // Inbound bounds per subscription, the library's defaults written out:
        // past them messages are dropped and reported as a slow consumer.
        natsSubscription_SetPendingLimits(made, 65536, 64 * 1024 * 1024);
        status = natsSubscription_SetOnCompleteCB(made, &Handlers::complete, subscription);
        if (status == NATS_OK) {
            subscription->current = made;
            return true;
        }
        natsSubscription_Unsubscribe(made);
        natsSubscription_Destroy(made);
    }
    error = statusText(status);
    boost::lock_guard<boost::mutex> guard(subscriptionLock);
    --subscription->live;
    --openSubscriptions;
    closeProgress.notify_all();
    return false;
}

NatsLink::Subscription* NatsLink::subscribe(const std::string& subject, void* closure, std::string& error) {
    std::unique_ptr<Subscription> subscription(new Subscription(this, subject, closure));
    Use use(*this);
    if (!attach(subscription.get(), use.connection(), error) &&
        (use.connection() == nullptr || natsConnection_Status(use.connection()) != NATS_CONN_STATUS_CLOSED)) {
        return nullptr;
    }
    // Made, or kept for the next client when the library gave up on this one.
    boost::lock_guard<boost::mutex> guard(subscriptionLock);
    subscriptions.insert(subscription.get());
    return subscription.release();
}

void NatsLink::detached(Subscription* subscription) {
    bool last = false;
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        last = --subscription->live == 0 && subscription->ended;
        if (last) {
            subscriptions.erase(subscription);
        }
    }
    if (last) {
        events.onSubscriptionClosed(subscription->closure);
        delete subscription;
    }
    // Last: close() may free the link once every subscription is in.
    boost::lock_guard<boost::mutex> guard(subscriptionLock);
    --openSubscriptions;
    closeProgress.notify_all();
}

void NatsLink::unsubscribe(Subscription* subscription) {
    if (subscription->current != nullptr) {
        natsSubscription_Unsubscribe(subscription->current);
        natsSubscription_Destroy(subscription->current);
        subscription->current = nullptr;
    }
    bool last = false;
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        subscription->ended = true;
        last = subscription->live == 0; // its client had closed it already
        if (last) {
            subscriptions.erase(subscription);
        }
    }
    if (last) {
        events.onSubscriptionClosed(subscription->closure);
        delete subscription;
    }
}

__natsConnection* NatsLink::handle() const {
    boost::lock_guard<boost::mutex> guard(clientLock);
    return client == nullptr ? nullptr : client->connection;
}

bool NatsLink::connected() const {
    Use use(*this);
    return use.connection() != nullptr && natsConnection_Status(use.connection()) == NATS_CONN_STATUS_CONNECTED;
}

int64_t NatsLink::maxPayload() const {
    Use use(*this);
    return use.connection() == nullptr ? 0 : natsConnection_GetMaxPayload(use.connection());
}

std::string NatsLink::connectedUrl() const {
    Use use(*this);
    char url[512] = {};
    if (use.connection() == nullptr || natsConnection_GetConnectedUrl(use.connection(), url, sizeof url) != NATS_OK) {
        return std::string();
    }
    return url;
}

EngineFailure NatsLink::lastFailure() const {
    boost::lock_guard<boost::mutex> guard(clientLock);
    return failure;
}

NatsLink::Client* NatsLink::replaceClient(Client* fresh) {
    boost::unique_lock<boost::mutex> guard(clientLock);
    Client* retired = client;
    client = fresh;
    while (retired != nullptr && retired->users > 0) {
        clientIdle.wait(guard);
    }
    return retired;
}

bool NatsLink::waitClosed(natsConnection* connection, int closeMs) {
    boost::unique_lock<boost::mutex> guard(subscriptionLock);
    const boost::system_time deadline = boost::get_system_time() + boost::posix_time::milliseconds(closeMs);
    while (!(openSubscriptions == 0 && closedConnections.count(connection) != 0)) {
        if (!closeProgress.timed_wait(guard, deadline)) {
            break;
        }
    }
    const bool done = openSubscriptions == 0 && closedConnections.count(connection) != 0;
    closedConnections.clear();
    return done;
}

bool NatsLink::close(int drainMs, int closeMs) {
    Client* closed = nullptr;
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        if (client == nullptr) {
            return true;
        }
        closing = true;
        closed = client;
    }
    natsConnection* connection = closed->connection;
    // What was published has been written already (send at once); a flush waits
    // until the server has read it.
    if (drainMs > 0 && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
        natsConnection_FlushTimeout(connection, drainMs);
    }
    natsConnection_Close(connection);
    // The library closed the subscriptions with the connection; each is told
    // once its last handler has run, or now when it had none left. One ended
    // already may be freed by its last handler at any time; only close() ends
    // the others.
    std::vector<Subscription*> all, idle;
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        for (Subscription* subscription : subscriptions) {
            if (!subscription->ended) {
                all.push_back(subscription);
            }
        }
    }
    for (Subscription* subscription : all) {
        if (subscription->current != nullptr) {
            natsSubscription_Destroy(subscription->current);
            subscription->current = nullptr;
        }
    }
    {
        boost::lock_guard<boost::mutex> guard(subscriptionLock);
        for (Subscription* subscription : all) {
            subscription->ended = true;
            if (subscription->live == 0) {
                subscriptions.erase(subscription);
                idle.push_back(subscription);
            }
        }
    }
    for (Subscription* subscription : idle) {
        events.onSubscriptionClosed(subscription->closure);
        delete subscription;
    }
    const bool done = waitClosed(connection, closeMs);
    replaceClient(nullptr); // once nobody uses it
    natsConnection_Destroy(connection);
    // A subscription whose last handler may still run is left allocated.
    delete closed;
    return done;
}

std::string NatsLink::inboxPrefix(const std::string& node) {
    return "_INBOX." + node;
}

void NatsLink::shutdownLibrary(int timeoutMs) {
    // Closing a library never opened would open it first, and keep what that made.
    if (!libraryOpened) {
        return;
    }
    // The client's last cleanup, when it is unloaded, frees OpenSSL's own list
    // of compression methods, which OpenSSL frees again at exit: a double free
    // that crashed the host on its way out once TLS had been set up. The list
    // is taken out of OpenSSL first (loaded, so that nothing loads it again),
    // and freed here once.
    SSL_COMP_get_compression_methods();
    STACK_OF(SSL_COMP)* methods = SSL_COMP_set0_compression_methods(nullptr);
    nats_CloseAndWait(timeoutMs);
    sk_SSL_COMP_pop_free(methods, [](SSL_COMP* method) { OPENSSL_free(method); });
}
