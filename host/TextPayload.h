// The host's general payload type: a text, carried as the element
//   <p:Text xmlns:p="urn:oskavo:velmora:payload:1">the text</p:Text>
// Immutable; safe to share between threads.
#pragma once

#include "HostExport.h"
#include "ISerializable.h"

#include <string>

class Serializer;

class VELMORA_HOST_API TextPayload : public ISerializable {
public:
    static const char* const kNamespaceUri; ///< "urn:oskavo:velmora:payload:1"
    static const char* const kElementName;  ///< "Text"

    explicit TextPayload(const std::string& text);
    explicit TextPayload(std::string&& text);
    ~TextPayload() override;
    const std::string& getText() const { return text; }

    /// Registers the Text element with a serializer; Serializer::getInstance()
    /// has it registered already. False when it was registered before.
    static bool registerWith(Serializer& serializer);

private:
    std::string text;
};
