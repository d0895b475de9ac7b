// The plugin interface of the service host: the structure passed to a plugin's
// PF_initPlugin and the record through which it registers an object type.
// Both are plain C layouts shared with binaries built elsewhere; do not reorder.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// Creates an object of a registered type; the argument is the host's own.
typedef void* (*CreateComponentFn)(void* hostArgument);
/// Destroys an object made by the matching CreateComponentFn; -1 for null.
typedef int32_t (*DestroyComponentFn)(void* object);

/// Built by the plugin on its stack; valid only during registerType.
struct TypeRegistration {
    int32_t versionMajor;
    int32_t versionMinor;
    CreateComponentFn createComponent;
    DestroyComponentFn destroyComponent;
    int32_t objectKind;
};

/// Negative result: the host refused the registration.
typedef int32_t (*RegisterTypeFn)(const char* typeName, const TypeRegistration* registration);

/// Owned by the host; a plugin reads it only during PF_initPlugin.
struct HostServices {
    void* hostContext; ///< the host's own; plugins do not use it
    RegisterTypeFn registerType;
};

typedef int32_t (*PluginExitFn)();
typedef PluginExitFn (*PluginInitFn)(HostServices* host);

} // extern "C"

static_assert(offsetof(HostServices, registerType) == 8, "HostServices layout");
static_assert(sizeof(HostServices) == 16, "HostServices layout");
static_assert(offsetof(TypeRegistration, versionMajor) == 0, "TypeRegistration layout");
static_assert(offsetof(TypeRegistration, versionMinor) == 4, "TypeRegistration layout");
static_assert(offsetof(TypeRegistration, createComponent) == 8, "TypeRegistration layout");
static_assert(offsetof(TypeRegistration, destroyComponent) == 16, "TypeRegistration layout");
static_assert(offsetof(TypeRegistration, objectKind) == 24, "TypeRegistration layout");
static_assert(sizeof(TypeRegistration) == 32, "TypeRegistration layout");
