#include "RelayPlugin.h"

#include "ConfigurationManager.h"
#include "LogLine.h"
#include "NatsLink.h"
#include "Relay.h"

#include <new>

namespace {

const char* const kTypeName = "VelmoraRelay";
const char* const kBaseName = "RelayPlugin";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    SettingsRefused = 23,
};
// Bounds the wait for the engine client's threads at unload.
const int kLibraryCloseMs = 2000;

// A relay that is enabled but cannot be set up refuses to be created, so the
// host does not start: running with the bus silently local would surprise.
void* createRelay(void* /*hostArgument*/) {
    RelayConfig config;
    std::string error;
    if (!readRelayConfig(*ConfigurationManager::getDefaultInstance(), config, error)) {
        logLine(kBaseName, SettingsRefused, "VELMORA_RELAY: " + error);
        return nullptr;
    }
    try {
        return static_cast<IComponent*>(new Relay(config));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32_t destroyRelay(void* object) {
    if (object == nullptr) {
        return -1;
    }
    delete static_cast<IComponent*>(object);
    return 0;
}

// No thread of the engine client may outlive the library's unloading.
int32_t exitRelay() {
    NatsLink::shutdownLibrary(kLibraryCloseMs);
    return 0;
}

} // namespace

PluginExitFn PF_initPlugin(HostServices* host) {
    TypeRegistration registration;
    registration.versionMajor = 1;
    registration.versionMinor = 0;
    registration.createComponent = &createRelay;
    registration.destroyComponent = &destroyRelay;
    registration.objectKind = 1;
    if (host->registerType(kTypeName, &registration) < 0) {
        return nullptr;
    }
    return &exitRelay;
}
