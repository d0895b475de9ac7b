#include "Serializer.h"

#include "TextPayload.h"
#include "XmlText.h"

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <typeindex>
#include <utility>

namespace {

struct PayloadType {
    std::string namespaceUri;
    std::string localName;
    Serializer::Reader reader;
    Serializer::Writer writer;
};

typedef boost::shared_ptr<const PayloadType> PayloadTypePtr;
typedef std::pair<std::string, std::string> QualifiedName; // namespace URI, local name
typedef std::pair<std::string_view, std::string_view> QualifiedNameView;

/// Orders qualified names as std::pair does, and lets a table of them be
/// searched with views into a document: no copy of the name per lookup.
struct QualifiedNameOrder {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        const int byUri = std::string_view(a.first).compare(std::string_view(b.first));
        return byUri != 0 ? byUri < 0 : std::string_view(a.second) < std::string_view(b.second);
    }
};

// Writes the element tree that pugixml holds. Our own writer, because pugixml
// leaves carriage returns unescaped, and XML's end-of-line handling would turn
// them into line feeds on the way back.
void writeNode(std::string& out, const pugi::xml_node& node) {
    switch (node.type()) {
    case pugi::node_element: {
        out += '<';
        out += node.name();
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            out += ' ';
            out += attribute.name();
            out += "=\"";
            xmltext::appendEscapedAttribute(out, attribute.value());
            out += '"';
        }
        if (!node.first_child()) {
            out += "/>";
            return;
        }
        out += '>';
        for (const pugi::xml_node& child : node.children()) {
            writeNode(out, child);
        }
        out += "</";
        out += node.name();
        out += '>';
        return;
    }
    case pugi::node_pcdata:
    case pugi::node_cdata:
        xmltext::appendEscapedText(out, node.value());
        return;
    default:
        return; // comments and processing instructions carry no payload
    }
}

// Whether an attribute name occurs twice on the element. Most elements carry a
// few attributes, which are compared pairwise; a set takes over past that.
bool repeatsAnAttribute(const pugi::xml_node& element) {
    constexpr size_t kCompared = 8;
    size_t count = 0;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (++count > kCompared) {
            std::set<std::string_view> seen;
            for (const pugi::xml_attribute& each : element.attributes()) {
                if (!seen.insert(each.name()).second) {
                    return true;
                }
            }
            return false;
        }
        for (pugi::xml_attribute later = attribute.next_attribute(); later; later = later.next_attribute()) {
            if (std::strcmp(attribute.name(), later.name()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// pugixml accepts an element with the same attribute twice; XML does not. The
// walk is iterative: the depth of the tree is the sender's choice.
bool hasDuplicateAttributes(const pugi::xml_node& root) {
    pugi::xml_node node = root;
    while (node) {
        if (node.type() == pugi::node_element && repeatsAnAttribute(node)) {
            return true;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) {
            node = node.parent();
        }
        if (!node || node == root) {
            break;
        }
        node = node.next_sibling();
    }
    return false;
}

// The one element of the document, or an empty node when the document holds
// anything else than white space, comments and a leading XML declaration
// around exactly one element.
pugi::xml_node onlyElement(const pugi::xml_document& document) {
    pugi::xml_node element;
    bool first = true;
    for (const pugi::xml_node& node : document.children()) {
        switch (node.type()) {
        case pugi::node_declaration:
            if (!first) {
                return pugi::xml_node();
            }
            break;
        case pugi::node_element:
            if (element) {
                return pugi::xml_node();
            }
            element = node;
            break;
        case pugi::node_pcdata:
            if (std::strspn(node.value(), " \t\r\n") != std::strlen(node.value())) {
                return pugi::xml_node();
            }
            break;
        default: // a DOCTYPE, CDATA outside the element
            return pugi::xml_node();
        }
        first = false;
    }
    return element;
}

// The qualified name of the root element, as views into the document; false
// when its prefix is undeclared.
bool rootName(const pugi::xml_node& element, QualifiedNameView& name) {
    const std::string_view tag = element.name();
    const size_t colon = tag.find(':');
    if (colon == std::string_view::npos) {
        name.first = element.attribute("xmlns").value();
        name.second = tag;
        return true;
    }
    const std::string_view prefix = tag.substr(0, colon);
    name.second = tag.substr(colon + 1);
    if (prefix.empty() || name.second.empty() || name.second.find(':') != std::string_view::npos) {
        return false;
    }
    std::string declaration = "xmlns:";
    declaration += prefix;
    const pugi::xml_attribute uri = element.attribute(declaration.c_str());
    if (!uri || *uri.value() == '\0') {
        return false;
    }
    name.first = uri.value();
    return true;
}

// The process-wide serializer registers TextPayload first, so nothing can
// replace its writer there: its text is written straight, without a tree, a
// copy of the text, or the type table's lock (every GetMessage reply and every
// relayed message takes this path). Byte for byte what the tree would give.
std::atomic<const Serializer*> hostSerializer{nullptr};

std::string writeTextPayload(const TextPayload& payload) {
    static const std::string open = [] {
        std::string tag = std::string("<") + Serializer::kRootPrefix + ':' + TextPayload::kElementName +
                          " xmlns:" + Serializer::kRootPrefix + "=\"";
        xmltext::appendEscapedAttribute(tag, TextPayload::kNamespaceUri);
        return tag + '"';
    }();
    static const std::string close =
        std::string("</") + Serializer::kRootPrefix + ':' + TextPayload::kElementName + '>';
    const std::string& text = payload.getText();
    if (!xmltext::isXmlText(text)) {
        return std::string();
    }
    std::string out;
    if (text.empty()) {
        out.reserve(open.size() + 2);
        return out.append(open).append("/>");
    }
    out.reserve(open.size() + 1 + text.size() + text.size() / 8 + close.size());
    out.append(open).append(1, '>');
    xmltext::appendEscapedText(out, text.c_str());
    return out.append(close);
}

} // namespace

class Serializer::TypeTable {
public:
    bool add(PayloadTypePtr type, const std::type_info& payloadType) BOOST_THREAD_EXCLUDES(lock) {
        boost::lock_guard<boost::mutex> guard(lock);
        QualifiedName name(type->namespaceUri, type->localName);
        std::type_index index(payloadType);
        if (byName.count(name) != 0 || byType.count(index) != 0) {
            return false;
        }
        byName[name] = type;
        byType[index] = type;
        return true;
    }

    PayloadTypePtr find(const QualifiedNameView& name) BOOST_THREAD_EXCLUDES(lock) {
        boost::lock_guard<boost::mutex> guard(lock);
        auto found = byName.find(name);
        return found == byName.end() ? PayloadTypePtr() : found->second;
    }

    PayloadTypePtr find(const std::type_info& payloadType) BOOST_THREAD_EXCLUDES(lock) {
        boost::lock_guard<boost::mutex> guard(lock);
        auto found = byType.find(std::type_index(payloadType));
        return found == byType.end() ? PayloadTypePtr() : found->second;
    }

private:
    boost::mutex lock;
    // Entries are never changed once added, so a caller may use one after the
    // lock is released.
    std::map<QualifiedName, PayloadTypePtr, QualifiedNameOrder> byName BOOST_THREAD_GUARDED_BY(lock);
    std::map<std::type_index, PayloadTypePtr> byType BOOST_THREAD_GUARDED_BY(lock);
};

const char* const Serializer::kRootPrefix = "p";

Serializer::Serializer() : types(new TypeTable) {}

Serializer::~Serializer() {
    delete types;
}

Serializer* Serializer::getInstance() {
    static Serializer* instance = [] {
        Serializer* serializer = new Serializer; // never destroyed on purpose
        TextPayload::registerWith(*serializer);
        hostSerializer.store(serializer, std::memory_order_release);
        return serializer;
    }();
    return instance;
}

bool Serializer::registerType(const std::string& namespaceUri, const std::string& localName,
                              const std::type_info& payloadType, Reader reader, Writer writer) {
    if (localName.empty() || localName.find(':') != std::string::npos || !reader || !writer) {
        return false;
    }
    boost::shared_ptr<PayloadType> type(new PayloadType);
    type->namespaceUri = namespaceUri;
    type->localName = localName;
    type->reader = std::move(reader);
    type->writer = std::move(writer);
    return types->add(type, payloadType);
}

std::string Serializer::serialize(boost::shared_ptr<ISerializable> payload) {
    if (!payload) {
        return std::string();
    }
    const ISerializable& object = *payload;
    if (typeid(object) == typeid(TextPayload) && this == hostSerializer.load(std::memory_order_acquire)) {
        return writeTextPayload(static_cast<const TextPayload&>(object));
    }
    PayloadTypePtr type = types->find(typeid(object));
    if (!type) {
        return std::string();
    }
    pugi::xml_document document;
    pugi::xml_node element;
    if (type->namespaceUri.empty()) {
        element = document.append_child(type->localName.c_str());
    } else {
        element = document.append_child((std::string(kRootPrefix) + ':' + type->localName).c_str());
        element.append_attribute((std::string("xmlns:") + kRootPrefix).c_str()) = type->namespaceUri.c_str();
    }
    if (!type->writer(object, element)) {
        return std::string();
    }
    std::string text;
    writeNode(text, document.document_element());
    // A writer that put characters into the tree that XML cannot carry gets
    // nothing, rather than an element that no reader would take back.
    if (!xmltext::isXmlText(text)) {
        return std::string();
    }
    return text;
}

boost::shared_ptr<ISerializable> Serializer::deserialize(const std::string& text) {
    // pugixml is lenient where XML is not: it passes bytes that are no UTF-8,
    // control characters and unknown entities, so these are checked first.
    if (!xmltext::isXmlText(text) || !xmltext::hasOnlyKnownReferences(text)) {
        return boost::shared_ptr<ISerializable>();
    }
    return read(text, nullptr);
}

boost::shared_ptr<ISerializable> Serializer::deserializeCheckedText(char* text, std::size_t size) {
    return read(std::string_view(text, size), text);
}

boost::shared_ptr<ISerializable> Serializer::read(std::string_view text, char* writable) {
    pugi::xml_document document;
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                             pugi::parse_ws_pcdata | pugi::parse_fragment;
    const pugi::xml_parse_result parsed =
        writable != nullptr ? document.load_buffer_inplace(writable, text.size(), options, pugi::encoding_utf8)
                            : document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) {
        return boost::shared_ptr<ISerializable>();
    }
    pugi::xml_node element = onlyElement(document);
    QualifiedNameView name;
    if (!element || hasDuplicateAttributes(element) || !rootName(element, name)) {
        return boost::shared_ptr<ISerializable>();
    }
    PayloadTypePtr type = types->find(name);
    if (!type) {
        return boost::shared_ptr<ISerializable>();
    }
    return type->reader(element);
}
