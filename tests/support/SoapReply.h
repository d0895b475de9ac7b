// Reads SOAP replies with pugixml. Elements are found by local name: the
// prefixes are the server's business. A ReplyXml is a value (copies share the
// parsed document); read it from one thread at a time.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace soapwire {

inline std::string localName(const pugi::xml_node& n) {
    const std::string name = n.name();
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

/// The first element child of `n` named `local`, or an empty node.
inline pugi::xml_node child(const pugi::xml_node& n, const char* local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && localName(c) == local) {
            return c;
        }
    }
    return pugi::xml_node();
}

inline pugi::xml_node firstElement(const pugi::xml_node& n) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            return c;
        }
    }
    return pugi::xml_node();
}

/// The qualified names of the element children of `n`, in order.
inline std::vector<std::string> childNames(const pugi::xml_node& n) {
    std::vector<std::string> names;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            names.push_back(c.name());
        }
    }
    return names;
}

/// The local names of the element children of `n`, in order.
inline std::vector<std::string> localChildNames(const pugi::xml_node& n) {
    std::vector<std::string> names;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            names.push_back(localName(c));
        }
    }
    return names;
}

/// The first element below `n` named `local`, in document order.
inline pugi::xml_node descendant(const pugi::xml_node& n, const char* local) {
    return n.find_node(
        [local](const pugi::xml_node& d) { return d.type() == pugi::node_element && localName(d) == local; });
}

class ReplyXml {
public:
    ReplyXml() = default;
    /// Parses `xml`, the body of an HTTP reply; parsed() says whether it was XML.
    explicit ReplyXml(const std::string& xml) { parsed_ = static_cast<bool>(doc_->load_string(xml.c_str())); }

    bool parsed() const { return parsed_; }
    const pugi::xml_document& document() const { return *doc_; }

    pugi::xml_node envelope() const { return firstElement(*doc_); }
    pugi::xml_node header() const { return child(envelope(), "Header"); }
    pugi::xml_node body() const { return child(envelope(), "Body"); }
    /// The Body's first element: the response element or the Fault.
    pugi::xml_node top() const { return firstElement(body()); }
    /// Its local name, "" for an empty Body.
    std::string topName() const { return localName(top()); }
    /// The response element's ns1:Response child.
    pugi::xml_node response() const { return child(top(), "Response"); }

    bool isFault() const { return topName() == "Fault"; }
    /// faultcode in SOAP 1.1, Code/Value in SOAP 1.2.
    std::string faultCode() const {
        if (pugi::xml_node code = child(top(), "faultcode")) {
            return code.text().get();
        }
        return child(child(top(), "Code"), "Value").text().get();
    }
    /// faultstring in SOAP 1.1, Reason/Text in SOAP 1.2.
    std::string faultText() const {
        if (pugi::xml_node text = child(top(), "faultstring")) {
            return text.text().get();
        }
        return child(child(top(), "Reason"), "Text").text().get();
    }
    bool hasFaultDetail() const { return child(top(), "detail") || child(top(), "Detail"); }

    /// The response's ErrorCode, -1000 when there is none.
    int errorCode() const { return child(response(), "ErrorCode").text().as_int(-1000); }

    /// Whether some element is named `local`.
    bool has(const char* local) const { return static_cast<bool>(descendant(*doc_, local)); }
    /// The text of the first element named `local`, "" when there is none.
    std::string text(const char* local) const { return descendant(*doc_, local).text().get(); }

private:
    std::shared_ptr<pugi::xml_document> doc_ = std::make_shared<pugi::xml_document>();
    bool parsed_ = false;
};

/// The body of a raw HTTP reply, as read up to the connection's close; "" when
/// its head never ended.
inline std::string httpBody(const std::string& raw) {
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

/// The text of the first element named `local` in the reply body `xml`, "" when
/// there is none. Throws when `xml` is not XML, so that garbage never passes for
/// an absent element.
inline std::string elementText(const std::string& xml, const char* local) {
    const ReplyXml reply(xml);
    if (!reply.parsed()) {
        throw std::runtime_error("the reply is not XML: " + xml.substr(0, 200));
    }
    return reply.text(local);
}

} // namespace soapwire
