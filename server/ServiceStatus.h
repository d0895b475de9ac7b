// The endpoint's one-line status for the service manager ("STATUS=" of the
// notify protocol): where it listens and how many sessions are open, or that
// it does not listen. Sent when the text changes, at most once a second, and
// never waiting for the manager: a status it could not take goes again at
// the next chance. Used by the accept thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ServiceStatus {
public:
    /// Listening on 127.0.0.1:`port` with `sessions` open.
    void listening(int port, std::int64_t sessions);
    /// Not listening, and why.
    void notListening(const std::string& why);

private:
    void send(const std::string& text);

    std::string sent;                                  ///< the text the manager took last
    std::chrono::steady_clock::time_point lastAttempt; ///< the last send, whether taken or not
};
