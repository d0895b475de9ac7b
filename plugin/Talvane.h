// The component the plugin registers: start() opens the endpoint (a
// DispatcherProxyServer) and stop() closes it; every exception of a start is
// turned into log lines and swallowed. The host calls its operations one at a
// time; the component takes no lock of its own.
#pragma once

#include "IComponent.h"

#include <boost/noncopyable.hpp>

class ConfigurationManager;
class DispatcherProxyServer;
class Logger;

class Talvane : public IComponent, private boost::noncopyable {
public:
    /// Makes the server on the first start(); tests pass one that fails.
    typedef DispatcherProxyServer* (*ServerFactory)();

    explicit Talvane(ServerFactory factory = &newServer);
    /// Stops and deletes the server, whatever the state.
    ~Talvane() override;

    /// Creates the server once and starts it; returns at once, never throws.
    /// A started component is not started again, also not after stop().
    void start() override;
    /// Stops the server, which stays in place; waits for its accept thread.
    void stop() override;
    void extension1() override;
    void extension2() override;

    static DispatcherProxyServer* newServer();

private:
    Logger* const logger;                      ///< the host's, not owned
    ConfigurationManager* const configuration; ///< the host's, not owned; kept, not used
    DispatcherProxyServer* server;             ///< owned; null until the first start()
    const ServerFactory makeServer;
};
