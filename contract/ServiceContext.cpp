#include "ServiceContext.h"

#include "ConnectionTally.h"
#include "RequestGuard.h"
#include "soapH.h"
// The namespace table, defined once here; the toolkit library refers to it.
#include "DispatcherProxy.nsmap"

#include <unistd.h>

namespace {

// Strings are UTF-8 end to end: without SOAP_C_UTFSTRING the runtime takes
// them as Latin-1 and re-encodes every byte above 0x7F.
constexpr soap_mode kInputMode = SOAP_IO_KEEPALIVE | SOAP_XML_STRICT | SOAP_C_UTFSTRING;
constexpr soap_mode kOutputMode = SOAP_IO_KEEPALIVE | SOAP_XML_INDENT | SOAP_XML_TREE | SOAP_C_UTFSTRING;

/// The toolkit's fixed teardown of a context: the objects and the memory it
/// allocated there, then its own state and sockets.
void endContext(struct soap* soap) {
    soap_destroy(soap);
    soap_end(soap);
    soap_done(soap);
}

} // namespace

void initListeningContext(struct soap* soap) {
    soap_init2(soap, kInputMode, kOutputMode);
    soap_set_namespaces(soap, namespaces);
    soap->send_timeout = 5;
    soap->recv_timeout = 5;
    soap->max_keep_alive = 100;
    soap->accept_timeout = 1;
    soap->recv_maxlength = kMaxRequestLength;
    // The receive time-out is per read: a client that trickles a byte now and
    // then would keep its connection, and a stop, for as long as it trickles.
    soap->transfer_timeout = kTransferTimeoutSeconds;
    installRequestGuard(soap);
}

void endListeningContext(struct soap* soap) {
    endContext(soap);
}

struct soap* copyContext(struct soap* listening) {
    return copyContext(listening, ::geteuid());
}

struct soap* copyContext(struct soap* listening, unsigned peerUser) {
    struct soap* copy = soap_copy(listening);
    if (copy != nullptr) {
        listening->socket = SOAP_INVALID_SOCKET;
        trackConnection(copy, peerUser);
    }
    return copy;
}

void releaseCopy(struct soap* copy) {
    endContext(copy);
    // soap_copy allocates the copy with new: soap_free is its matching release.
    soap_free(copy);
}

int serveAndRelease(struct soap* copy) {
    const int status = serveCounted(copy);
    releaseCopy(copy);
    return status;
}
