// A failure of the client with its user-facing message, its exit code and the
// details that --json adds to the error object; and the exit codes. Values;
// any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

enum ExitCode {
    kExitOk = 0,
    kExitError = 1,
    kExitUsage = 2,
    kExitNoPort = 3,
    kExitUnsafeRegistry = 4,
    kExitNotListening = 5,
    kExitAuthorization = 6,
    kExitInvalidToken = 7,
    kExitInvalidSessionId = 8,
    kExitInvalidMessageId = 9,
    kExitNullMessageId = 10,
    kExitFault = 11,
    kExitBusStatus = 12,
    kExitPayloadUnreadable = 13,
    kExitTransport = 15,
    kExitTimeout = 16,
    kExitUnhealthy = 17,
    kExitForbidden = 18,
};

/// The exit codes as `talvane --help` and the man page list them.
extern const char* const kExitCodesHelp;

/// One detail of an error: a name and either a text or a number.
struct ErrorDetail {
    std::string name;
    std::string text;
    long long number = 0;
    bool isNumber = false;
};

class ClientError : public std::runtime_error {
public:
    ClientError(std::string message, int code) : std::runtime_error(message), text(std::move(message)), exit(code) {}

    ClientError& with(const std::string& name, const std::string& value) {
        details.push_back(ErrorDetail{name, value, 0, false});
        return *this;
    }
    ClientError& with(const std::string& name, long long value) {
        details.push_back(ErrorDetail{name, std::string(), value, true});
        return *this;
    }

    std::string text;
    int exit;
    std::vector<ErrorDetail> details;
};

/// Writes the error to standard error: one line, or one JSON object.
void reportError(const ClientError& error, bool asJson);

/// A Python-style quoted form of `text` ('abc'), as the messages quote names.
std::string quoted(const std::string& text);
