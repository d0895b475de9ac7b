// The gSOAP runtime context of the endpoint, and its whole life cycle: the
// listening context is made with initListeningContext and ended with
// endListeningContext; each accepted connection gets a copy from copyContext,
// which serveAndRelease serves and releases (releaseCopy alone when it is never
// served). Nothing else makes or tears down a context. Stateless free
// functions; each context is used by one thread at a time.
#pragma once

#include <stdsoap2.h>

#include <cstdint>

/// Largest request that a connection may send: the toolkit stops reading there
/// and the request fails, so one client cannot make the context buffer
/// without bound.
constexpr std::uint64_t kMaxRequestLength = 16u * 1024u * 1024u;

/// The longest a request may take to arrive from its first byte (the request
/// guard's bound) and a reply to leave (the toolkit's transfer time-out): far
/// above what a local client needs for the largest request.
constexpr int kTransferTimeoutSeconds = 30;

/// Initialises `soap` as the endpoint's listening context, in this order:
/// soap_init2 with the input and output modes, the namespace table, send and
/// receive time-outs of 5 s, at most 100 requests per connection, an accept
/// time-out of 1 s, the request length bound, a transfer time-out of 30 s per
/// request and per reply, and the request guard (RequestGuard.h). The caller
/// owns the context and ends it with endListeningContext.
void initListeningContext(struct soap* soap);

/// Ends a context made by initListeningContext: releases what the toolkit
/// allocated in it (a timed-out accept records its fault there), then soap_done,
/// which closes the listening socket.
void endListeningContext(struct soap* soap);

/// A copy of the listening context for the connection that its last accept
/// took: the copy owns the accepted socket from here on and `listening` holds
/// none. Null when the toolkit cannot allocate the copy; the accepted socket is
/// then still `listening`'s to close. The connection's requests count against
/// `peerUser`'s share of the bytes read at once (the host's own user's when
/// not given).
struct soap* copyContext(struct soap* listening);
struct soap* copyContext(struct soap* listening, unsigned peerUser);

/// Releases everything a copy holds, its socket included, and the copy itself.
void releaseCopy(struct soap* copy);

/// The task of one connection: serves the requests on `copy` (from
/// copyContext) until the connection ends, then releases it with releaseCopy.
/// Returns soap_serve's status; `copy` is gone afterwards.
int serveAndRelease(struct soap* copy);
