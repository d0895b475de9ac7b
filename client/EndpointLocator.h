// Finds the endpoint as any local client must: the port from the registry,
// read through the platform's registry (the one trust rule of the tree), and
// the program listening there checked to be this user's. Stateless; any
// thread.
#pragma once

#include <set>
#include <string>

struct Endpoint {
    std::string host; ///< numeric loopback address
    int port = 0;
    std::string valueFile; ///< the registry value it came from; empty when given
};

class EndpointLocator {
public:
    /// The port the registry holds, and the value's file. Throws ClientError
    /// (no port: 3; refused registry: 4).
    static Endpoint readRegistry(const std::string& host);

    /// Refuses (ClientError, 4) a port on which another user's program listens:
    /// the host that published it has gone, and whoever took the port would
    /// get our session tokens and messages.
    static void checkListener(const Endpoint& endpoint);

    /// The endpoint to use: the given port as it is, else the registry's, checked.
    static Endpoint resolve(const std::string& host, int givenPort);

    /// "127.0.0.1:17008", "[::1]:17008"
    static std::string hostPort(const std::string& host, int port);

private:
    static void refuseStrangers(const Endpoint& endpoint, const std::set<unsigned long>& strangers);
};
