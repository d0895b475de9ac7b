/*
 * Answers the gSOAP operations from a script instead of a service: an operation function turns its
 * request into a line of text, hands it to enter, and builds its reply from the plan that enter
 * copied out. The plan and the record are globals under one mutex. Call reset before driving
 * requests and calls afterwards, since reset swaps the plan and empties the record in one step.
 */
#include "RecordingHandlers.h"

#include <mutex>

namespace {

std::mutex lock;
HandlerPlan plan;
std::vector<std::string> record;

// The quotes let an empty string show as "", distinct from a null pointer, which is written as a
// bare null.
std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

/// Records the call; returns the fault status when the plan asks for one.
int enter(struct soap* soap, const std::string& line, HandlerPlan& copy) {
    std::lock_guard<std::mutex> guard(lock);
    // Recorded before the fault check, so a call that is answered with a fault still shows up in
    // calls().
    record.push_back(line);
    // Handlers use this copy after the lock is released, so a reset during a call cannot change
    // its reply halfway, and a getMessage callback may call calls() without deadlocking on the
    // non-recursive mutex.
    copy = plan;
    if (!plan.faultText.empty()) {
        return soap_sender_fault(soap, plan.faultText.c_str(), nullptr);
    }
    return SOAP_OK;
}

template <class Element>
std::string describeRequest(const char* op, const Element* e) {
    // A null element is written with angle brackets around null, a null Request inside an element
    // as plain null, so a test can tell them apart.
    if (e == nullptr) {
        return std::string(op) + " <null>";
    }
    return std::string(op) + " " + handlers::describe(e->Request);
}

/// The three operations whose reply is the plan's error code.
template <class Element, class Response>
int answerWithErrorCode(struct soap* soap, const char* op, const Element* request, Response* response) {
    HandlerPlan p;
    if (enter(soap, describeRequest(op, request), p) != SOAP_OK) {
        return SOAP_FAULT;
    }
    // Allocated in the soap context, which frees it later, so nothing here deletes it.
    response->Response = soap_new_ns3__DispatcherErrorCodeType(soap);
    response->Response->ErrorCode = p.errorCode;
    return SOAP_OK;
}

} // namespace

namespace handlers {

void reset(const HandlerPlan& p) {
    std::lock_guard<std::mutex> guard(lock);
    plan = p;
    record.clear();
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(lock);
    return record;
}

std::string describe(const ns3__TokenType* t) {
    return t == nullptr ? "null" : "{Token=" + quoted(t->Token) + "}";
}

std::string describe(const ns3__SubscriptionType* s) {
    return s == nullptr ? "null" : "{Token=" + quoted(s->Token) + " Topic=" + quoted(s->Topic) + "}";
}

std::string describe(const ns3__LocalMessageType* m) {
    if (m == nullptr) {
        return "null";
    }
    std::string d = "{Token=" + quoted(m->Token) + " Topic=" + quoted(m->Topic) +
                    " ReplyTopic=" + quoted(m->ReplyTopic) + " Type=" + quoted(m->Type) +
                    " Priority=" + std::to_string(m->Priority);
    d += " DeliveryMode=" + (m->DeliveryMode ? std::to_string(*m->DeliveryMode) : std::string("null"));
    d += " SessionId=" + (m->SessionId ? quoted(*m->SessionId) : std::string("null"));
    d += " MessageId=" + quoted(m->MessageId);
    d += " Payload=";
    if (m->Payload == nullptr) {
        d += "null";
    } else {
        // A payload holding abc gives {"abc"}, one without text gives {null}, and no payload at
        // all gives null.
        d += m->Payload->__any ? "{" + quoted(m->Payload->__any) + "}" : std::string("{null}");
    }
    return d + "}";
}

} // namespace handlers

int __ns1__BeginSession(struct soap* soap, _ns1__BeginSessionResponse* response) {
    HandlerPlan p;
    if (enter(soap, "BeginSession", p) != SOAP_OK) {
        return SOAP_FAULT;
    }
    response->Response = soap_new_ns3__TokenType(soap);
    response->Response->Token = p.token;
    return SOAP_OK;
}

int __ns1__EndSession(struct soap* soap, _ns1__EndSession* request, struct __ns1__EndSessionResponse&) {
    HandlerPlan p;
    // Nothing is written to the reply, so the status from enter is the whole answer.
    return enter(soap, describeRequest("EndSession", request), p);
}

int __ns1__GetMessage(struct soap* soap, _ns1__GetMessage* request, _ns1__GetMessageResponse* response) {
    HandlerPlan p;
    if (enter(soap, describeRequest("GetMessage", request), p) != SOAP_OK) {
        return SOAP_FAULT;
    }
    if (p.getMessage) {
        p.getMessage(soap, *response);
    }
    return SOAP_OK;
}

int __ns1__SendMessage(struct soap* soap, _ns1__SendMessage* request, _ns1__SendMessageResponse* response) {
    return answerWithErrorCode(soap, "SendMessage", request, response);
}

int __ns1__SubscribeTopic(struct soap* soap, _ns1__SubscribeTopic* request, _ns1__SubscribeTopicResponse* response) {
    return answerWithErrorCode(soap, "SubscribeTopic", request, response);
}

int __ns1__UnsubscribeTopic(struct soap* soap, _ns1__UnsubscribeTopic* request,
                            _ns1__UnsubscribeTopicResponse* response) {
    return answerWithErrorCode(soap, "UnsubscribeTopic", request, response);
}
