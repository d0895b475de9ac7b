// The log lines of the service: the six operation handlers and the caller's
// identification. Every line is "ServiceImplementation[<number>] -> <text>"; the
// numbers are fixed identifiers that operators and tests match on, so they are
// named here once and never derived from where the statement happens to sit.
// Lines are written with logLine (LogLine.h) to the default logger of the moment.
#pragma once

namespace ServiceLog {

/// The source base name that every line of the service carries.
extern const char* const kBaseName; ///< "ServiceImplementation"

/// The line numbers, one per condition.
enum Line : int {
    // Caller identification (CallerIdentification.cpp), in its steps' order.
    CallerDiagnosticsUnavailable = 139, ///< the connection query cannot be opened
    CallerQueryOutgrewBuffer = 101,     ///< the connection's answer did not fit
    CallerQueryInvalidParameter = 105,  ///< the kernel refused the connection query
    CallerQueryFailed = 109,            ///< asking for the connection failed otherwise
    CallerPidNotFound = 94,             ///< no established connection, or no process holds it
    OpenProcessInvalidParameter = 218,  ///< the caller's process does not exist
    OpenProcessFailed = 222,            ///< the caller's process cannot be opened
    SidInvalid = 179,                   ///< a user's SID is malformed
    SidInvalidParameter = 183,          ///< a user's SID cannot be converted: bad argument
    SidConversionFailed = 187,          ///< a user's SID cannot be converted
    OwnUserUnreadable = 263,            ///< the server's own user cannot be read
    CallerNotFound = 274,               ///< no process found for the peer
    // The operation handlers.
    GetMessageInvalidToken = 367,  ///< GetMessage: the token names no session
    SendMessageInvalidToken = 448, ///< SendMessage: the token names no session
    InvalidSessionId = 486,        ///< SendMessage: SessionId present, not a UUID
    InvalidMessageId = 501,        ///< SendMessage: MessageId not a UUID
    NullMessageId = 507,           ///< SendMessage: MessageId empty
    CannotDeserialize = 536,       ///< SendMessage: the payload was not recognised
    EndSessionInvalidToken = 644,  ///< EndSession: the token names no session
};

} // namespace ServiceLog
