// The gSOAP runtime context of the endpoint: how the listening context is set up
// and how one connection's copy of it is served and released. Stateless free
// functions; each context is used by one thread at a time.
#pragma once

#include <stdsoap2.h>

#include <cstdint>

/// Largest request that a connection may send: the toolkit stops reading there
/// and the request fails, so one client cannot make the context buffer
/// without bound.
constexpr std::uint64_t kMaxRequestLength = 16u * 1024u * 1024u;

/// The contract's namespace table (SOAP-ENV, SOAP-ENC, xsi, xsd, ns3, ns1),
/// ended by an entry with no prefix.
const struct Namespace* contractNamespaces();

/// Initialises `soap` as the endpoint's listening context, in this order:
/// soap_init2 with the input and output modes, the namespace table, send and
/// receive time-outs of 5 s, at most 100 requests per connection, an accept
/// time-out of 1 s, and the request length bound. The caller owns the context
/// and ends it with soap_done.
void initListeningContext(struct soap* soap);

/// Ends a context made by initListeningContext: releases what the toolkit
/// allocated in it (a timed-out accept records its fault there), then soap_done.
void endListeningContext(struct soap* soap);

/// The task of one connection: serves the requests on `copy` (a soap_copy of
/// the listening context holding the accepted socket) until the connection
/// ends, then releases everything the copy holds and the copy itself, with the
/// toolkit's own calls. Returns soap_serve's status; `copy` is gone afterwards.
int serveAndRelease(struct soap* copy);
