#include "Talvane.h"

#include "ConfigurationManager.h"
#include "DispatcherProxyServer.h"
#include "LogLine.h"
#include "Logger.h"

#include <exception>

namespace {

const char* const kSourceName = "Talvane";
const int kExceptionLine = 90;
const int kExceptionTextLine = 91;
const int kUnknownExceptionLine = 95;

} // namespace

Talvane::Talvane(ServerFactory factory)
    : logger(Logger::getDefaultInstance()),
      configuration(ConfigurationManager::getDefaultInstance()),
      server(nullptr),
      makeServer(factory) {}

Talvane::~Talvane() {
    if (server != nullptr) {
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
            server = makeServer();
        }
        if (server != nullptr) {
            server->start();
        }
    } catch (const std::exception& e) {
        logger->log(formatLogLine(kSourceName, kExceptionLine, "Talvane: Exception caught."));
        logger->log(formatLogLine(kSourceName, kExceptionTextLine, e.what()));
    } catch (...) {
        logger->log(formatLogLine(kSourceName, kUnknownExceptionLine, "Talvane: Unknown exception caught."));
    }
}

void Talvane::stop() {
    if (server != nullptr) {
        server->stop();
    }
}

void Talvane::extension1() {}

void Talvane::extension2() {}
