#include "EndpointConnection.h"

#include "ClientError.h"
#include "Output.h"
#include "soapH.h"

#include "DispatcherProxy.nsmap"

#include <cerrno>
#include <cstring>
#include <regex>
#include <sys/socket.h>

namespace {

/// The contract's table with the SOAP 1.2 envelope: the toolkit speaks the
/// version of its table's first entry.
const Namespace kSoap12Namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns3", "urn:oskavo:velmora:talvane:contracts:1", nullptr, nullptr},
    {"ns1", "urn:oskavo:velmora:talvane:proxy:1", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kSendTimeoutSeconds = 60;
// The endpoint closes a connection idle for 5 s; a request sent into it just
// then would be lost with it.
constexpr auto kIdleReuse = std::chrono::seconds(4);

int sendThrough(struct soap* soap, const char* data, size_t length) {
    return static_cast<EndpointConnection*>(soap->user)->sendHook(data, length);
}

size_t receiveThrough(struct soap* soap, char* data, size_t length) {
    return static_cast<EndpointConnection*>(soap->user)->receiveHook(data, length);
}

/// The exchange as --debug shows it: a session token is a credential, so only
/// its first 8 characters, enough to tell sessions apart.
std::string maskedBody(const std::string& http) {
    const size_t headerEnd = http.find("\r\n\r\n");
    const std::string body = headerEnd == std::string::npos ? http : http.substr(headerEnd + 4);
    static const std::regex token("(<(?:[\\w.-]+:)?Token\\b[^>/]*>)([0-9A-Fa-f]{8})[^<]*(</)");
    return std::regex_replace(body, token, "$1$2\xE2\x80\xA6$3");
}

bool isParsedFault(int error) {
    return error == SOAP_FAULT || error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT || error == SOAP_MUSTUNDERSTAND ||
           error == SOAP_VERSIONMISMATCH;
}

int faultExit(const std::string& text) {
    if (text == "Authorization failed") {
        return kExitAuthorization;
    }
    if (text == "Invalid SessionToken") {
        return kExitInvalidToken;
    }
    if (text == "Invalid SessionId") {
        return kExitInvalidSessionId;
    }
    if (text == "Invalid MessageId") {
        return kExitInvalidMessageId;
    }
    if (text == "Null MessageId") {
        return kExitNullMessageId;
    }
    return kExitFault;
}

} // namespace

EndpointConnection::EndpointConnection(const Endpoint& endpoint, bool soap12, int readTimeoutSeconds, bool debugging)
    : where(endpoint),
      url("http://" + EndpointLocator::hostPort(endpoint.host, endpoint.port) + "/"),
      debug(debugging),
      soap(soap_new2(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING, SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING)) {
    if (soap == nullptr) {
        throw ClientError("out of memory", kExitError);
    }
    soap_set_namespaces(soap, soap12 ? kSoap12Namespaces : namespaces);
    soap->connect_timeout = kConnectTimeoutSeconds;
    soap->send_timeout = kSendTimeoutSeconds;
    soap->recv_timeout = readTimeoutSeconds;
    soap->socket_flags = MSG_NOSIGNAL;
    soap->user = this;
    if (debug) {
        toolkitSend = soap->fsend;
        toolkitReceive = soap->frecv;
        soap->fsend = sendThrough;
        soap->frecv = receiveThrough;
    }
}

EndpointConnection::~EndpointConnection() {
    release();
    soap_free(soap);
}

int EndpointConnection::sendHook(const char* data, size_t length) {
    sent.append(data, length);
    return toolkitSend(soap, data, length);
}

size_t EndpointConnection::receiveHook(char* data, size_t length) {
    const size_t got = toolkitReceive(soap, data, length);
    received.append(data, got);
    return got;
}

void EndpointConnection::release() {
    soap_destroy(soap);
    soap_end(soap);
}

void EndpointConnection::beforeCall() {
    if (soap_valid_socket(soap->socket) && std::chrono::steady_clock::now() - lastReply > kIdleReuse) {
        soap_force_closesock(soap);
    }
    sent.clear();
    received.clear();
}

void EndpointConnection::afterCall(const char* operation) {
    lastReply = std::chrono::steady_clock::now();
    closedByPeer = !soap_valid_socket(soap->socket);
    if (!debug) {
        return;
    }
    std::string text = "talvane: >>> " + url + " " + operation + "\n" + maskedBody(sent) + "\n";
    if (!received.empty()) {
        text += "talvane: <<< " + std::string(operation) + " (HTTP " + std::to_string(soap->status) + ")\n" +
                maskedBody(received) + "\n";
    }
    writeError(text);
}

void EndpointConnection::fail(const char* operation) {
    const int error = soap->error;
    const std::string op(operation);
    const std::string address = EndpointLocator::hostPort(where.host, where.port);
    if (isParsedFault(error)) {
        const char** faultString = soap_faultstring(soap);
        const char** faultCode = soap_faultcode(soap);
        const std::string text = faultString != nullptr && *faultString != nullptr ? *faultString : "";
        const std::string code = faultCode != nullptr && *faultCode != nullptr ? *faultCode : "";
        // The endpoint closes the connection after every fault: never send
        // the next request into it.
        soap_force_closesock(soap);
        release();
        const int exit = faultExit(text);
        std::string message = op + ": fault " + quoted(text) + " (code " + code + ")";
        if (exit == kExitAuthorization) {
            message = "session refused: " + quoted(text) +
                      "; the service host runs as another user, and only processes of its user may open sessions";
        }
        throw ClientError(message, exit).with("operation", op).with("fault", text).with("faultcode", code);
    }
    const int systemError = soap->errnum;
    soap_force_closesock(soap);
    release();
    if (error == SOAP_TCP_ERROR && systemError == ECONNREFUSED) {
        throw ClientError("nothing is listening on " + address + " (is the service host running?)", kExitNotListening)
            .with("port", where.port);
    }
    if (error == SOAP_TCP_ERROR) {
        throw ClientError(op + ": the connection to " + address + " failed" +
                              (systemError != 0 ? std::string(": ") + std::strerror(systemError) : std::string()),
                          kExitTransport)
            .with("operation", op);
    }
    if (error == SOAP_EOF) {
        throw ClientError(op + ": the connection to " + address + " broke" +
                              (systemError != 0 ? std::string(": ") + std::strerror(systemError) : std::string()),
                          kExitTransport)
            .with("operation", op);
    }
    if (error >= 100 && error < 600) {
        throw ClientError(op + ": the endpoint answered HTTP " + std::to_string(error) + " without a SOAP reply",
                          kExitTransport)
            .with("operation", op);
    }
    throw ClientError(op + ": the reply cannot be read (toolkit error " + std::to_string(error) + ")", kExitTransport)
        .with("operation", op);
}

std::string EndpointConnection::beginSession() {
    beforeCall();
    _ns1__BeginSessionResponse response;
    const int status = soap_call___ns1__BeginSession(soap, url.c_str(), nullptr, &response);
    afterCall("BeginSession");
    if (status != SOAP_OK) {
        fail("BeginSession");
    }
    std::string token = response.Response != nullptr ? response.Response->Token : std::string();
    release();
    return token;
}

void EndpointConnection::endSession(const std::string& token) {
    beforeCall();
    ns3__TokenType request;
    request.Token = token;
    _ns1__EndSession wrapper;
    wrapper.Request = &request;
    __ns1__EndSessionResponse response;
    const int status = soap_call___ns1__EndSession(soap, url.c_str(), nullptr, &wrapper, response);
    afterCall("EndSession");
    if (status != SOAP_OK) {
        fail("EndSession");
    }
    release();
}

int EndpointConnection::subscribe(const std::string& token, const std::string& topic) {
    beforeCall();
    ns3__SubscriptionType request;
    request.Token = token;
    request.Topic = topic;
    _ns1__SubscribeTopic wrapper;
    wrapper.Request = &request;
    _ns1__SubscribeTopicResponse response;
    const int status = soap_call___ns1__SubscribeTopic(soap, url.c_str(), nullptr, &wrapper, &response);
    afterCall("SubscribeTopic");
    if (status != SOAP_OK) {
        fail("SubscribeTopic");
    }
    const int code = response.Response != nullptr ? response.Response->ErrorCode : 0;
    release();
    return code;
}

namespace {

/// The request objects of one SendMessage, pointing into `message`.
struct SendRequest {
    explicit SendRequest(const std::string& token, const OutgoingMessage& message) {
        body.Token = token;
        body.Topic = message.topic;
        body.ReplyTopic = message.replyTopic;
        body.Type = message.type;
        body.Priority = message.priority;
        if (message.deliveryMode) {
            mode = *message.deliveryMode;
            body.DeliveryMode = &mode;
        }
        if (message.sessionId) {
            sessionId = *message.sessionId;
            body.SessionId = &sessionId;
        }
        body.MessageId = message.messageId;
        if (message.payloadXml) {
            payload.__any = const_cast<char*>(message.payloadXml->c_str());
            body.Payload = &payload;
        }
        wrapper.Request = &body;
    }
    ~SendRequest() {
        // Everything here is ours, not the context's.
        body.DeliveryMode = nullptr;
        body.SessionId = nullptr;
        body.Payload = nullptr;
        wrapper.Request = nullptr;
    }

    ns3__LocalMessageType body;
    int mode = 0;
    std::string sessionId;
    _ns3__LocalMessageType_Payload payload;
    _ns1__SendMessage wrapper;
};

} // namespace

int EndpointConnection::send(const std::string& token, const OutgoingMessage& message) {
    beforeCall();
    SendRequest request(token, message);
    _ns1__SendMessageResponse response;
    const int status = soap_call___ns1__SendMessage(soap, url.c_str(), nullptr, &request.wrapper, &response);
    afterCall("SendMessage");
    if (status != SOAP_OK) {
        fail("SendMessage");
    }
    const int code = response.Response != nullptr ? response.Response->ErrorCode : 0;
    release();
    return code;
}

unsigned long long EndpointConnection::requestLength(const OutgoingMessage& message) {
    SendRequest request(std::string(36, '0'), message);
    struct __ns1__SendMessage outer;
    outer.ns1__SendMessage = &request.wrapper;
    // The counting pass of the generated send, without its connect.
    soap_begin(soap);
    soap->encodingStyle = nullptr;
    soap_serializeheader(soap);
    soap_serialize___ns1__SendMessage(soap, &outer);
    unsigned long long length = 0;
    if (soap_begin_count(soap) == SOAP_OK && (soap->mode & SOAP_IO_LENGTH) != 0 &&
        soap_envelope_begin_out(soap) == SOAP_OK && soap_putheader(soap) == SOAP_OK &&
        soap_body_begin_out(soap) == SOAP_OK &&
        soap_put___ns1__SendMessage(soap, &outer, "-ns1:SendMessage", "") == SOAP_OK &&
        soap_body_end_out(soap) == SOAP_OK && soap_envelope_end_out(soap) == SOAP_OK) {
        length = soap->count;
    }
    soap_end_count(soap);
    release();
    return length;
}

std::optional<ReceivedMessage> EndpointConnection::getMessage(const std::string& token) {
    beforeCall();
    ns3__TokenType request;
    request.Token = token;
    _ns1__GetMessage wrapper;
    wrapper.Request = &request;
    _ns1__GetMessageResponse response;
    const int status = soap_call___ns1__GetMessage(soap, url.c_str(), nullptr, &wrapper, &response);
    afterCall("GetMessage");
    if (status != SOAP_OK) {
        fail("GetMessage");
    }
    std::optional<ReceivedMessage> message;
    if (const ns3__LocalMessageType* m = response.Response) {
        ReceivedMessage got;
        got.topic = m->Topic;
        got.replyTopic = m->ReplyTopic;
        got.type = m->Type;
        got.priority = m->Priority;
        if (m->DeliveryMode != nullptr) {
            got.deliveryMode = *m->DeliveryMode;
        }
        if (m->SessionId != nullptr) {
            got.sessionId = *m->SessionId;
        }
        got.messageId = m->MessageId;
        if (m->Payload != nullptr && m->Payload->__any != nullptr) {
            got.payloadXml = std::string(m->Payload->__any);
        }
        message = std::move(got);
    }
    release();
    return message;
}
