// Test implementations of the six operation functions: each records what it
// received as one line of text and answers as the current plan says. For tests
// that drive the real serve loop without the real service. Thread-safe: the
// serve loop's threads record, the test thread plans and reads.
#pragma once

#include "soapH.h"

#include <functional>
#include <string>
#include <vector>

struct HandlerPlan {
    /// Non-empty: every handler answers soap_sender_fault(soap, faultText, null).
    std::string faultText;
    /// ErrorCode of the SendMessage, SubscribeTopic and UnsubscribeTopic replies.
    int errorCode = 0;
    /// Token of the BeginSession reply.
    std::string token = "token-1";
    /// Fills GetMessage's reply; unset, the reply's Response stays null.
    std::function<void(struct soap*, _ns1__GetMessageResponse&)> getMessage;
};

namespace handlers {

/// Clears the record and installs `plan`.
void reset(const HandlerPlan& plan = HandlerPlan());
/// The handler calls so far, in order, each as "Operation description".
std::vector<std::string> calls();

/// Text forms of request objects, as the records show them.
std::string describe(const ns3__TokenType* t);
std::string describe(const ns3__SubscriptionType* s);
std::string describe(const ns3__LocalMessageType* m);

} // namespace handlers
