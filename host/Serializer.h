// The host's payload serializer: registered payload types to one XML element and
// back. Thread safe.
#pragma once

#include "HostExport.h"
#include "ISerializable.h"

#include <boost/shared_ptr.hpp>
#include <string>

class VELMORA_HOST_API Serializer {
public:
    /// The process-wide serializer; never destroyed.
    static Serializer* getInstance();

    virtual ~Serializer();
    /// The payload as one XML element; empty for a null payload or an
    /// unregistered type.
    virtual std::string serialize(boost::shared_ptr<ISerializable> payload);
    /// A new payload object when the text is one well-formed element of a
    /// registered type; null otherwise.
    virtual boost::shared_ptr<ISerializable> deserialize(const std::string& text);

protected:
    Serializer();
};
