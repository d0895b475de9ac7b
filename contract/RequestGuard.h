// Bounds on what one request may ask of the XML reader, checked on the raw
// bytes as they are received, before the toolkit parses them: elements nested
// at most kMaxDepth deep, at most kMaxAttributes attributes (namespace
// declarations included) on one element, and at most kMaxAttributeNames
// different attribute names in one request; and the whole request must arrive
// within kTransferTimeoutSeconds of its first byte; a chunked body must be
// framed correctly, a body must not end before its XML, and all requests being
// read at once must stay within kRequestBytesBudget; and the body's bytes must
// be text in the encoding the toolkit reads them in (RequestEncoding.h). The toolkit keeps a request's
// attribute names in one list that it searches for every attribute it reads,
// so without these bounds the cost of a request grows with the square of its
// attributes. A request past a bound gets a sender fault and its connection is
// closed, once what the client still sends has been read and dropped (a second
// at most), so that the close does not reset the connection before the client
// has read the fault.
//
// The guard is a toolkit plug-in of the listening context; each copy gets a
// guard of its own. Each context is used by one thread at a time.
#pragma once

#include <cstddef>

struct soap;

constexpr unsigned kMaxDepth = 100;
constexpr std::size_t kMaxAttributes = 1024;
constexpr std::size_t kMaxAttributeNames = 1024;
/// The bytes of requests that all connections together may be reading at once:
/// sixteen requests of the largest size. Past it a request is refused, so that
/// slow large requests cannot pin the host's memory.
constexpr unsigned long long kRequestBytesBudget = 256ull * 1024 * 1024;

/// For tests only: another budget of request bytes read at once (the default
/// when zero).
void setRequestBytesBudgetForTests(unsigned long long bytes);

/// Installs the guard on a listening context: its receive path passes through
/// the guard, and every copy inherits it.
void installRequestGuard(struct soap* listening);

/// True when bytes of a following request came in with this one (pipelining):
/// the toolkit would drop them, so this request's reply must close the
/// connection ("Connection: close") and the client sends the rest again.
bool pipelinedRequest(struct soap* soap);

/// Counts a connection's copy among the open connections, until the toolkit
/// closes its socket.
void trackConnection(struct soap* copy);

/// Shuts down (SHUT_RD or SHUT_RDWR) the socket of every open connection: a
/// stop ends what they read, and later what they still send.
void shutDownConnections(int how);

/// Starts a new request's counts; called before each request of a connection.
void resetRequestGuard(struct soap* soap);

/// True once the guard has refused the current request (its fault was set).
bool requestRefused(struct soap* soap);

/// True when the current request's bytes so far are not text in the encoding
/// the toolkit reads them in (RequestEncoding.h): its fields may have been
/// decoded into other characters than the client sent.
bool requestTextInvalid(struct soap* soap);
