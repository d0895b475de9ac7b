// The relay's state where administrators and tests read it: the registry key
// Software\Oskavo\Velmora\Relay with State (off, connecting, connected,
// disconnected, refused), Reason (why the last attempt failed; empty once
// connected), Engine (the server in use), Node and Counters (name=value
// pairs), all REG_SZ. Written by the relay's control thread only; not thread safe.
#pragma once

#include <string>

class RelayStatus {
public:
    /// Writes the values that changed since the last call; failures are ignored
    /// (the status is informative), and retried on the next call.
    void publish(const std::string& state, const std::string& engine, const std::string& node,
                 const std::string& counters, const std::string& reason);
    /// Removes the values this object wrote.
    void remove();

private:
    std::string last[5];
    bool written = false;
};
