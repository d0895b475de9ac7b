/*
 * Turns a text into the content of one XML element and back. registerWith hands readText and
 * writeText to a Serializer, which matches or creates the element before calling them. The
 * process-wide serializer writes this type directly and bypasses writeText, so the output of both
 * must stay the same.
 */
#include "TextPayload.h"

#include "Serializer.h"
#include "XmlText.h"

#include <boost/make_shared.hpp>
#include <pugixml.hpp>
#include <utility>

namespace {

// The text is the element's character data; an element inside it is refused.
boost::shared_ptr<ISerializable> readText(const pugi::xml_node& element) {
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        // Character data can arrive in pieces: "a<![CDATA[b]]>c" gives three nodes, joined here to
        // "abc".
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() == pugi::node_element) {
            return boost::shared_ptr<ISerializable>();
        }
    }
    return boost::make_shared<TextPayload>(std::move(text));
}

bool writeText(const ISerializable& payload, pugi::xml_node& element) {
    // The cast holds because the serializer looks up a writer by the payload's exact dynamic type.
    const std::string& text = static_cast<const TextPayload&>(payload).getText();
    // A NUL would end the text early inside pugixml; XML cannot carry it anyway.
    if (!xmltext::isXmlText(text)) {
        return false;
    }
    if (!text.empty()) {
        element.append_child(pugi::node_pcdata).set_value(text.c_str());
    }
    return true;
}

} // namespace

const char* const TextPayload::kNamespaceUri = "urn:oskavo:velmora:payload:1";
const char* const TextPayload::kElementName = "Text";

TextPayload::TextPayload(const std::string& payloadText) : text(payloadText) {}

TextPayload::TextPayload(std::string&& payloadText) : text(std::move(payloadText)) {}

TextPayload::~TextPayload() {}

bool TextPayload::registerWith(Serializer& serializer) {
    return serializer.registerType(kNamespaceUri, kElementName, typeid(TextPayload), readText, writeText);
}
