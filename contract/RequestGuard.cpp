#include "RequestGuard.h"

#include "InFlightBudget.h"
#include "OpenConnections.h"
#include "PluginCounters.h"
#include "RequestScanner.h"
#include "ServiceContext.h"

#include <stdsoap2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const kGuardId = "talvane-request-guard";

/// The time a request may take to arrive, in milliseconds (a seam for tests).
std::atomic<long long> requestTimeBoundMs{kTransferTimeoutSeconds * 1000LL};

/// One connection's guard: the scanner of its current request, the bytes it
/// holds of its user's share, the request's time and whether it was refused.
class ConnectionGuard {
public:
    ~ConnectionGuard() { InFlightBudget::process().release(user, held); }

    void startRequest() {
        InFlightBudget::process().release(user, held);
        held = 0;
        small = 0;
        arriving = false;
        scanner.start();
    }

    /// Counts `received` bytes against the user's share of the budget; false,
    /// and nothing counted, when they would go beyond it. The first
    /// kUncountedBytes of a request are not counted: the budget is for large
    /// requests, and small ones then never touch the shared counters.
    bool reserve(size_t received) {
        unsigned long long counting = received;
        if (held == 0) {
            if (small + received <= kUncountedBytes) {
                small += received;
                return true;
            }
            counting += small;
        }
        if (!InFlightBudget::process().reserve(user, counting)) {
            return false;
        }
        held += counting;
        return true;
    }

    /// True while the request that began arriving with its first byte is
    /// within its time; the wait for that first byte is not counted.
    bool inTime(size_t received) {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (!arriving) {
            arriving = received != 0;
            firstByte = now;
            return true;
        }
        return now - firstByte <= std::chrono::milliseconds(requestTimeBoundMs.load(std::memory_order_relaxed));
    }

    /// Bytes of the current request have come.
    bool begun() const { return arriving; }

    void close() { shut = true; }
    bool closed() const { return shut; }

    RequestScanner scanner;
    unsigned user = ::geteuid();

private:
    unsigned long long held = 0;  ///< this request's bytes in the budget
    unsigned long long small = 0; ///< this request's bytes before it counted
    static constexpr unsigned long long kUncountedBytes = 65536;
    bool arriving = false;
    std::chrono::steady_clock::time_point firstByte;
    bool shut = false;
};

OpenConnections& openConnections() {
    // Never destroyed: detached workers may still close sockets at exit.
    static OpenConnections* const open = new OpenConnections;
    return *open;
}

/// The toolkit's own function that closes a socket.
std::atomic<int (*)(struct soap*, SOAP_SOCKET)> toolkitCloseSocket{nullptr};

int guardedCloseSocket(struct soap* soap, SOAP_SOCKET socket) {
    openConnections().remove(socket);
    return toolkitCloseSocket.load()(soap, socket);
}

/// The toolkit's own receive function, which the guard passes every read to.
std::atomic<size_t (*)(struct soap*, char*, size_t)> toolkitReceive{nullptr};
/// The toolkit's own disconnect, which lingeringClose ends with.
std::atomic<int (*)(struct soap*)> toolkitClose{nullptr};

/// What a refused connection's close waits for what the client still sends.
const int kLingerMs = 1000;
const size_t kLingerBytes = 4 << 20;

/// Closes a refused connection gently. The fault is out, but the client may
/// still be sending the rest of its request, and a close with bytes unread
/// resets the connection, often before the client has read the fault: the
/// sending side is shut first, and what still arrives is read and dropped for
/// at most kLingerMs or kLingerBytes; then the toolkit closes as always.
int lingeringClose(struct soap* soap) {
    if (soap_valid_socket(soap->socket)) {
        ::shutdown(soap->socket, SHUT_WR);
        const std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        char scratch[4096];
        size_t dropped = 0;
        while (dropped < kLingerBytes) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd ready{soap->socket, POLLIN, 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            const ssize_t got = ::recv(soap->socket, scratch, sizeof scratch, 0);
            if (got <= 0) {
                break;
            }
            dropped += static_cast<size_t>(got);
        }
    }
    soap->fclose = toolkitClose.load();
    return soap->fclose(soap);
}

ConnectionGuard* guardOf(struct soap* soap) {
    return static_cast<ConnectionGuard*>(soap_lookup_plugin(soap, kGuardId));
}

const char* const kLate = "Request refused: not received within 30 s";

/// Each refusal's own count; refusals are rare, so a few compares.
void countRefusal(const char* text) {
    static const struct {
        const char* text;
        Fault fault;
    } kKnown[] = {
        {"Request refused: Content-Length is not a number of bytes", Fault::RefusedNotANumber},
        {"Request refused: the body ends before its XML does", Fault::RefusedXmlPastBody},
        {"Request refused: more than white space follows the XML in the body", Fault::RefusedAfterXml},
        {"Request refused: the body is shorter than declared", Fault::RefusedBodyShort},
        {"Request refused: the body is not XML", Fault::RefusedNotXml},
        {"Request refused: invalid chunk size", Fault::RefusedChunkSize},
        {"Request refused: invalid chunk framing", Fault::RefusedChunkFraming},
        {"Request refused: elements nested more than 100 deep", Fault::RefusedDepth},
        {"Request refused: more than 1024 attributes on one element", Fault::RefusedAttributes},
        {"Request refused: more than 1024 different attribute names", Fault::RefusedAttributeNames},
        {kLate, Fault::RefusedLate},
        {"Request refused: too many requests are being read at once", Fault::RefusedBusy},
    };
    for (const auto& known : kKnown) {
        if (std::strcmp(known.text, text) == 0) {
            pluginCounters().faults[slot(known.fault)].add();
            return;
        }
    }
    pluginCounters().faults[slot(Fault::Malformed)].add();
}

/// Sets the refusal's fault, in the request's version even when the toolkit
/// has not read the Envelope yet; the fault closes the connection.
int refuse(struct soap* soap, ConnectionGuard* guard, const char* text) {
    if (soap->version == 0) {
        soap_set_version(soap, guard != nullptr ? guard->scanner.soapVersion() : 1);
    }
    if (guard == nullptr || !guard->closed()) {
        countRefusal(text);
    }
    const int status = soap_sender_fault(soap, text, nullptr);
    // Whatever state the toolkit is in, nothing more is read from this
    // connection: in some states it would take the rest as the next request.
    soap->keep_alive = 0;
    soap->fclose = lingeringClose;
    if (guard != nullptr) {
        guard->close();
    }
    return status;
}

/// A refusal inside a read: the read ends as at the end of the input.
size_t refuseRead(struct soap* soap, ConnectionGuard* guard, const char* text) {
    refuse(soap, guard, text);
    return 0;
}

size_t guardedReceive(struct soap* soap, char* buffer, size_t length) {
    ConnectionGuard* guard = guardOf(soap);
    if (guard != nullptr && guard->closed()) {
        return 0;
    }
    // The toolkit asks for more than the body when the XML has not ended with
    // it, and would wait for bytes that no client sends (or take the next
    // request's).
    if (guard != nullptr && guard->scanner.bodyComplete()) {
        // Text the toolkit could not follow (a broken sequence, an '&' that
        // starts no reference) is answered as such when the fault is sent.
        if (guard->scanner.textInvalid()) {
            return 0;
        }
        return refuseRead(soap, guard,
                          guard->scanner.sawElement() ? "Request refused: the body ends before its XML does"
                                                      : "Request refused: the body is not XML");
    }
    const size_t received = toolkitReceive.load()(soap, buffer, length);
    if (guard == nullptr) {
        return received;
    }
    if (received == 0) {
        // The toolkit's own transfer time-out (whole seconds from the start of
        // the request's read, so at times before ours) ends a read as if the
        // input had ended; the request then fails without a reply and the
        // serve loop reads what the client sends next as a new request, with
        // a new bound. The connection must end there, as at our own bound.
        if (guard->begun() && soap->transfer_timeout > 0 &&
            std::difftime(std::time(nullptr), static_cast<std::time_t>(soap->start)) > soap->transfer_timeout) {
            return refuseRead(soap, guard, kLate);
        }
        return 0;
    }
    // The receive time-out is per read: without a bound on the whole, a
    // client that trickles a byte now and then would hold its connection,
    // and a stop, for as long as it trickles.
    if (!guard->reserve(received)) {
        return refuseRead(soap, guard, "Request refused: too many requests are being read at once");
    }
    if (!guard->inTime(received)) {
        return refuseRead(soap, guard, kLate);
    }
    const RequestScanner::Verdict verdict = guard->scanner.scan(buffer, received);
    if (verdict.violation != nullptr) {
        return refuseRead(soap, guard, verdict.violation);
    }
    // Bytes past the body are the next request's: the toolkit never sees
    // them, and the reply ends the connection (pipelinedRequest).
    return verdict.accepted;
}

int copyGuard(struct soap*, struct soap_plugin* copy, struct soap_plugin* original) {
    *copy = *original;
    copy->data = new (std::nothrow) ConnectionGuard;
    return copy->data != nullptr ? SOAP_OK : SOAP_EOM;
}

void deleteGuard(struct soap*, struct soap_plugin* plugin) {
    delete static_cast<ConnectionGuard*>(plugin->data);
    plugin->data = nullptr;
}

int createGuard(struct soap*, struct soap_plugin* plugin, void*) {
    plugin->id = kGuardId;
    plugin->data = new (std::nothrow) ConnectionGuard;
    plugin->fcopy = copyGuard;
    plugin->fdelete = deleteGuard;
    return plugin->data != nullptr ? SOAP_OK : SOAP_EOM;
}

bool blank(soap_wchar c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void setRequestBytesBudgetForTests(unsigned long long bytes) {
    InFlightBudget::process().resize(bytes);
}

void setRequestTimeBoundForTests(unsigned milliseconds) {
    requestTimeBoundMs.store(milliseconds != 0 ? milliseconds : kTransferTimeoutSeconds * 1000LL);
}

void installRequestGuard(struct soap* listening) {
    if (soap_register_plugin_arg(listening, createGuard, nullptr) != SOAP_OK) {
        return;
    }
    toolkitReceive.store(listening->frecv);
    listening->frecv = guardedReceive;
    toolkitClose.store(listening->fclose);
    toolkitCloseSocket.store(listening->fclosesocket);
    listening->fclosesocket = guardedCloseSocket;
}

void trackConnection(struct soap* copy, unsigned peerUser) {
    if (ConnectionGuard* guard = guardOf(copy)) {
        guard->user = peerUser;
    }
    openConnections().add(copy->socket);
}

void shutDownConnections(int how) {
    openConnections().shutDownAll(how);
}

bool pipelinedRequest(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr && guard->scanner.pipelined();
}

void resetRequestGuard(struct soap* soap) {
    if (ConnectionGuard* guard = guardOf(soap)) {
        guard->startRequest();
    }
}

int finishRequestBody(struct soap* soap) {
    ConnectionGuard* guard = guardOf(soap);
    if (guard == nullptr) {
        return SOAP_OK;
    }
    const bool chunked = (soap->mode & SOAP_IO) == SOAP_IO_CHUNK;
    if (!guard->scanner.framed()) {
        return SOAP_OK;
    }
    for (;;) {
        if (!chunked && soap->bufidx >= soap->buflen && guard->scanner.bodyComplete()) {
            return SOAP_OK;
        }
        const soap_wchar c = soap_getchar(soap);
        if (static_cast<int>(c) == EOF) {
            break;
        }
        if (!blank(c)) {
            return refuse(soap, guard, "Request refused: more than white space follows the XML in the body");
        }
    }
    if (guard->closed()) {
        return SOAP_FAULT;
    }
    if (!guard->scanner.bodyComplete()) {
        return refuse(soap, guard, "Request refused: the body is shorter than declared");
    }
    // The end of the chunks, which the toolkit's own end of the reading
    // looks for.
    soap->ahead = EOF;
    return SOAP_OK;
}

bool requestRefused(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr && guard->closed();
}

int refusalStatus(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr && guard->scanner.badFraming() ? 400 : SOAP_FAULT;
}

short requestSoapVersion(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr ? guard->scanner.soapVersion() : 1;
}

bool requestBodyComplete(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr && guard->scanner.bodyComplete();
}

bool requestTextInvalid(struct soap* soap) {
    const ConnectionGuard* guard = guardOf(soap);
    return guard != nullptr && guard->scanner.textInvalid();
}
