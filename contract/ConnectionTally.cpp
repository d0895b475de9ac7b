#include "ConnectionTally.h"

#include "LogLine.h"
#include "PluginCounters.h"
#include "RequestGuard.h"

#include <stdsoap2.h>

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>

namespace {

const char* const kBaseName = "ConnectionTally";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    ReplyUnsent = 40,
};

struct Tally {
    size_t (*receive)(struct soap*, char*, size_t);
    int (*send)(struct soap*, const char*, size_t);
    int (*close)(struct soap*);
    bool limitReached = false;
    bool peerClosed = false;
    bool messageInReply = false; ///< the reply being written carries a taken message
    /// Bytes not yet added to the plugin's counters: they go once a request,
    /// not on each of the toolkit's reads and writes.
    std::uint64_t received = 0;
    std::uint64_t sent = 0;

    void flushBytes() {
        PluginCounters& counters = pluginCounters();
        counters.bytesReceived.add(received);
        counters.bytesSent.add(sent);
        received = 0;
        sent = 0;
    }
};

// A connection is served from start to end on one thread, and the hooks the
// toolkit calls get only the context: the tally of the connection this thread
// serves is found here.
thread_local Tally* current = nullptr;

size_t countingReceive(struct soap* soap, char* buffer, size_t length) {
    const size_t got = current->receive(soap, buffer, length);
    current->received += got;
    return got;
}

int countingSend(struct soap* soap, const char* data, size_t length) {
    const int status = current->send(soap, data, length);
    if (status == SOAP_OK) {
        current->sent += length;
    } else if (current->messageInReply) {
        // The client left (or stopped reading) between the last look at its
        // connection and this write: the message cannot go back to the inbox,
        // whose order has moved on.
        current->messageInReply = false;
        pluginCounters().messagesDropped[slot(DropCause::ReplyUnsent)].add();
        logLine(kBaseName, ReplyUnsent, "TALVANE: a GetMessage reply could not be sent; its message is lost");
    }
    return status;
}

/// Looks whether the client has closed or reset its end before the socket goes:
/// that tells a client that left from an idle one that timed out.
int countingClose(struct soap* soap) {
    if (soap_valid_socket(soap->socket) && !current->peerClosed) {
        char byte = 0;
        const ssize_t peeked = ::recv(soap->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        current->peerClosed = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return current->close(soap);
}

CloseCause causeOf(int status, const Tally& tally) {
    if (status == SOAP_OK || status == SOAP_STOP) {
        return tally.limitReached ? CloseCause::Limit : CloseCause::Client;
    }
    if (status == SOAP_EOF || status == SOAP_TCP_ERROR) {
        return tally.peerClosed ? CloseCause::PeerGone : CloseCause::Idle;
    }
    return CloseCause::Fault;
}

/// Installs the counting hooks for the time a connection is served and puts
/// the copy's own back however serving ends: an exception from a handler
/// passes through soap_serve, and the copy is released after it, closing
/// through whatever hook it then holds.
class Counting {
public:
    Counting(struct soap* connection) : copy(connection), tally{copy->frecv, copy->fsend, copy->fclose} {
        current = &tally;
        copy->frecv = countingReceive;
        copy->fsend = countingSend;
        copy->fclose = countingClose;
    }
    ~Counting() {
        tally.flushBytes();
        copy->frecv = tally.receive;
        copy->fsend = tally.send;
        copy->fclose = tally.close;
        current = nullptr;
    }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    struct soap* const copy;
    Tally tally;
};

} // namespace

int serveCounted(struct soap* copy) {
    PluginCounters& counters = pluginCounters();
    counters.connectionsAccepted.add();
    if (!kCountersOn) {
        return soap_serve(copy);
    }
    int status = SOAP_FAULT;
    CloseCause cause = CloseCause::Fault;
    try {
        Counting counting(copy);
        status = soap_serve(copy);
        cause = causeOf(status, counting.tally);
    } catch (...) {
        counters.connectionsClosed[slot(CloseCause::Fault)].add();
        throw;
    }
    counters.connectionsClosed[slot(cause)].add();
    // A handler's fault, and the guard's refusal, was counted by its text
    // where it was raised.
    if (cause == CloseCause::Fault && status != SOAP_FAULT && !requestRefused(copy)) {
        counters.faults[slot(Fault::Malformed)].add();
    }
    return status;
}

void noteRequestBegins(bool last) {
    if (current != nullptr) {
        current->flushBytes();
        current->limitReached = last;
        current->messageInReply = false;
    }
}

void noteReplyCarriesMessage() {
    if (current != nullptr) {
        current->messageInReply = true;
    }
}
