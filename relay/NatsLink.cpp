#include "NatsLink.h"

#include <nats/nats.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

std::string statusText(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    const char* detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

// One delivery thread for every subscription of the process: messages of one
// origin then reach the bus in the order the engine delivered them, across
// subjects too (a thread per subscription reorders them).
std::atomic<bool> libraryOpened{false};

void openLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        nats_Open(-1);
        nats_SetMessageDeliveryPoolSize(1);
        libraryOpened = true;
    });
}

std::string readSecret(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string secret = text.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
    }
    return secret;
}

} // namespace

struct NatsLink::Handlers {
    static void message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* entry = static_cast<std::pair<NatsLink*, void*>*>(closure);
        entry->first->events.onEngineMessage(entry->second, natsMsg_GetSubject(msg), natsMsg_GetData(msg),
                                             static_cast<size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
    }
    static void complete(void* closure) {
        auto* entry = static_cast<std::pair<NatsLink*, void*>*>(closure);
        NatsLink* link = entry->first;
        link->events.onSubscriptionClosed(entry->second);
        delete entry;
        std::lock_guard<std::mutex> guard(link->closeLock);
        --link->openSubscriptions;
        link->closeProgress.notify_all();
    }
    static void connected(natsConnection*, void* closure) {
        static_cast<NatsLink*>(closure)->events.onConnected(false);
    }
    static void reconnected(natsConnection*, void* closure) {
        static_cast<NatsLink*>(closure)->events.onConnected(true);
    }
    static void disconnected(natsConnection*, void* closure) {
        static_cast<NatsLink*>(closure)->events.onDisconnected();
    }
    static void closed(natsConnection*, void* closure) {
        NatsLink* link = static_cast<NatsLink*>(closure);
        link->events.onClosed();
        std::lock_guard<std::mutex> guard(link->closeLock);
        link->closedEvent = true;
        link->closeProgress.notify_all();
    }
    static void error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
        static_cast<NatsLink*>(closure)->events.onEngineError(status == NATS_SLOW_CONSUMER,
                                                              status == NATS_NOT_PERMITTED, statusText(status));
    }
};

NatsLink::NatsLink(const RelayConfig& c, Events& e) : config(c), events(e) {}

NatsLink::~NatsLink() {
    close(0);
}

bool NatsLink::configure(natsOptions* options, std::string& error) {
    std::vector<const char*> urls;
    for (const std::string& url : config.servers) {
        urls.push_back(url.c_str());
    }
    // Secrets are read here, at the last moment, and never logged.
    const std::string password = config.passwordFile.empty() ? std::string() : readSecret(config.passwordFile);
    const std::string token = config.tokenFile.empty() ? std::string() : readSecret(config.tokenFile);
    struct Step {
        const char* what;
        natsStatus status;
    };
    std::vector<Step> steps = {
        {"servers", natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()))},
        {"name", natsOptions_SetName(options, ("velmora-relay " + config.node).c_str())},
        {"no echo", natsOptions_SetNoEcho(options, true)},
        {"send at once", natsOptions_SetSendAsap(options, true)},
        {"global delivery", natsOptions_UseGlobalMessageDelivery(options, true)},
        {"reconnect forever", natsOptions_SetMaxReconnect(options, -1)},
        {"reconnect wait", natsOptions_SetReconnectWait(options, config.reconnectWaitMs)},
        {"ping interval", natsOptions_SetPingInterval(options, config.pingIntervalMs)},
        {"pings out", natsOptions_SetMaxPingsOut(options, config.maxPingsOut)},
        {"write deadline", natsOptions_SetWriteDeadline(options, config.writeDeadlineMs)},
        // 0 would mean the library's default of 8 MiB; the relay itself drops
        // while disconnected then.
        {"outage buffer",
         natsOptions_SetReconnectBufSize(options, static_cast<int>(config.outageBuffer > 0 ? config.outageBuffer : 1))},
        {"start while the engine is down",
         natsOptions_SetRetryOnFailedConnect(options, true, &Handlers::connected, this)},
        {"reconnected", natsOptions_SetReconnectedCB(options, &Handlers::reconnected, this)},
        {"disconnected", natsOptions_SetDisconnectedCB(options, &Handlers::disconnected, this)},
        {"closed", natsOptions_SetClosedCB(options, &Handlers::closed, this)},
        {"errors", natsOptions_SetErrorHandler(options, &Handlers::error, this)},
    };
    if (config.secure()) {
        steps.push_back({"TLS", natsOptions_SetSecure(options, true)});
    }
    if (!config.tlsCa.empty()) {
        steps.push_back({"tls_ca", natsOptions_LoadCATrustedCertificates(options, config.tlsCa.c_str())});
    }
    if (!config.tlsCert.empty()) {
        steps.push_back(
            {"tls_cert", natsOptions_LoadCertificatesChain(options, config.tlsCert.c_str(), config.tlsKey.c_str())});
    }
    if (!config.tlsServerName.empty()) {
        steps.push_back({"tls_server_name", natsOptions_SetExpectedHostname(options, config.tlsServerName.c_str())});
    }
    if (!config.credentialsFile.empty()) {
        steps.push_back({"credentials_file",
                         natsOptions_SetUserCredentialsFromFiles(options, config.credentialsFile.c_str(), nullptr)});
    }
    if (!config.nkeySeedFile.empty()) {
        steps.push_back({"nkey_seed_file", natsOptions_SetNKeyFromSeed(options, nullptr, config.nkeySeedFile.c_str())});
    }
    if (!config.user.empty()) {
        steps.push_back({"user", natsOptions_SetUserInfo(options, config.user.c_str(), password.c_str())});
    }
    if (!token.empty()) {
        steps.push_back({"token_file", natsOptions_SetToken(options, token.c_str())});
    }
    for (const Step& step : steps) {
        if (step.status != NATS_OK) {
            error = std::string("the engine client refused the ") + step.what + " setting: " + statusText(step.status);
            return false;
        }
    }
    return true;
}

bool NatsLink::open(std::string& error) {
    openLibrary();
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        error = "the engine client has no memory for its options";
        return false;
    }
    bool ok = configure(options, error);
    if (ok) {
        const natsStatus status = natsConnection_Connect(&connection, options);
        // NOT_YET_CONNECTED: the engine is down; the connection comes up later.
        if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
            error = "cannot connect to the engine: " + statusText(status);
            natsConnection_Destroy(connection);
            connection = nullptr;
            ok = false;
        }
    }
    natsOptions_Destroy(options);
    // The library tells of a connection made later, not of one made at once.
    if (ok && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
        events.onConnected(false);
    }
    return ok;
}

NatsLink::Publish NatsLink::publish(const std::string& subject, const std::string& data) {
    const natsStatus status =
        natsConnection_Publish(connection, subject.c_str(), data.data(), static_cast<int>(data.size()));
    switch (status) {
    case NATS_OK:
        return Publish::Ok;
    case NATS_INSUFFICIENT_BUFFER:
        return Publish::BufferFull;
    case NATS_MAX_PAYLOAD:
        return Publish::TooLarge;
    case NATS_CONNECTION_CLOSED:
    case NATS_NOT_YET_CONNECTED:
        return Publish::Disconnected;
    default:
        return Publish::Failed;
    }
}

bool NatsLink::flush(int timeoutMs) {
    return connected() && natsConnection_FlushTimeout(connection, timeoutMs) == NATS_OK;
}

natsSubscription* NatsLink::subscribe(const std::string& subject, void* closure, std::string& error) {
    auto* entry = new std::pair<NatsLink*, void*>(this, closure);
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, connection, subject.c_str(), &Handlers::message, entry);
    if (status == NATS_OK) {
        // Inbound bounds per subscription, the library's defaults written out:
        // past them messages are dropped and reported as a slow consumer.
        natsSubscription_SetPendingLimits(subscription, 65536, 64 * 1024 * 1024);
        {
            std::lock_guard<std::mutex> guard(closeLock);
            ++openSubscriptions;
        }
        status = natsSubscription_SetOnCompleteCB(subscription, &Handlers::complete, entry);
        if (status == NATS_OK) {
            std::lock_guard<std::mutex> guard(closeLock);
            held.insert(subscription);
            return subscription;
        }
        std::lock_guard<std::mutex> guard(closeLock);
        --openSubscriptions;
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
    }
    delete entry;
    error = statusText(status);
    return nullptr;
}

void NatsLink::unsubscribe(natsSubscription* subscription) {
    {
        std::lock_guard<std::mutex> guard(closeLock);
        held.erase(subscription);
    }
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
}

bool NatsLink::connected() const {
    return connection != nullptr && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

int64_t NatsLink::maxPayload() const {
    return connection == nullptr ? 0 : natsConnection_GetMaxPayload(connection);
}

std::string NatsLink::connectedUrl() const {
    char url[512] = {};
    if (connection == nullptr || natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK) {
        return std::string();
    }
    return url;
}

std::string NatsLink::lastError() const {
    const char* text = nullptr;
    if (connection == nullptr) {
        return std::string();
    }
    const natsStatus status = natsConnection_GetLastError(connection, &text);
    if (status == NATS_OK) {
        return std::string();
    }
    return std::string(natsStatus_GetText(status)) + (text != nullptr && *text != '\0' ? std::string(": ") + text : "");
}

bool NatsLink::close(int drainMs, int closeMs) {
    if (connection == nullptr) {
        return true;
    }
    // What was published has been written already (send at once); a flush waits
    // until the server has read it.
    if (drainMs > 0 && connected()) {
        natsConnection_FlushTimeout(connection, drainMs);
    }
    natsConnection_Close(connection);
    bool done = false;
    {
        std::unique_lock<std::mutex> guard(closeLock);
        done = closeProgress.wait_for(guard, std::chrono::milliseconds(closeMs),
                                      [&] { return openSubscriptions == 0 && closedEvent; });
    }
    // The subscriptions were closed with the connection; our references to
    // them are released here.
    std::set<natsSubscription*> release;
    {
        std::lock_guard<std::mutex> guard(closeLock);
        release.swap(held);
    }
    for (natsSubscription* subscription : release) {
        natsSubscription_Destroy(subscription);
    }
    natsConnection_Destroy(connection);
    connection = nullptr;
    return done;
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
