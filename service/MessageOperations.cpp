// SubscribeTopic, UnsubscribeTopic, SendMessage and GetMessage: a session's
// part in the host's bus. Run on the connections' worker threads, any number
// at once. The session manager's lock is held only inside findSession; the
// delegate reference each handler takes keeps the session's delegate alive
// until the handler returns, GetMessage's whole wait included.

#include "CommonMessageProperties.h"
#include "ConnectionTally.h"
#include "LocalMessage.h"
#include "LogLine.h"
#include "OperationFaults.h"
#include "PluginCounters.h"
#include "ReplyWithoutWaiting.h"
#include "RequestText.h"
#include "Serializer.h"
#include "ServiceLog.h"
#include "SessionManager.h"
#include "UUId.h"

#include "soapH.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace {

typedef boost::shared_ptr<DispatcherDelegateImpl> Delegate;

/// Every message a client sends carries this user name on the bus.
const char* const kClientUserName = "zrp_user";
/// ErrorCode of a SendMessage whose payload the serializer did not recognise.
const int32_t kUnreadablePayload = 3;

Delegate findSession(const std::string& token) {
    return Singleton<_SessionManager>::instance()->findSession(token);
}

typedef boost::shared_ptr<const std::string> SharedText;

int releaseHeldText(struct soap*, struct soap_clist* entry) {
    delete static_cast<SharedText*>(entry->ptr);
    return SOAP_OK;
}

/// The text, kept alive until the context releases its objects: a reply then
/// writes a message's payload straight from the message, whose one text every
/// receiver shares. Null when the context cannot record it.
const char* heldUntilReleased(struct soap* context, const SharedText& text) {
    SharedText* held = new (std::nothrow) SharedText(text);
    if (held == nullptr) {
        return nullptr;
    }
    const int allocating = context->alloced;
    struct soap_clist* entry = soap_link(context, 0, 1, releaseHeldText);
    context->alloced = allocating;
    if (entry == nullptr) {
        delete held;
        return nullptr;
    }
    entry->ptr = held;
    return held->get()->c_str();
}

/// Only the two modes the bus defines pass; anything else, and an absent
/// element, is the default mode.
CommonMessageProperties::DeliveryMode deliveryModeOf(const int* wire) {
    if (wire != nullptr &&
        (*wire == CommonMessageProperties::NonPersistent || *wire == CommonMessageProperties::Persistent)) {
        return static_cast<CommonMessageProperties::DeliveryMode>(*wire);
    }
    return CommonMessageProperties::NonPersistent;
}

/// Shared by SubscribeTopic and UnsubscribeTopic, which differ only in the
/// delegate operation they call.
template <typename Operation>
int changeSubscription(struct soap* context, const ns3__SubscriptionType* request,
                       ns3__DispatcherErrorCodeType*& response, Operation operation) {
    if (request == nullptr) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    const Delegate session = findSession(request->Token);
    if (!session) {
        return OperationFaults::noSession(context, 0);
    }
    if (!RequestText::carriable(context)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    // Allocated before the bus call, so a fault means nothing changed.
    ns3__DispatcherErrorCodeType* reply = soap_new_ns3__DispatcherErrorCodeType(context);
    if (reply == nullptr) {
        return OperationFaults::outOfMemory(context);
    }
    reply->ErrorCode = operation(*session, request->Topic);
    response = reply;
    return SOAP_OK;
}

/// A GetMessage's reply with a message: filled on the connection's thread
/// from a message it took, or written whole by the thread that delivers the
/// message while the GetMessage waits (WaitingReply.h), which then leaves
/// its outcome here for the connection's thread to finish with.
class MessageReply final : public WaitingReply {
public:
    MessageReply(struct soap* connection, _ns1__GetMessageResponse& reply)
        : context(connection),
          response(reply),
          message(soap_new_ns3__LocalMessageType(context)),
          deliveryMode(soap_new_int(context)),
          sessionId(soap_new_std__string(context)) {}

    bool allocated() const { return message != nullptr && deliveryMode != nullptr && sessionId != nullptr; }

    /// Converts `taken` into the reply: SOAP_OK, or the fault status when the
    /// payload text cannot be allocated (the message is lost with it).
    /// Raises std::runtime_error when the conversion fails.
    int fill(const LocalMessage& taken) {
        message->Topic = taken.getTargetTopic();
        message->ReplyTopic = taken.getReplyTopic();
        message->Type = taken.getMessageType();
        message->Priority = taken.getPriority();
        *deliveryMode = static_cast<int>(taken.getDeliveryMode());
        message->DeliveryMode = deliveryMode;
        *sessionId = taken.getSessionId().getValue();
        message->SessionId = sessionId;
        message->MessageId = taken.getMessageId().getValue();
        // Token stays empty and the user name stays on the bus.

        const boost::shared_ptr<const std::string> payload = taken.payloadText();
        if (!payload->empty()) {
            _ns3__LocalMessageType_Payload* wirePayload = soap_new__ns3__LocalMessageType_Payload(context);
            const char* text = wirePayload != nullptr ? heldUntilReleased(context, payload) : nullptr;
            if (text == nullptr) {
                // The message is lost with this fault; the wire cannot carry
                // it without its payload.
                return OperationFaults::outOfMemory(context);
            }
            // The toolkit only reads a literal it writes.
            wirePayload->__any = const_cast<char*>(text);
            message->Payload = wirePayload;
        }
        response.Response = message;
        pluginCounters().getMessageWithMessage.add();
        noteReplyCarriesMessage(context);
        return SOAP_OK;
    }

    /// On the delivering thread, which holds the context meanwhile.
    void write(const boost::shared_ptr<LocalMessage>& taken) noexcept override {
        try {
            status = fill(*taken);
            if (status == SOAP_OK) {
                status = sendReplyWithoutWaiting(context, response, rest);
                sent = true;
            }
        } catch (...) {
            // Raised before anything was written: the connection's thread
            // raises it again, where the old path would have met it.
            failure = std::current_exception();
        }
    }

    /// On the connection's thread once the delivering thread has written:
    /// what the operation returns.
    int finish() {
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (!sent) {
            return status; // the fault of the conversion, sent by the serve loop
        }
        return finishReplyWithoutWaiting(context, status, rest);
    }

private:
    struct soap* const context;
    _ns1__GetMessageResponse& response;
    ns3__LocalMessageType* const message;
    int* const deliveryMode;
    std::string* const sessionId;
    // Written by the delivering thread, read by the connection's after the
    // inbox gave the wait back: the inbox's lock orders the two.
    int status = SOAP_OK;
    bool sent = false;
    std::string rest;
    std::exception_ptr failure;
};

} // namespace

int __ns1__SubscribeTopic(struct soap* context, _ns1__SubscribeTopic* request, _ns1__SubscribeTopicResponse* response) {
    pluginCounters().requests[slot(Operation::SubscribeTopic)].add();
    return changeSubscription(context, request ? request->Request : nullptr, response->Response,
                              [](DispatcherDelegateImpl& session, const std::string& topic) {
                                  return session.subscribeTopic(topic);
                              });
}

int __ns1__UnsubscribeTopic(struct soap* context, _ns1__UnsubscribeTopic* request,
                            _ns1__UnsubscribeTopicResponse* response) {
    pluginCounters().requests[slot(Operation::UnsubscribeTopic)].add();
    return changeSubscription(context, request ? request->Request : nullptr, response->Response,
                              [](DispatcherDelegateImpl& session, const std::string& topic) {
                                  return session.unsubscribeTopic(topic);
                              });
}

int __ns1__SendMessage(struct soap* context, _ns1__SendMessage* request, _ns1__SendMessageResponse* response) {
    pluginCounters().requests[slot(Operation::SendMessage)].add();
    if (request == nullptr || request->Request == nullptr) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    const ns3__LocalMessageType& wire = *request->Request;
    // The session first: a caller without one learns nothing else about its
    // request and costs the host no payload parsing.
    const Delegate session = findSession(wire.Token);
    if (!session) {
        return OperationFaults::noSession(context, ServiceLog::SendMessageInvalidToken);
    }
    // Text that XML cannot carry would reach every subscriber's reply.
    if (!RequestText::carriable(context)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }

    // A copy of one blank set: a default-made one draws a random messageId from
    // the system, which the client's MessageId replaces below in any case.
    static const CommonMessageProperties kBlank;
    CommonMessageProperties properties(kBlank);
    properties.targetTopic = wire.Topic;
    properties.replyTopic = wire.ReplyTopic;
    properties.messageType = wire.Type;
    properties.priority = wire.Priority;
    properties.deliveryMode = deliveryModeOf(wire.DeliveryMode);
    // An absent SessionId keeps the properties' own default.
    if (wire.SessionId != nullptr) {
        if (!UUId::checkValid(*wire.SessionId)) {
            logLine(ServiceLog::kBaseName, ServiceLog::InvalidSessionId, "TALVANE: Invalid SessionId");
            return OperationFaults::sender(context, OperationFaults::kInvalidSessionId);
        }
        properties.sessionId = UUId(*wire.SessionId);
    }
    if (wire.MessageId.empty()) {
        logLine(ServiceLog::kBaseName, ServiceLog::NullMessageId, "TALVANE: Null MessageId");
        return OperationFaults::sender(context, OperationFaults::kNullMessageId);
    }
    if (!UUId::checkValid(wire.MessageId)) {
        logLine(ServiceLog::kBaseName, ServiceLog::InvalidMessageId, "TALVANE: Invalid MessageId");
        return OperationFaults::sender(context, OperationFaults::kInvalidMessageId);
    }
    properties.messageId = UUId(wire.MessageId);
    properties.userName = kClientUserName;

    // The text is XML that can be carried (checked above, and its characters
    // and references need no second scan): a payload the serializer refuses
    // is an element it does not know (ErrorCode 3). A
    // Payload without a child element reads with a null text: the message
    // then goes without a payload.
    boost::shared_ptr<ISerializable> payload;
    bool unreadablePayload = false;
    if (wire.Payload != nullptr && wire.Payload->__any != nullptr) {
        // Read where the toolkit left it: nothing else reads it after this.
        char* const text = wire.Payload->__any;
        payload = Serializer::getInstance()->deserializeCheckedText(text, std::strlen(text));
        unreadablePayload = !payload;
    }

    const boost::shared_ptr<LocalMessage> message = boost::make_shared<LocalMessage>(properties);
    int32_t result = 0;
    if (payload) {
        message->setPayload(payload);
    } else if (unreadablePayload) {
        logLine(ServiceLog::kBaseName, ServiceLog::CannotDeserialize, "TALVANE: Error - can not deserialize!");
        result = kUnreadablePayload;
    }

    // Allocated before the bus call, so a fault means nothing was sent.
    ns3__DispatcherErrorCodeType* reply = soap_new_ns3__DispatcherErrorCodeType(context);
    if (reply == nullptr) {
        return OperationFaults::outOfMemory(context);
    }
    if (result != kUnreadablePayload) {
        result = session->sendMessage(message);
    }
    reply->ErrorCode = result;
    response->Response = reply;
    pluginCounters().countSend(result);
    return SOAP_OK;
}

int __ns1__GetMessage(struct soap* context, _ns1__GetMessage* request, _ns1__GetMessageResponse* response) {
    PluginCounters& counters = pluginCounters();
    counters.requests[slot(Operation::GetMessage)].add();
    if (request == nullptr || request->Request == nullptr) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    const Delegate session = findSession(request->Request->Token);
    if (!session) {
        return OperationFaults::noSession(context, ServiceLog::GetMessageInvalidToken);
    }
    if (!RequestText::carriable(context)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    // Everything the reply needs apart from the payload text is allocated
    // before the wait: a message, once taken from the inbox, is not put back,
    // so an allocation failure must come before it is taken.
    MessageReply reply(context, *response);
    if (!reply.allocated()) {
        return OperationFaults::outOfMemory(context);
    }

    try {
        // No lock is held here: the wait is on the delegate's own inbox, which
        // EndSession or a server stop wakes. A client that vanished ends the
        // wait, and takes no message with it: the session's next GetMessage
        // gets it instead. A message that comes while this waits is written
        // by the thread that delivers it; this thread then only finishes.
        const boost::shared_ptr<LocalMessage> message = canReplyWithoutWaiting(context)
                                                            ? session->getMessageFor(context->socket, reply)
                                                            : session->getMessageFor(context->socket);
        if (!message) {
            return reply.finish();
        }
        return reply.fill(*message);
    } catch (const std::runtime_error&) {
        // The wait ended without a message (time-out or wake-up), or the
        // conversion failed: an empty reply.
        response->Response = nullptr;
        counters.getMessageEmpty.add();
        // Its session ended meanwhile (EndSession, or the host's stop): the
        // reply says the connection closes, so that the client sends nothing
        // more into it and the close is clean, not a reset under its next poll.
        if (!findSession(request->Request->Token)) {
            context->keep_alive = 0;
        }
    }
    return SOAP_OK;
}
