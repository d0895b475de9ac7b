// Why the engine could not be reached, in the words an operator acts on: the
// engine or TLS refused the relay (authorization, certificate, server name,
// TLS required), or nothing answered (connection refused, no answer). Built
// from what the engine's client says, or from a TCP probe when it says nothing.
// Plain values and pure functions, except probeServer, which connects; any
// thread.
#pragma once

#include <string>

struct EngineFailure {
    enum Kind {
        None,
        Authorization, ///< the engine refused the credentials
        Certificate,   ///< the server's certificate did not verify
        ServerName,    ///< the certificate is not for the expected name
        TlsRequired,   ///< one side wants TLS and the other does not speak it
        Tls,           ///< another TLS failure
        Refused,       ///< nothing listens there
        NoAnswer,      ///< no answer in time, or no route
        Other,
    };
    Kind kind = None;
    std::string detail; ///< the client's or the probe's own words

    /// The engine or TLS refused the relay: retrying cannot help until
    /// something is changed on either side.
    bool refusal() const { return kind >= Authorization && kind <= Tls; }
    bool tls() const { return kind >= Certificate && kind <= Tls; }
    /// "authorization violation", "certificate verification failed", ...
    const char* reason() const;
    /// The reason, then the detail.
    std::string text() const;
    bool operator==(const EngineFailure& other) const { return kind == other.kind && detail == other.detail; }
    bool operator!=(const EngineFailure& other) const { return !(*this == other); }
};

/// The failure that the engine client's status and last error text describe;
/// kind None when they describe none.
EngineFailure classifyEngineError(int natsStatus, const std::string& text);

/// Connects to the URL's host and port over TCP, for at most `timeoutMs`, and
/// tells why that failed; kind None when something answered.
EngineFailure probeServer(const std::string& url, int timeoutMs);
