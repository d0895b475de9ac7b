#include "OperationFaults.h"

#include "LogLine.h"
#include "PluginCounters.h"
#include "ServiceLog.h"
#include "SessionManager.h"
#include "soapH.h"

#include <cstring>

namespace OperationFaults {

const char* const kInvalidRequest = "Invalid request";
const char* const kInvalidSessionToken = "Invalid SessionToken";
const char* const kOutOfMemory = "Out of memory";
const char* const kAuthorizationFailed = "Authorization failed";
const char* const kInvalidSessionId = "Invalid SessionId";
const char* const kInvalidMessageId = "Invalid MessageId";
const char* const kNullMessageId = "Null MessageId";
const char* const kServiceStopping = "Service is stopping";

namespace {

/// The counted fault of a handler's text; faults are rare, so a few compares.
Fault faultOf(const char* text) {
    // kOutOfMemory has no row because outOfMemory counts its fault directly.
    static const struct {
        const char* text;
        Fault fault;
    } kKnown[] = {
        {kAuthorizationFailed, Fault::AuthorizationFailed}, {kInvalidRequest, Fault::InvalidRequest},
        {kInvalidSessionToken, Fault::InvalidSessionToken}, {kInvalidSessionId, Fault::InvalidSessionId},
        {kInvalidMessageId, Fault::InvalidMessageId},       {kNullMessageId, Fault::NullMessageId},
    };
    for (const auto& known : kKnown) {
        // Compares contents, not pointers, so an equal text held elsewhere finds the same counter.
        if (std::strcmp(known.text, text) == 0) {
            return known.fault;
        }
    }
    // An unlisted text is counted as InvalidRequest, though the client still receives the text
    // itself.
    return Fault::InvalidRequest;
}

} // namespace

int sender(struct soap* context, const char* text) {
    pluginCounters().faults[slot(faultOf(text))].add();
    return soap_sender_fault(context, text, nullptr);
}

int serviceStopping(struct soap* context) {
    pluginCounters().faults[slot(Fault::ServiceStopping)].add();
    return soap_receiver_fault(context, kServiceStopping, nullptr);
}

int noSession(struct soap* context, int line) {
    if (!Singleton<_SessionManager>::instance()->isOpen()) {
        return serviceStopping(context);
    }
    if (line != 0) {
        logLine(ServiceLog::kBaseName, line, "TALVANE: Invalid SessionToken");
    }
    return sender(context, kInvalidSessionToken);
}

int outOfMemory(struct soap* context) {
    pluginCounters().faults[slot(Fault::OutOfMemory)].add();
    return soap_receiver_fault(context, kOutOfMemory, nullptr);
}

} // namespace OperationFaults
