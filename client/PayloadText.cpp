/*
 * Turns outgoing text or XML into a single element and takes received XML apart again with
 * pugixml. Both outgoing paths decode their input as strict UTF-8 through nextCodePoint and report
 * bad input as a ClientError with the usage exit code, while describe answers XML it cannot parse
 * with the input unchanged and no text. textElement and describe share the namespace constant,
 * which is how a text wrapped here is recognised on arrival.
 */
#include "PayloadText.h"

#include "ClientError.h"

#include <pugixml.hpp>
#include <sstream>

const char* const kTextPayloadNamespace = "urn:oskavo:velmora:payload:1";

namespace {

/// Decodes one UTF-8 sequence at `at`; -1 when it is not one.
long nextCodePoint(const std::string& text, size_t* at) {
    const unsigned char lead = static_cast<unsigned char>(text[*at]);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A
    // continuation byte such as 0x80 matches no case and gives 0, which is refused.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || *at + length > text.size()) {
        return -1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    long point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[*at + i]);
        if ((next >> 6) != 2) {
            return -1;
        }
        point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length, the smallest value that needs that many bytes. It refuses overlong forms:
    // C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach.
    static const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return -1;
    }
    *at += length;
    return point;
}

bool xmlCanCarry(long point) {
    return point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
           (point >= 0xE000 && point <= 0xFFFD) || point >= 0x10000;
}

std::string prefixOf(const std::string& name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

std::string localOf(const std::string& name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string print(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

} // namespace

void PayloadText::checkUtf8(const std::string& text, const std::string& where) {
    for (size_t at = 0; at < text.size();) {
        if (nextCodePoint(text, &at) < 0) {
            throw ClientError(where + " is not UTF-8", kExitUsage);
        }
    }
}

std::string PayloadText::textElement(const std::string& text, const std::string& where) {
    std::string element = std::string("<p:Text xmlns:p=\"") + kTextPayloadNamespace + "\">";
    for (size_t at = 0; at < text.size();) {
        const size_t begin = at;
        const long point = nextCodePoint(text, &at);
        if (point < 0) {
            throw ClientError(where + " is not UTF-8", kExitUsage);
        }
        if (!xmlCanCarry(point)) {
            throw ClientError(
                "the payload text holds characters that XML cannot carry (control characters or NUL); send it with "
                "--xml in a form of your own",
                kExitUsage);
        }
        // Quotes need no escape because the text becomes element content, not an attribute value.
        // Escaping '>' as well keeps "]]>" out of the content, where XML forbids it.
        switch (point) {
        case '&':
            element += "&amp;";
            break;
        case '<':
            element += "&lt;";
            break;
        case '>':
            element += "&gt;";
            break;
        case '\r':
            // A bare carriage return would reach the reader as a line feed.
            element += "&#13;";
            break;
        default:
            element.append(text, begin, at - begin);
        }
    }
    return element + "</p:Text>";
}

std::string PayloadText::xmlElement(const std::string& text, const std::string& where) {
    checkUtf8(text, where);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration,
                             pugi::encoding_utf8);
    int elements = 0;
    pugi::xml_node root;
    bool strayText = false;
    // A document node may also hold a declaration or comments; these are passed over here and left
    // out of the result, since the root alone is printed.
    for (pugi::xml_node child : document.children()) {
        if (child.type() == pugi::node_element) {
            ++elements;
            root = child;
        } else if (child.type() == pugi::node_pcdata) {
            strayText = true;
        }
    }
    if (!parsed || elements != 1 || strayText) {
        // The parse error comes first, because the element count of a half-read document says
        // nothing useful.
        const std::string why = !parsed         ? parsed.description()
                                : elements == 0 ? "no element"
                                : strayText     ? "text outside the element"
                                                : "more than one element";
        throw ClientError("the --xml payload is not one well-formed element: " + why, kExitUsage);
    }
    return print(root);
}

ReceivedPayload PayloadText::describe(const std::string& xml) {
    ReceivedPayload payload{xml, std::nullopt};
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
        return payload;
    }
    const pugi::xml_node root = document.document_element();
    if (!root) {
        return payload;
    }
    payload.xml = print(root);
    const std::string name = root.name();
    const std::string prefix = prefixOf(name);
    // For a root named "p:Text" this is "xmlns:p", for a plain "Text" it is "xmlns". The prefix
    // itself is free; the namespace it is bound to on the element decides.
    const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    if (localOf(name) == "Text" && std::string(root.attribute(declaration.c_str()).value()) == kTextPayloadNamespace) {
        std::string text;
        // Text can arrive as several character and CDATA nodes, so the pieces are joined in order;
        // text inside nested elements is not collected.
        for (pugi::xml_node child : root.children()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                text += child.value();
            }
        }
        payload.text = text;
    }
    return payload;
}
