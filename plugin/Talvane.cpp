#include "Talvane.h"

#include "ConfigurationManager.h"
#include "DispatcherProxyServer.h"
#include "LogLine.h"
#include "Logger.h"
#include "PageReaders.h"
#include "ServiceNotifier.h"

#include <exception>

namespace {

const char* const kBaseName = "Talvane";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    StartThrew = 90,
    StartThrewText = 91,
    StartThrewUnknown = 95,
};

} // namespace

Talvane::Talvane(ServerFactory factory)
    : logger(Logger::getDefaultInstance()),
      configuration(ConfigurationManager::getDefaultInstance()),
      server(nullptr),
      makeServer(factory) {}

Talvane::~Talvane() {
    if (server != nullptr) {
        // Runs even when stop() was called before, so the server must accept a second stop.
        server->stop();
        delete server;
        server = nullptr;
    }
}

DispatcherProxyServer* Talvane::newServer() {
    return new DispatcherProxyServer;
}

void Talvane::start() {
    // Nothing may reach the host: it is never told of a failed start.
    try {
        if (server == nullptr) {
            // Resolved now, so that a name that is no user or group is said at start.
            pageReaders();
            // The endpoint releases it once it listens.
            holdReadiness();
            server = makeServer();
        }
        if (server != nullptr) {
            server->start();
        }
    } catch (const std::exception& e) {
        logLine(logger, kBaseName, StartThrew, "Talvane: Exception caught.");
        logLine(logger, kBaseName, StartThrewText, e.what());
    } catch (...) {
        logLine(logger, kBaseName, StartThrewUnknown, "Talvane: Unknown exception caught.");
    }
}

void Talvane::stop() {
    if (server != nullptr) {
        server->stop();
    }
}

void Talvane::extension1() {}

void Talvane::extension2() {}
