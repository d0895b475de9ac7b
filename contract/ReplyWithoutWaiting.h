// A GetMessage reply written by a thread that holds the connection's context
// but must not wait for its client: the thread that delivers a message to a
// waiting GetMessage. The generated serve function's steps, the reply stored
// whole and sent in one send that takes what the socket takes at once; the
// connection's own thread then sends the rest and ends the request. Each function runs on the
// thread that holds the context at the time.
#pragma once

#include <string>

struct soap;
class _ns1__GetMessageResponse;

/// Whether `copy` writes to its socket through the toolkit's own send, which
/// the functions below stand in for: not so for a context without a socket
/// or with a transport hook of its own (in-memory serving).
bool canReplyWithoutWaiting(struct soap* copy);

/// Serializes and sends `response` on `copy` as the generated GetMessage serve
/// function does; what the socket does not take at once is left in `rest`
/// (empty before). Returns the toolkit's status: SOAP_OK when everything went
/// out or into `rest`.
int sendReplyWithoutWaiting(struct soap* copy, _ns1__GetMessageResponse& response, std::string& rest);

/// On the connection's own thread, after sendReplyWithoutWaiting on another:
/// sends `rest` (waiting as any reply does) and ends the request as the serve
/// function ends it. Returns what the operation returns to the serve function:
/// the failure's status, or SOAP_STOP once the reply is out, which the serve
/// loop takes as "go on reading" with no reply of its own.
int finishReplyWithoutWaiting(struct soap* copy, int status, const std::string& rest);
