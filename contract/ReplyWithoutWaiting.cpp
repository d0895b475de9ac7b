#include "ReplyWithoutWaiting.h"

#include "ConnectionTally.h"
#include "soapH.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

/// Where the write under way on this thread collects the reply: set and read
/// on the one writing thread, for the length of one sendReplyWithoutWaiting.
thread_local std::string* collected = nullptr;

/// The send hook while a reply is written: the reply leaves whole, in one
/// send, so the client wakes once for it.
int collect(struct soap*, const char* data, size_t length) {
    collected->append(data, length);
    return SOAP_OK;
}

/// The generated GetMessage serve function's writing steps, from its reply on.
int writeReply(struct soap* soap, _ns1__GetMessageResponse& response) {
    soap->encodingStyle = nullptr; // literal style
    soap_serializeheader(soap);
    response.soap_serialize(soap);
    if (soap_begin_count(soap)) {
        return soap->error;
    }
    if ((soap->mode & SOAP_IO_LENGTH) &&
        (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
         response.soap_put(soap, "ns1:GetMessageResponse", "") || soap_body_end_out(soap) ||
         soap_envelope_end_out(soap))) {
        return soap->error;
    }
    if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) || soap_putheader(soap) ||
        soap_body_begin_out(soap) || response.soap_put(soap, "ns1:GetMessageResponse", "") || soap_body_end_out(soap) ||
        soap_envelope_end_out(soap) || soap_end_send(soap)) {
        return soap->error;
    }
    return SOAP_OK;
}

/// The toolkit's own send, as a context starts with it.
int (*toolkitSend())(struct soap*, const char*, size_t) {
    static int (*const send)(struct soap*, const char*, size_t) = [] {
        struct soap* probe = soap_new();
        int (*const own)(struct soap*, const char*, size_t) = probe != nullptr ? probe->fsend : nullptr;
        soap_free(probe);
        return own;
    }();
    return send;
}

} // namespace

bool canReplyWithoutWaiting(struct soap* copy) {
    return soap_valid_socket(copy->socket) && copy->os == nullptr && transportSend(copy) == toolkitSend();
}

int sendReplyWithoutWaiting(struct soap* copy, _ns1__GetMessageResponse& response, std::string& rest) {
    if (!soap_valid_socket(copy->socket)) {
        return copy->error = SOAP_EOF;
    }
    // Stored whole before it is sent, the reply is serialized once: the
    // toolkit's own way counts its length in a first pass.
    int (*const ownSend)(struct soap*, const char*, size_t) = copy->fsend;
    const soap_mode ownMode = copy->omode;
    copy->fsend = collect;
    copy->omode = (copy->omode & ~SOAP_IO) | SOAP_IO_STORE;
    collected = &rest;
    const int status = writeReply(copy, response);
    collected = nullptr;
    copy->omode = ownMode;
    copy->fsend = ownSend;
    if (status != SOAP_OK) {
        rest.clear();
        return status;
    }
    size_t done = 0;
    while (done < rest.size()) {
        const ssize_t sent = ::send(copy->socket, rest.data() + done, rest.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            noteSent(copy, true, static_cast<size_t>(sent));
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break; // the rest is the connection's own thread's to send
        } else {
            copy->errnum = errno;
            noteSent(copy, false, rest.size() - done);
            rest.clear();
            return copy->error = SOAP_EOF;
        }
    }
    rest.erase(0, done);
    return SOAP_OK;
}

int finishReplyWithoutWaiting(struct soap* copy, int status, const std::string& rest) {
    if (status != SOAP_OK) {
        return copy->error = status;
    }
    if (!rest.empty()) {
        const int sent = copy->fsend(copy, rest.data(), rest.size());
        if (sent != SOAP_OK) {
            return copy->error = sent;
        }
    }
    const int closed = soap_closesock(copy);
    return closed != SOAP_OK ? closed : SOAP_STOP;
}
