// A component created by a plugin and driven by the service host.
// The host calls a component's operations from its own threads, one at a time.
#pragma once

#include "HostExport.h"

class VELMORA_HOST_API IComponent {
public:
    virtual ~IComponent() {}
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void extension1() = 0;
    virtual void extension2() = 0;
};
