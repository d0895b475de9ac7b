// A payload object carried by a LocalMessage. The Serializer turns registered
// payload types into one XML element and back. A payload on the bus is shared by
// every recipient's thread, so implementations must be safe to read from several
// threads at once (an immutable object is).
#pragma once

#include "HostExport.h"

class VELMORA_HOST_API ISerializable {
public:
    virtual ~ISerializable();
};
