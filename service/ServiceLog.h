// The log lines of the six operation handlers. Every line is
// "ServiceImplementation[<number>] -> <text>"; the numbers are fixed identifiers
// that operators and tests match on, so they are named here once and never
// derived from where the statement happens to sit. Thread safe.
#pragma once

#include <string>

namespace ServiceLog {

/// The source base name that every operation line carries.
extern const char* const BaseName; ///< "ServiceImplementation"

/// The line numbers, one per condition.
enum Line : int {
    GetMessageInvalidToken = 367,  ///< GetMessage: the token names no session
    SendMessageInvalidToken = 448, ///< SendMessage: the token names no session
    InvalidSessionId = 486,        ///< SendMessage: SessionId present, not a UUID
    InvalidMessageId = 501,        ///< SendMessage: MessageId not a UUID
    NullMessageId = 507,           ///< SendMessage: MessageId empty
    CannotDeserialize = 536,       ///< SendMessage: the payload was not recognised
    EndSessionInvalidToken = 644,  ///< EndSession: the token names no session
};

/// Writes "ServiceImplementation[line] -> text" to the host's default logger.
void log(Line line, const std::string& text);

} // namespace ServiceLog
