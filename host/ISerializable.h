// A payload object carried by a LocalMessage. The Serializer turns registered
// payload types into one XML element and back.
#pragma once

#include "HostExport.h"

class VELMORA_HOST_API ISerializable {
public:
    virtual ~ISerializable();
};
