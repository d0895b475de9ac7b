// BeginSession and EndSession: open a session for a caller that runs under the
// server's user, and close one. Run on the connection's worker thread, any
// number at once; the session manager serialises the registry changes.

#include "CallerIdentification.h"
#include "LogLine.h"
#include "OperationFaults.h"
#include "RequestText.h"
#include "ServiceLog.h"
#include "SessionManager.h"

#include "soapH.h"

#include <arpa/inet.h>
#include <boost/shared_ptr.hpp>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace {

const char* const kAuthorizationFailed = "Authorization failed";

/// The server's own end of the connection, host order. Left 0:0 when the
/// context has no IPv4 socket (the in-memory transport of tests), which no
/// connection row can match, so such a caller is refused.
void serverEnd(const struct soap* context, DWORD& address, DWORD& port) {
    address = 0;
    port = 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (!soap_valid_socket(context->socket) ||
        ::getsockname(context->socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.ss_family != AF_INET) {
        return;
    }
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    address = ntohl(v4->sin_addr.s_addr);
    port = ntohs(v4->sin_port);
}

} // namespace

const char* const kServiceStopping = "Service is stopping";

int __ns1__BeginSession(struct soap* context, _ns1__BeginSessionResponse* response) {
    DWORD serverAddress = 0;
    DWORD serverPort = 0;
    serverEnd(context, serverAddress, serverPort);
    // The caller's user is logged by the identification itself where it has a
    // cause to give; a refusal adds nothing here.
    if (!authorizeCaller(static_cast<DWORD>(context->ip), static_cast<DWORD>(context->port), serverAddress,
                         serverPort)) {
        return OperationFaults::sender(context, kAuthorizationFailed);
    }
    // Allocated before the session exists, so that a failure leaves none behind.
    ns3__TokenType* reply = soap_new_ns3__TokenType(context);
    if (reply == nullptr) {
        return OperationFaults::outOfMemory(context);
    }
    reply->Token = Singleton<_SessionManager>::instance()->createSession();
    if (reply->Token.empty()) {
        // The server is stopping: a session now would only hold the stop up.
        return soap_receiver_fault(context, kServiceStopping, nullptr);
    }
    response->Response = reply;
    return SOAP_OK;
}

int __ns1__EndSession(struct soap* context, _ns1__EndSession* request,
                      struct __ns1__EndSessionResponse& /*empty reply*/) {
    if (request == nullptr || request->Request == nullptr || !RequestText::carriable(request->Request->Token)) {
        return OperationFaults::sender(context, OperationFaults::kInvalidRequest);
    }
    const std::string token = request->Request->Token;
    _SessionManager* sessions = Singleton<_SessionManager>::instance();
    const boost::shared_ptr<DispatcherDelegateImpl> session = sessions->findSession(token);
    if (!session) {
        logLine(ServiceLog::kBaseName, ServiceLog::EndSessionInvalidToken, "TALVANE: Invalid SessionToken");
        return OperationFaults::sender(context, OperationFaults::kInvalidSessionToken);
    }
    // Wakes a GetMessage waiting on the session. Holding our own reference
    // across the removal means the delegate is not destroyed under the
    // manager's lock here but on return, or later by that GetMessage.
    sessions->removeSession(token);
    return SOAP_OK;
}
