#include "Serializer.h"
#include "TextPayload.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <string>

namespace {

// Accepts a null pointer: dynamic_cast of null gives null, so a refused document yields the marker
// text and a failed comparison, not a crash.
std::string textOf(const boost::shared_ptr<ISerializable>& payload) {
    const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get());
    return text ? text->getText() : std::string("<not a TextPayload>");
}

// The expected XML is built from this constant, so a changed namespace has to be changed here as
// well.
const std::string kPayloadNs = "urn:oskavo:velmora:payload:1";

} // namespace

// Compares exact bytes, because the written form is a contract: double quotes stay bare in element
// content, and an empty text becomes a self-closing element with no separate end tag.
TEST(SerializerTest, TextPayloadHasItsDocumentedForm) {
    Serializer* serializer = Serializer::getInstance();
    ASSERT_EQ(serializer, Serializer::getInstance());
    boost::shared_ptr<ISerializable> payload(new TextPayload("a < b & \"c\""));
    EXPECT_EQ(serializer->serialize(payload), "<p:Text xmlns:p=\"" + kPayloadNs + "\">a &lt; b &amp; \"c\"</p:Text>");
    EXPECT_EQ(serializer->serialize(boost::shared_ptr<ISerializable>(new TextPayload(""))),
              "<p:Text xmlns:p=\"" + kPayloadNs + "\"/>");
}

TEST(SerializerTest, TextRoundTrips) {
    Serializer* serializer = Serializer::getInstance();
    // Each entry is something a parser or writer could easily alter. Whitespace-only text may be
    // dropped as insignificant. XML parsers turn a raw \r\n or \r into \n, so carriage returns
    // survive only if written as references. "]]>" may not stand literally in content. The e in
    // the UTF-8 entry is spelled \x65 because a plain e after \x9f would be read as another hex
    // digit of that escape.
    const char* const texts[] = {
        "",
        "plain",
        "   ",
        " lead and trail ",
        "a\r\nb\rc\nd\te",
        "<&>\"']]>",
        "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80",
        "&amp; already escaped",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string xml = serializer->serialize(boost::shared_ptr<ISerializable>(new TextPayload(text)));
        ASSERT_FALSE(xml.empty());
        boost::shared_ptr<ISerializable> back = serializer->deserialize(xml);
        ASSERT_TRUE(back);
        EXPECT_EQ(textOf(back), text);
        // Writing the parsed payload again must give identical bytes, which shows that the written
        // form is stable as well as readable.
        EXPECT_EQ(serializer->serialize(back), xml);
    }
}

// The process-wide serializer writes a text straight; a serializer of one's
// own builds the tree. Both give the same bytes, and refuse the same texts.
TEST(SerializerTest, TextIsWrittenAlikeWithAndWithoutTheTree) {
    // Deriving gives an instance distinct from the one getInstance returns. It starts without any
    // types, hence the registration below.
    struct TreeSerializer : Serializer {};
    TreeSerializer tree;
    ASSERT_TRUE(TextPayload::registerWith(tree));
    // The last three texts cannot be written as XML: a control character, a nul, and a lead byte
    // \xc3 followed by "(", which is no continuation byte. For these, agreement means that both
    // sides return an empty string. The nul entry passes its length, since construction from a
    // plain literal would stop after the a.
    const std::string texts[] = {
        "",
        "plain",
        "a\r\nb\rc\nd\te",
        "<&>\"']]>",
        "Gr\xc3\xbc\xc3\x9f\x65 \xf0\x9f\x98\x80",
        std::string(40000, 'x') + "&",
        "bell \x07",
        std::string("a\0b", 3),
        "\xc3(",
    };
    for (const std::string& text : texts) {
        // Cuts the label to 40 characters, or the 40,001-character text would flood a failure
        // report.
        SCOPED_TRACE(text.substr(0, 40));
        const boost::shared_ptr<ISerializable> payload(new TextPayload(text));
        EXPECT_EQ(Serializer::getInstance()->serialize(payload), tree.serialize(payload));
    }
}

// Other spellings of the same element: each is read, and written back in the
// canonical form.
TEST(SerializerTest, EquivalentFormsAreRead) {
    struct Case {
        std::string xml;
        std::string text;
    };
    const Case cases[] = {
        {"<p:Text xmlns:p=\"" + kPayloadNs + "\">hi</p:Text>", "hi"},
        {"<q:Text xmlns:q='" + kPayloadNs + "'>hi</q:Text>", "hi"},
        {"<Text xmlns=\"" + kPayloadNs + "\">hi</Text>", "hi"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p:Text xmlns:p=\"" + kPayloadNs + "\">hi</p:Text>\n", "hi"},
        {"  <!-- c --> <p:Text xmlns:p=\"" + kPayloadNs + "\">h<![CDATA[<i>]]>&#33;&#x21;</p:Text> <!-- d -->",
         "h<i>!!"},
        {"<p:Text xmlns:p=\"" + kPayloadNs + "\" other=\"ignored\">a<!-- gone -->b</p:Text>", "ab"},
        {"<p:Text xmlns:p=\"" + kPayloadNs + "\">a&#13;b</p:Text>", "a\rb"},
        {"<p:Text xmlns:p=\"" + kPayloadNs +
             "\" a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\" g=\"\" h=\"\" i=\"\">hi</p:Text>",
         "hi"},
    };
    Serializer* serializer = Serializer::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        boost::shared_ptr<ISerializable> payload = serializer->deserialize(c.xml);
        ASSERT_TRUE(payload);
        EXPECT_EQ(textOf(payload), c.text);
        boost::shared_ptr<ISerializable> again = serializer->deserialize(serializer->serialize(payload));
        EXPECT_EQ(textOf(again), c.text);
        // Text checked already is read in place, to the same payload.
        std::string writable = c.xml;
        boost::shared_ptr<ISerializable> inPlace = serializer->deserializeCheckedText(&writable[0], writable.size());
        ASSERT_TRUE(inPlace);
        EXPECT_EQ(textOf(inPlace), c.text);
    }
}

TEST(SerializerTest, RefusesWhatIsNotExactlyOneRegisteredElement) {
    // Left unclosed on purpose, so that each case supplies its own content and end tag.
    const std::string open = "<p:Text xmlns:p=\"" + kPayloadNs + "\">";
    const std::string good = open + "x</p:Text>";
    // Most cases differ from a readable document in a single respect, so a failure points to one
    // rule. The nul case gives its length as 12: three characters for a, nul and b, plus nine for
    // the end tag. The long attribute list repeats i after eight other names, so the duplicate
    // must be noticed beyond the first few attributes too.
    const std::string cases[] = {
        "",
        "   ",
        "not xml at all",
        "<p:Text xmlns:p=\"" + kPayloadNs + "\">unclosed",
        open + "x</p:Txt>",
        good + good,                // two elements
        good + "<other/>",          // trailing element
        good + "trailing text",     // trailing text
        "leading text" + good,      // leading text
        "<!DOCTYPE p:Text>" + good, // DOCTYPE
        "<!DOCTYPE p:Text [<!ENTITY e \"boom\">]>" + open + "&e;</p:Text>",
        good + "<?xml version=\"1.0\"?>", // declaration not first
        open + "&unknown;</p:Text>",      // undefined entity
        open + "&#0;</p:Text>",           // reference to no character
        open + "&#1;</p:Text>",           // control character
        open + "&#xD800;</p:Text>",       // surrogate
        open + "&#;</p:Text>",
        open + "&amp</p:Text>",
        open + "\x01</p:Text>",                                              // raw control character
        open + "\xc3</p:Text>",                                              // cut UTF-8 sequence
        open + "\xc0\xaf</p:Text>",                                          // overlong UTF-8
        open + "\xed\xa0\x80</p:Text>",                                      // UTF-8 surrogate
        open + std::string("a\0b</p:Text>", 12),                             // nul
        open + "<child/></p:Text>",                                          // Text holds no element
        "<p:Text xmlns:p=\"" + kPayloadNs + "\" a=\"1\" a=\"2\">x</p:Text>", // duplicate attribute
        "<p:Text xmlns:p=\"" + kPayloadNs +
            "\" a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\" g=\"\" h=\"\" i=\"\" i=\"\">x</p:Text>",
        "<p:Text>x</p:Text>",                                  // undeclared prefix
        "<Text>x</Text>",                                      // no namespace
        "<p:Text xmlns:p=\"urn:other\">x</p:Text>",            // other namespace
        "<p:Texts xmlns:p=\"" + kPayloadNs + "\">x</p:Texts>", // other local name
        "<p:text xmlns:p=\"" + kPayloadNs + "\">x</p:text>",   // names are case sensitive
        "<p:a:Text xmlns:p=\"" + kPayloadNs + "\">x</p:a:Text>",
    };
    Serializer* serializer = Serializer::getInstance();
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(serializer->deserialize(text));
    }
}

TEST(SerializerTest, DeeplyNestedInputIsRefusedWithoutCrashing) {
    // The document is well formed, with 200,000 matching start and end tags, so a tag mismatch
    // cannot be what gets it refused. Code that recursed once per level, while parsing or while
    // freeing a tree, could exhaust the stack at this depth.
    std::string xml = "<p:Text xmlns:p=\"" + kPayloadNs + "\">";
    for (int i = 0; i < 200000; ++i) {
        xml += "<a>";
    }
    for (int i = 0; i < 200000; ++i) {
        xml += "</a>";
    }
    xml += "</p:Text>";
    EXPECT_FALSE(Serializer::getInstance()->deserialize(xml));
}

TEST(SerializerTest, SerializeGivesNothingForNullUnregisteredOrUnwritable) {
    // Derives from ISerializable but is never registered, so the lookup by type has nothing to
    // find.
    struct Unregistered : ISerializable {};
    Serializer* serializer = Serializer::getInstance();
    EXPECT_EQ(serializer->serialize(boost::shared_ptr<ISerializable>()), "");
    EXPECT_EQ(serializer->serialize(boost::shared_ptr<ISerializable>(new Unregistered)), "");
    EXPECT_EQ(serializer->serialize(boost::shared_ptr<ISerializable>(new TextPayload("bell \x07"))), "");
    EXPECT_EQ(serializer->serialize(boost::shared_ptr<ISerializable>(new TextPayload(std::string("a\0b", 3)))), "");
}

namespace {

// A payload type of an embedding program: a point with two attributes.
struct Point : ISerializable {
    Point(int px, int py) : x(px), y(py) {}
    int x;
    int y;
};

// Attributes are fetched by name, so their order in the document does not matter. Returning null
// when one is missing makes deserialize return null too.
boost::shared_ptr<ISerializable> readPoint(const pugi::xml_node& element) {
    pugi::xml_attribute x = element.attribute("x");
    pugi::xml_attribute y = element.attribute("y");
    if (!x || !y) {
        return boost::shared_ptr<ISerializable>();
    }
    return boost::shared_ptr<ISerializable>(new Point(x.as_int(), y.as_int()));
}

// The unchecked cast is valid only because this writer is registered under typeid(Point). The
// order of the two appends fixes the attribute order in the output.
bool writePoint(const ISerializable& payload, pugi::xml_node& element) {
    const Point& point = static_cast<const Point&>(payload);
    element.append_attribute("x") = point.x;
    element.append_attribute("y") = point.y;
    return true;
}

// Registrations made in a test stay on its own instance, so the shared serializer keeps its
// mapping for TextPayload.
struct PrivateSerializer : Serializer {};

} // namespace

TEST(SerializerTest, RegisteredTypesAreFoundByQualifiedNameAndType) {
    PrivateSerializer serializer;
    // A fresh serializer knows nothing, not even Text.
    EXPECT_FALSE(serializer.deserialize("<p:Text xmlns:p=\"" + kPayloadNs + "\">x</p:Text>"));
    ASSERT_TRUE(serializer.registerType("urn:test:geo", "Point", typeid(Point), readPoint, writePoint));
    // An empty namespace is allowed and means an element in no namespace. TextPayload can take the
    // name Plain here because this instance has no earlier registration for it. The writer passes
    // on the result of set, so a failed write is reported.
    ASSERT_TRUE(serializer.registerType(
        "", "Plain", typeid(TextPayload),
        [](const pugi::xml_node& e) { return boost::shared_ptr<ISerializable>(new TextPayload(e.text().get())); },
        [](const ISerializable& p, pugi::xml_node& e) {
            return e.text().set(static_cast<const TextPayload&>(p).getText().c_str());
        }));

    struct Refused {
        const char* ns;
        const char* local;
    };
    // The first entry repeats a registration in full, the second offers a free name for a type
    // already taken, and the last two have local names that are empty or contain a colon.
    const Refused refused[] = {{"urn:test:geo", "Point"},
                               {"urn:other", "Point"} /* type taken */,
                               {"urn:test:geo", ""},
                               {"urn:test:geo", "a:b"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.local);
        EXPECT_FALSE(serializer.registerType(r.ns, r.local, typeid(Point), readPoint, writePoint));
    }
    // Uses a type and a name not registered before, which leaves the empty reader as the reason
    // for refusal.
    EXPECT_FALSE(serializer.registerType("urn:x", "NoReader", typeid(int), Serializer::Reader(), writePoint));

    std::string xml = serializer.serialize(boost::shared_ptr<ISerializable>(new Point(3, -4)));
    EXPECT_EQ(xml, "<p:Point xmlns:p=\"urn:test:geo\" x=\"3\" y=\"-4\"/>");
    // Uses another prefix and the reverse attribute order, since neither is part of the element's
    // identity.
    boost::shared_ptr<ISerializable> back =
        serializer.deserialize("<g:Point xmlns:g=\"urn:test:geo\" y=\"7\" x=\"1\"/>");
    const Point* point = dynamic_cast<const Point*>(back.get());
    // Must be an ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->x, 1);
    EXPECT_EQ(point->y, 7);
    // The reader's own refusal is the serializer's.
    EXPECT_FALSE(serializer.deserialize("<g:Point xmlns:g=\"urn:test:geo\" x=\"1\"/>"));
    // The same local name in another namespace is another element.
    EXPECT_FALSE(serializer.deserialize("<Point x=\"1\" y=\"2\"/>"));

    // With no namespace, the element is written without a prefix or a declaration.
    EXPECT_EQ(serializer.serialize(boost::shared_ptr<ISerializable>(new TextPayload("t"))), "<Plain>t</Plain>");
    EXPECT_EQ(textOf(serializer.deserialize("<Plain>t</Plain>")), "t");
    // The default namespace declaration moves Plain into urn:x, which no longer matches the
    // registration under the empty namespace.
    EXPECT_FALSE(serializer.deserialize("<Plain xmlns=\"urn:x\">t</Plain>"));
}
