// The toolkit glue of the checks on raw request bytes: a toolkit plug-in of
// the listening context, each copy with a guard of its own, through whose
// receive hook every read of a connection passes. Per read it holds the
// request to the scanner's rules (RequestScanner.h), to the time bound (the
// whole request within kTransferTimeoutSeconds of its first byte) and to the
// connection's user's share of the in-flight budget (InFlightBudget.h); it
// hands the toolkit only the bytes of the current request's body. A request
// past a rule gets a sender fault in its own SOAP version and its connection
// is closed, once what the client still sends has been read and dropped (a
// second at most), so that the close does not reset the connection before the
// client has read the fault.
//
// Each context is used by one thread at a time; the functions that take a
// context touch only its guard.
#pragma once

struct soap;

/// For tests only: another budget of request bytes read at once (the default
/// when zero).
void setRequestBytesBudgetForTests(unsigned long long bytes);
/// For tests only: another bound on the time a request may take to arrive
/// (kTransferTimeoutSeconds when zero).
void setRequestTimeBoundForTests(unsigned milliseconds);

/// Installs the guard on a listening context: its receive path passes through
/// the guard, and every copy inherits it.
void installRequestGuard(struct soap* listening);

/// Counts a connection's copy among the open connections, until the toolkit
/// closes its socket, and charges its requests to `peerUser`'s share.
void trackConnection(struct soap* copy, unsigned peerUser);

/// Shuts down (SHUT_RD or SHUT_RDWR) the socket of every open connection: a
/// stop ends what they read, and later what they still send.
void shutDownConnections(int how);

/// Starts a new request's counts; called before each request of a connection.
void resetRequestGuard(struct soap* soap);

/// True when bytes of a following request came in with this one (pipelining):
/// they were dropped, so this request's reply must close the connection
/// ("Connection: close") and the client sends the rest again.
bool pipelinedRequest(struct soap* soap);

/// Reads what is left of the body after the Envelope's end: nothing but
/// white space may follow the XML, and all of the declared body must come.
/// SOAP_OK, or the refusal's status.
int finishRequestBody(struct soap* soap);

/// True once the guard has refused the current request (its fault was set).
bool requestRefused(struct soap* soap);

/// The HTTP status of the guard's refusal: 400 when the transport header
/// itself is refused, else SOAP_FAULT (the toolkit's status for the fault).
int refusalStatus(struct soap* soap);

/// The current request's SOAP version as far as its bytes show it (1 or 2),
/// for a fault written before the toolkit has read the Envelope.
short requestSoapVersion(struct soap* soap);

/// True when all of the current request's declared body has come.
bool requestBodyComplete(struct soap* soap);

/// True when the current request's bytes so far are not text in the encoding
/// the toolkit reads them in (RequestEncoding.h): its fields may have been
/// decoded into other characters than the client sent.
bool requestTextInvalid(struct soap* soap);
