/*
 * Registers the Talvane type with the host, handing over createComponent and destroyComponent as
 * the pair that makes and deletes instances, and returns exitPlugin once the registration is
 * accepted.
 */
#include "PluginEntry.h"

#include "Talvane.h"

#include <new>

namespace {

const char* const kTypeName = "Talvane";

} // namespace

PluginExitFn PF_initPlugin(HostServices* host) {
    TypeRegistration registration;
    registration.versionMajor = 1;
    registration.versionMinor = 0;
    registration.createComponent = &createComponent;
    registration.destroyComponent = &destroyComponent;
    registration.objectKind = 1;
    if (host->registerType(kTypeName, &registration) < 0) {
        return nullptr;
    }
    return &exitPlugin;
}

void* createComponent(void* /*hostArgument*/) {
    try {
        // Converted to IComponent before it becomes a void pointer, because destroyComponent casts
        // back to exactly that type.
        return static_cast<IComponent*>(new Talvane);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32_t destroyComponent(void* object) {
    if (object == nullptr) {
        return -1;
    }
    delete static_cast<IComponent*>(object);
    return 0;
}

int32_t exitPlugin() {
    return 0;
}
