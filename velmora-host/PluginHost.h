// The service host's plugin life cycle: loads plugin libraries, takes their type
// registrations, creates and starts one component of each registered type, and
// later stops, destroys, exits and unloads them in reverse order.
// Not thread safe: one thread drives it (the host's main thread). A plugin's
// PF_initPlugin runs on that thread; registerType is only valid during that call.
#pragma once

#include "HostServices.h"

#include <string>
#include <vector>

class IComponent;
class Logger;

class PluginHost {
public:
    PluginHost();
    /// Runs shutdown() if it has not run.
    ~PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    /// Opens the library, calls its PF_initPlugin and keeps what it registered.
    /// False, logged, when the library cannot be opened, has no PF_initPlugin, or
    /// its PF_initPlugin returns null (the plugin gave up, usually because a
    /// registration was refused); the library is unloaded again then.
    bool load(const std::string& path);

    /// Creates one component of each registered type, in registration order, and
    /// starts it. False, logged, when a component cannot be created or its start
    /// throws; what was started stays for shutdown().
    bool startComponents();

    /// Stops all components, then destroys them (newest first), then calls each
    /// plugin's exit function and unloads it (last loaded first).
    void shutdown();

private:
    struct Registration {
        std::string typeName;
        TypeRegistration record; ///< a copy: the plugin's own lives on its stack
        size_t library;          ///< index into libraries
    };
    struct Library {
        std::string path;
        void* handle;
        PluginExitFn exit;
    };
    struct Component {
        std::string typeName;
        IComponent* object;
        DestroyComponentFn destroy;
    };

    static int32_t registerType(const char* typeName, const TypeRegistration* registration);
    int32_t takeRegistration(const char* typeName, const TypeRegistration* registration);
    void unload(Library& library);

    Logger* const logger;
    /// Handed to every PF_initPlugin; filled in by the constructor, read only after.
    HostServices services;

    // Changed only by the driving thread.
    std::vector<Library> libraries;
    std::vector<Registration> registrations;
    std::vector<Component> components;
    bool shutDown = false;
};
