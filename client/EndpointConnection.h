// One kept-alive HTTP connection to the endpoint, with a toolkit context of
// its own, and the operations on it through the contract's client stubs.
// Faults and transport failures become ClientErrors with their exit codes;
// the connection is closed after a fault (the endpoint closes it then) and
// reopened at the next call, also after the endpoint's request limit. Not
// thread safe: a thread that waits in GetMessage holds its connection.
#pragma once

#include "EndpointLocator.h"

#include <chrono>
#include <optional>
#include <string>

struct soap;

/// A message's fields as the wire carries them, both ways: what SendMessage
/// sends (the token comes with the call) and what GetMessage delivered.
struct WireMessage {
    std::string topic;
    std::string replyTopic;
    std::string type;
    int priority = 0;
    std::optional<int> deliveryMode;
    std::optional<std::string> sessionId;
    std::string messageId;
    std::optional<std::string> payloadXml; ///< one element; none: no Payload at all
};
using OutgoingMessage = WireMessage;
using ReceivedMessage = WireMessage;

class EndpointConnection {
public:
    EndpointConnection(const Endpoint& endpoint, bool soap12, int readTimeoutSeconds, bool debug);
    ~EndpointConnection();
    EndpointConnection(const EndpointConnection&) = delete;
    EndpointConnection& operator=(const EndpointConnection&) = delete;

    std::string beginSession();
    void endSession(const std::string& token);
    int subscribe(const std::string& token, const std::string& topic);
    int send(const std::string& token, const OutgoingMessage& message);
    /// The next message of the session; none when the wait ended empty.
    std::optional<ReceivedMessage> getMessage(const std::string& token);

    /// The length of the SendMessage request's body for `message`, counted as
    /// the toolkit counts it for Content-Length, without a connection.
    unsigned long long requestLength(const OutgoingMessage& message);

    /// Whether the endpoint said, with its last reply, that it closes the
    /// connection (its request limit, or a stop).
    bool closedAfterLastReply() const { return closedByPeer; }

    const Endpoint& endpoint() const { return where; }

    /// Debug hooks of the toolkit's transport; public for the C callbacks only.
    int sendHook(const char* data, size_t length);
    size_t receiveHook(char* data, size_t length);

private:
    void beforeCall();
    void afterCall(const char* operation);
    [[noreturn]] void fail(const char* operation);
    void release();

    Endpoint where;
    std::string url;
    bool debug;
    struct soap* soap;
    int (*toolkitSend)(struct soap*, const char*, size_t) = nullptr;
    size_t (*toolkitReceive)(struct soap*, char*, size_t) = nullptr;
    std::string sent;     ///< the request as sent, for --debug
    std::string received; ///< the reply as received, for --debug
    std::chrono::steady_clock::time_point lastReply;
    bool closedByPeer = false;
};
