// The relay plugin's entry point and the functions it hands to the host. The
// host calls them from its main thread; none keeps state.
#pragma once

#include "HostServices.h"

#include <cstdint>

extern "C" {

/// Registers the type "VelmoraRelay"; returns the exit function, or null when
/// the host refuses the registration.
__attribute__((visibility("default"))) PluginExitFn PF_initPlugin(HostServices* host);

} // extern "C"
