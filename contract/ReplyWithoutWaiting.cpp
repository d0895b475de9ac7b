#include "ReplyWithoutWaiting.h"

#include "ConnectionTally.h"
#include "soapH.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

/// Where the sends of the write under way on this thread keep what the socket
/// does not take: set and read on the one writing thread, for the length of
/// one sendReplyWithoutWaiting.
thread_local std::string* spill = nullptr;

/// The send hook while a reply is written without waiting: once the socket
/// has refused a byte, everything after it is kept too, in order.
int sendWithoutWaiting(struct soap* soap, const char* data, size_t length) {
    std::string& rest = *spill;
    if (!rest.empty()) {
        rest.append(data, length);
        return SOAP_OK;
    }
    while (length > 0) {
        const ssize_t sent = ::send(soap->socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            noteSent(soap, true, static_cast<size_t>(sent));
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            rest.append(data, length);
            return SOAP_OK;
        }
        soap->errnum = errno;
        noteSent(soap, false, length);
        return SOAP_EOF;
    }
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
    if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
        soap_putheader(soap) || soap_body_begin_out(soap) || response.soap_put(soap, "ns1:GetMessageResponse", "") ||
        soap_body_end_out(soap) || soap_envelope_end_out(soap) || soap_end_send(soap)) {
        return soap->error;
    }
    return SOAP_OK;
}

} // namespace

int sendReplyWithoutWaiting(struct soap* copy, _ns1__GetMessageResponse& response, std::string& rest) {
    if (!soap_valid_socket(copy->socket)) {
        return copy->error = SOAP_EOF;
    }
    int (*const ownSend)(struct soap*, const char*, size_t) = copy->fsend;
    copy->fsend = sendWithoutWaiting;
    spill = &rest;
    const int status = writeReply(copy, response);
    spill = nullptr;
    copy->fsend = ownSend;
    return status;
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
