/*
 * Loads plugin libraries, creates and starts the components they register, and takes everything
 * down in reverse. Calls are expected in the order load for each library, startComponents once,
 * then shutdown, which the destructor also calls. During load the plugin calls back through the
 * services table, and the accepted records gather in registrations, each with the index of its
 * library. startComponents turns these records into components. Function pointers in both lists
 * lead into the loaded libraries, so a library may be unloaded only after what came from it is
 * gone.
 */
#include "PluginHost.h"

#include "IComponent.h"
#include "LogLine.h"
#include "Logger.h"

#include <dlfcn.h>
#include <exception>

namespace {

// registerType is a plain function without a context argument: the host that is
// inside a PF_initPlugin call is found here. Only the main thread loads plugins.
PluginHost* currentlyLoading = nullptr;

const char* const kBaseName = "PluginHost";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    RefusedUnnamed = 46,
    RefusedVersion = 51,
    RefusedKind = 57,
    RefusedFunctions = 62,
    RefusedDuplicate = 67,
    Registered = 72,
    Loading = 77,
    CannotOpen = 82,
    NoEntryPoint = 87,
    InitThrew = 99,
    InitThrewUnknown = 101,
    InitRefused = 106,
    RegisteredNothing = 114,
    CannotCreate = 124,
    Created = 129,
    StartThrew = 133,
    StartThrewUnknown = 136,
    Started = 139,
    Stopped = 152,
    StopThrew = 154,
    StopThrewUnknown = 156,
    Destroyed = 161,
    Exited = 166,
    CannotUnload = 177,
    Unloaded = 180,
};

// The registration record versions and object kinds that this host understands.
const int32_t kKnownVersionMajor = 1;
const int32_t kComponentKind = 1;

// Starts with the colon so that callers can append it directly to "threw", giving for example
// "threw: out of range".
std::string describe(const std::exception& e) {
    return std::string(": ") + e.what();
}

} // namespace

PluginHost::PluginHost() : logger(Logger::getDefaultInstance()) {
    services.hostContext = this;
    services.registerType = &PluginHost::registerType;
}

PluginHost::~PluginHost() {
    shutdown();
}

// Has the plain function type the services table needs and passes the call to the host that is
// loading. The plugin gets the result back as its status: 0 for accepted, -1 for refused.
int32_t PluginHost::registerType(const char* typeName, const TypeRegistration* registration) {
    if (!currentlyLoading) {
        return -1; // a plugin that kept the pointer past its PF_initPlugin
    }
    return currentlyLoading->takeRegistration(typeName, registration);
}

// Nothing is stored until all checks have passed, so a refusal leaves the host unchanged. The
// version is checked before the other fields because their meaning depends on it.
int32_t PluginHost::takeRegistration(const char* typeName, const TypeRegistration* registration) {
    if (!typeName || *typeName == '\0' || !registration) {
        logLine(logger, kBaseName, RefusedUnnamed,
                "velmora-host: refused a registration without a type name or record");
        return -1;
    }
    const std::string name(typeName);
    if (registration->versionMajor != kKnownVersionMajor) {
        logLine(logger, kBaseName, RefusedVersion,
                "velmora-host: refused type " + name + ": unknown interface version " +
                    std::to_string(registration->versionMajor) + "." + std::to_string(registration->versionMinor));
        return -1;
    }
    if (registration->objectKind != kComponentKind) {
        logLine(logger, kBaseName, RefusedKind,
                "velmora-host: refused type " + name + ": unknown object kind " +
                    std::to_string(registration->objectKind));
        return -1;
    }
    if (!registration->createComponent || !registration->destroyComponent) {
        logLine(logger, kBaseName, RefusedFunctions,
                "velmora-host: refused type " + name + ": create or destroy function missing");
        return -1;
    }
    // Type names are unique across all loaded libraries, and a second registration by the same
    // library is refused too.
    for (const Registration& known : registrations) {
        if (known.typeName == name) {
            logLine(logger, kBaseName, RefusedDuplicate,
                    "velmora-host: refused type " + name + ": registered already by " + libraries[known.library].path);
            return -1;
        }
    }
    // The record is copied, so the plugin may build it on its stack. The index is that of the
    // library being loaded, which load appended just before calling PF_initPlugin.
    registrations.push_back(Registration{name, *registration, libraries.size() - 1});
    logLine(logger, kBaseName, Registered, "velmora-host: registered type " + name + " from " + libraries.back().path);
    return 0;
}

bool PluginHost::load(const std::string& path) {
    logLine(logger, kBaseName, Loading, "velmora-host: loading " + path);
    // Clears any older error, so that the text fetched after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the plugin's symbols from resolving references in libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        logLine(logger, kBaseName, CannotOpen,
                "velmora-host: cannot load " + path + ": " + (error ? error : "unknown error"));
        return false;
    }
    PluginInitFn init = reinterpret_cast<PluginInitFn>(dlsym(handle, "PF_initPlugin"));
    if (!init) {
        logLine(logger, kBaseName, NoEntryPoint, "velmora-host: cannot load " + path + ": it has no PF_initPlugin");
        dlclose(handle);
        return false;
    }

    // Appended before PF_initPlugin runs because takeRegistration takes the last library as the
    // owner. The exit function stays null until the call has returned one.
    libraries.push_back(Library{path, handle, nullptr});
    const size_t before = registrations.size();
    PluginExitFn exitFunction = nullptr;
    currentlyLoading = this;
    try {
        exitFunction = init(&services);
    } catch (const std::exception& e) {
        logLine(logger, kBaseName, InitThrew, "velmora-host: PF_initPlugin of " + path + " threw" + describe(e));
    } catch (...) {
        logLine(logger, kBaseName, InitThrewUnknown,
                "velmora-host: PF_initPlugin of " + path + " threw an unknown exception");
    }
    currentlyLoading = nullptr;

    // Both catch blocks leave exitFunction null, so a plugin that threw is treated like one that
    // returned null.
    if (!exitFunction) {
        logLine(logger, kBaseName, InitRefused,
                "velmora-host: registration refused: PF_initPlugin of " + path + " returned no exit function");
        // Drops what this plugin registered before it gave up, since those function pointers die
        // with the library. With 1 earlier record and 2 new ones, the size goes from 3 back to 1.
        registrations.resize(before);
        unload(libraries.back());
        libraries.pop_back();
        return false;
    }
    libraries.back().exit = exitFunction;
    if (registrations.size() == before) {
        logLine(logger, kBaseName, RegisteredNothing, "velmora-host: " + path + " registered no type");
    }
    return true;
}

// Stops at the first failure and returns false without undoing anything; the components made so
// far remain listed for shutdown to stop and destroy.
bool PluginHost::startComponents() {
    for (const Registration& registration : registrations) {
        // The creation argument is the host's own; this host has nothing to pass.
        void* object = registration.record.createComponent(nullptr);
        if (!object) {
            logLine(logger, kBaseName, CannotCreate,
                    "velmora-host: cannot create a component of type " + registration.typeName);
            return false;
        }
        IComponent* component = static_cast<IComponent*>(object);
        // Listed before start is called, so a component whose start throws is still stopped and
        // destroyed by shutdown.
        components.push_back(Component{registration.typeName, component, registration.record.destroyComponent});
        logLine(logger, kBaseName, Created, "velmora-host: created component " + registration.typeName);
        try {
            component->start();
        } catch (const std::exception& e) {
            logLine(logger, kBaseName, StartThrew,
                    "velmora-host: start of component " + registration.typeName + " threw" + describe(e));
            return false;
        } catch (...) {
            logLine(logger, kBaseName, StartThrewUnknown,
                    "velmora-host: start of component " + registration.typeName + " threw an unknown exception");
            return false;
        }
        logLine(logger, kBaseName, Started, "velmora-host: started component " + registration.typeName);
    }
    return true;
}

void PluginHost::shutdown() {
    if (shutDown) {
        return;
    }
    // Set before the work begins, so the destructor's call after an explicit shutdown returns at
    // once and nothing is stopped or unloaded twice.
    shutDown = true;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        try {
            it->object->stop();
            logLine(logger, kBaseName, Stopped, "velmora-host: stopped component " + it->typeName);
        } catch (const std::exception& e) {
            logLine(logger, kBaseName, StopThrew,
                    "velmora-host: stop of component " + it->typeName + " threw" + describe(e));
        } catch (...) {
            logLine(logger, kBaseName, StopThrewUnknown,
                    "velmora-host: stop of component " + it->typeName + " threw an unknown exception");
        }
    }
    // A separate pass, so that no component is destroyed while another is still running. For A and
    // B the order is stop B, stop A, destroy B, destroy A.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        int32_t status = it->destroy(it->object);
        logLine(logger, kBaseName, Destroyed,
                "velmora-host: destroyed component " + it->typeName + " (status " + std::to_string(status) + ")");
    }
    components.clear();
    // Comes last because the destroy functions called above are code inside these libraries. The
    // exit pointer is not null here: load removes a library that returned none.
    for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) {
        int32_t status = it->exit();
        logLine(logger, kBaseName, Exited,
                "velmora-host: exit function of " + it->path + " returned " + std::to_string(status));
        unload(*it);
    }
    libraries.clear();
    registrations.clear();
}

// A failure is logged and not reported to the caller; load and shutdown drop the library's entry
// either way.
void PluginHost::unload(Library& library) {
    // Unloading runs the library's process-lifetime clean-up (its static destructors).
    if (dlclose(library.handle) != 0) {
        const char* error = dlerror();
        logLine(logger, kBaseName, CannotUnload,
                "velmora-host: cannot unload " + library.path + ": " + (error ? error : "unknown error"));
        return;
    }
    logLine(logger, kBaseName, Unloaded, "velmora-host: unloaded " + library.path);
}
