// The plugin's entry point and the functions it hands to the host. The host
// calls them from its own threads; none keeps state.
#pragma once

#include "Export.h"
#include "HostServices.h"

#include <cstdint>

extern "C" {

/// Registers the type "Talvane"; returns exitPlugin, or null when the host
/// refuses the registration (a negative status).
TALVANE_EXPORT PluginExitFn PF_initPlugin(HostServices* host);

} // extern "C"

/// A new Talvane as an IComponent pointer; null when it cannot be allocated.
void* createComponent(void* hostArgument);
/// Deletes a component made by createComponent: 0, or -1 for null.
int32_t destroyComponent(void* object);
/// Does nothing; 0.
int32_t exitPlugin();
