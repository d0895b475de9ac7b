// BeginSession and EndSession: open a session for a caller that runs under the
// server's user, and close one. Run on the connection's worker thread, any
// number at once; the session manager serialises the registry changes.

#include "CallerIdentification.h"
#include "LogLine.h"
#include "OperationFaults.h"
#include "PluginCounters.h"
#include "RequestText.h"
#include "ServiceLog.h"
#include "SessionManager.h"

#include "soapH.h"

#include <boost/shared_ptr.hpp>
#include <string>

int __ns1__BeginSession(struct soap* context, _ns1__BeginSessionResponse* response) {
    PluginCounters& counters = pluginCounters();
    counters.requests[slot(Operation::BeginSession)].add();
    if (!RequestText::carriable(context)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    // The caller's user is logged by the identification itself where it has a
    // cause to give; a refusal adds nothing here.
    if (!authorizeConnection(context->socket, static_cast<DWORD>(context->ip), static_cast<DWORD>(context->port))) {
        counters.callersRefused.add();
        return OperationFaults::sender(context, OperationFaults::kAuthorizationFailed);
    }
    counters.callersAuthorized.add();
    // Allocated before the session exists, so that a failure leaves none behind.
    ns3__TokenType* reply = soap_new_ns3__TokenType(context);
    if (reply == nullptr) {
        return OperationFaults::outOfMemory(context);
    }
    reply->Token = Singleton<_SessionManager>::instance()->createSession();
    if (reply->Token.empty()) {
        // The server is stopping: a session now would only hold the stop up.
        return OperationFaults::serviceStopping(context);
    }
    response->Response = reply;
    return SOAP_OK;
}

int __ns1__EndSession(struct soap* context, _ns1__EndSession* request,
                      struct __ns1__EndSessionResponse& /*empty reply*/) {
    pluginCounters().requests[slot(Operation::EndSession)].add();
    if (request == nullptr || request->Request == nullptr) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    const std::string token = request->Request->Token;
    _SessionManager* sessions = Singleton<_SessionManager>::instance();
    const boost::shared_ptr<DispatcherDelegateImpl> session = sessions->findSession(token);
    if (!session) {
        return OperationFaults::noSession(context, ServiceLog::EndSessionInvalidToken);
    }
    if (!RequestText::carriable(context)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    // Wakes a GetMessage waiting on the session. Holding our own reference
    // across the removal means the delegate is not destroyed under the
    // manager's lock here but on return, or later by that GetMessage.
    sessions->removeSession(token);
    return SOAP_OK;
}
