// The faults that the operation handlers answer with. Each returns the status
// that the handler hands back to the serve code (SOAP_FAULT); none allocates a
// reply object. Thread safe: they touch only the given context.
#pragma once

struct soap;

namespace OperationFaults {

extern const char* const kInvalidRequest;      ///< "Invalid request"
extern const char* const kInvalidSessionToken; ///< "Invalid SessionToken"
extern const char* const kOutOfMemory;         ///< "Out of memory"
extern const char* const kAuthorizationFailed; ///< "Authorization failed"
extern const char* const kInvalidSessionId;    ///< "Invalid SessionId"
extern const char* const kInvalidMessageId;    ///< "Invalid MessageId"
extern const char* const kNullMessageId;       ///< "Null MessageId"
extern const char* const kServiceStopping;     ///< "Service is stopping"

/// The client's fault: the request element or its Request child was nil, a
/// token names no session, a field is malformed. Counted by its text.
int sender(struct soap* context, const char* text);

/// The server's fault: the context could not allocate a reply object. The
/// handlers allocate before the step with an effect (creating a session,
/// calling the bus, taking a message), so after this fault the client may
/// repeat the request; only a GetMessage whose payload text cannot be copied
/// has already taken its message.
int outOfMemory(struct soap* context);

/// The server's fault while it stops: no session is made, and a token that
/// names none may name one that the stop itself ended.
int serviceStopping(struct soap* context);

/// The fault for a token that names no session: "Invalid SessionToken",
/// logged at `line` of the handler (none when 0), or "Service is stopping",
/// with no line, while the server stops: the stop may have ended the session.
int noSession(struct soap* context, int line);

} // namespace OperationFaults
