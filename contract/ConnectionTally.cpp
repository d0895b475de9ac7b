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

// The hooks the toolkit calls get only the context, and a context may be
// written by another thread than its worker's (a waiting reply written by the
// thread that delivers its message): the tally hangs on the context, as a
// toolkit plug-in whose data is the serving call's tally.
const char* const kTallyId = "talvane-connection-tally";

int attachTally(struct soap*, struct soap_plugin* plugin, void* tally) {
    plugin->id = kTallyId;
    plugin->data = tally;
    plugin->fdelete = [](struct soap*, struct soap_plugin* attached) { attached->data = nullptr; };
    return SOAP_OK;
}

void detachTally(struct soap* soap) {
    for (struct soap_plugin* plugin = soap->plugins; plugin != nullptr; plugin = plugin->next) {
        if (plugin->id == kTallyId) {
            plugin->data = nullptr;
        }
    }
}

Tally* tallyOf(struct soap* soap) {
    return static_cast<Tally*>(soap_lookup_plugin(soap, kTallyId));
}

size_t countingReceive(struct soap* soap, char* buffer, size_t length) {
    Tally* tally = tallyOf(soap);
    const size_t got = tally->receive(soap, buffer, length);
    tally->received += got;
    return got;
}

void countSend(Tally& tally, bool sent, size_t length) {
    if (sent) {
        tally.sent += length;
    } else if (tally.messageInReply) {
        // The client left (or stopped reading) between the last look at its
        // connection and this write: the message cannot go back to the inbox,
        // whose order has moved on.
        tally.messageInReply = false;
        pluginCounters().messagesDropped[slot(DropCause::ReplyUnsent)].add();
        logLine(kBaseName, ReplyUnsent, "TALVANE: a GetMessage reply could not be sent; its message is lost");
    }
}

int countingSend(struct soap* soap, const char* data, size_t length) {
    Tally* tally = tallyOf(soap);
    const int status = tally->send(soap, data, length);
    countSend(*tally, status == SOAP_OK, length);
    return status;
}

/// Looks whether the client has closed or reset its end before the socket goes:
/// that tells a client that left from an idle one that timed out.
int countingClose(struct soap* soap) {
    Tally* tally = tallyOf(soap);
    if (soap_valid_socket(soap->socket) && !tally->peerClosed) {
        char byte = 0;
        const ssize_t peeked = ::recv(soap->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        tally->peerClosed = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return tally->close(soap);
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
/// through whatever hook it then holds. Without memory for the plug-in the
/// connection is served uncounted.
class Counting {
public:
    Counting(struct soap* connection) : copy(connection), tally{copy->frecv, copy->fsend, copy->fclose} {
        attached = soap_register_plugin_arg(copy, attachTally, &tally) == SOAP_OK && tallyOf(copy) == &tally;
        if (!attached) {
            copy->error = SOAP_OK;
            return;
        }
        copy->frecv = countingReceive;
        copy->fsend = countingSend;
        copy->fclose = countingClose;
    }
    ~Counting() {
        tally.flushBytes();
        if (!attached) {
            return;
        }
        copy->frecv = tally.receive;
        copy->fsend = tally.send;
        copy->fclose = tally.close;
        detachTally(copy);
    }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    struct soap* const copy;
    Tally tally;
    bool attached = false;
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

void noteRequestBegins(struct soap* copy, bool last) {
    if (Tally* tally = tallyOf(copy)) {
        tally->flushBytes();
        tally->limitReached = last;
        tally->messageInReply = false;
    }
}

void noteReplyCarriesMessage(struct soap* copy) {
    if (Tally* tally = tallyOf(copy)) {
        tally->messageInReply = true;
    }
}

void noteSent(struct soap* copy, bool sent, std::size_t bytes) {
    if (Tally* tally = tallyOf(copy)) {
        countSend(*tally, sent, bytes);
    }
}

int (*transportSend(struct soap* copy))(struct soap*, const char*, std::size_t) {
    const Tally* tally = tallyOf(copy);
    return tally != nullptr ? tally->send : copy->fsend;
}
