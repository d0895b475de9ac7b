// The host's payload serializer: registered payload types to one XML element and
// back. Thread safe: any thread may serialize, deserialize and register at any
// time.
//
// A payload type is registered by the qualified name of its root element
// (namespace URI and local name) together with its C++ type. The host registers
// TextPayload itself; an embedding program may register more with registerType.
// deserialize refuses (returns null) text that is not UTF-8 of valid XML
// characters, that does not parse, that holds anything but one element (an XML
// declaration, comments and white space around it are allowed), that carries a
// DOCTYPE, or whose root element is not registered or is refused by its reader.
#pragma once

#include "HostExport.h"
#include "ISerializable.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <typeinfo>

namespace pugi {
class xml_node;
}

class VELMORA_HOST_API Serializer {
public:
    /// Builds a payload from its root element, whose qualified name the serializer
    /// has already matched; null refuses the element.
    typedef boost::function<boost::shared_ptr<ISerializable>(const pugi::xml_node& element)> Reader;
    /// Fills the root element that the serializer created (named
    /// kRootPrefix:localName and declaring the namespace, or unprefixed for the
    /// empty namespace) from the payload; false when the payload cannot be written.
    typedef boost::function<bool(const ISerializable& payload, pugi::xml_node& element)> Writer;

    /// The prefix of the root element that serialize writes.
    static const char* const kRootPrefix; ///< "p"

    /// The process-wide serializer, with TextPayload registered; never destroyed.
    static Serializer* getInstance();

    virtual ~Serializer();
    /// The payload as one XML element; empty for a null payload or an
    /// unregistered type.
    virtual std::string serialize(boost::shared_ptr<ISerializable> payload);
    /// A new payload object when the text is one well-formed element of a
    /// registered type; null otherwise.
    virtual boost::shared_ptr<ISerializable> deserialize(const std::string& text);
    /// As deserialize, for the `size` bytes at `text` whose characters and
    /// references the caller has checked already (xmltext::isXmlText and
    /// xmltext::hasOnlyKnownReferences hold): those scans are not made again,
    /// and the text is parsed where it lies, without a copy. Its bytes are
    /// changed in the parsing: the caller has no further use for them.
    virtual boost::shared_ptr<ISerializable> deserializeCheckedText(char* text, std::size_t size);

    /// Registers payloadType (the dynamic type of the payload objects) under the
    /// root element {namespaceUri}localName. False, and nothing changes, when the
    /// name or the type is registered already, the local name is empty or has a
    /// colon, or a function is missing.
    bool registerType(const std::string& namespaceUri, const std::string& localName, const std::type_info& payloadType,
                      Reader reader, Writer writer);

protected:
    Serializer();

private:
    Serializer(const Serializer&) = delete;
    /// Parses `text`, or the same bytes in place at `writable` when given.
    boost::shared_ptr<ISerializable> read(std::string_view text, char* writable);
    Serializer& operator=(const Serializer&) = delete;

    /// The registered payload types, by root element name and by C++ type.
    class TypeTable;
    TypeTable* const types; ///< owned; the process-wide instance is never destroyed
};
