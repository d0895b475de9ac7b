#include "PluginCounters.h"

PluginCounters& pluginCounters() {
    // Never destroyed: connection threads may still count while the library
    // unloads its statics.
    static PluginCounters* counters = new PluginCounters;
    return *counters;
}
