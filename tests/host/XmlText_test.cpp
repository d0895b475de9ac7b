// XML's character rules as the serializer and the request check apply them: the
// word-at-a-time path for ASCII agrees with the byte-wise one wherever in a word
// a character falls, and references count only outside comments, CDATA
// sections and processing instructions.
#include "XmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XmlTextTest, CharactersAtEveryPlaceOfAWord) {
    struct Case {
        const char* what;
        // A std::string and not a C string, so that the NUL case keeps its one byte:
        // std::string(1, '\0') has length 1.
        std::string character;
        bool allowed;
    };
    const Case cases[] = {
        {"letter", "a", true},
        {"tab", "\t", true},
        {"line feed", "\n", true},
        {"carriage return", "\r", true},
        {"DEL", "\x7f", true},
        {"two-byte UTF-8", "\xc3\xa9", true},
        {"three-byte UTF-8", "\xe2\x82\xac", true},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", true},
        {"NUL", std::string(1, '\0'), false},
        {"control character", "\x01", false},
        {"unit separator", "\x1f", false},
        {"overlong form", "\xc0\x80", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"lone continuation byte", "\x80", false},
        {"truncated sequence", "\xe2\x82", false},
        {"U+FFFE", "\xef\xbf\xbe", false},
    };
    for (const Case& c : cases) {
        // Places 0 to 17 cover both halves of two 8-byte words and the first byte of a third, so a
        // multi-byte character also straddles a word boundary.
        for (size_t at = 0; at <= 17; ++at) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
            // The padding is 17 letters in all. At 0 the character opens the text, and at 17 it
            // ends it, so the truncated sequence is met both before a letter and at the end of the
            // text.
            const std::string text = std::string(at, 'x') + c.character + std::string(17 - at, 'y');
            EXPECT_EQ(xmltext::isXmlText(text), c.allowed);
        }
    }
    EXPECT_TRUE(xmltext::isXmlText(""));
}

TEST(XmlTextTest, ReferencesOutsideCommentsCdataAndInstructions) {
    struct Case {
        const char* document;
        bool known;
    };
    // A numeric reference must also name a character XML allows, which 0 and the surrogate D800
    // are not. An unterminated comment, CDATA section or instruction fails even with no ampersand
    // in it, and checking resumes after a closed one, as &bad; shows.
    const Case cases[] = {
        {"<a>plain</a>", true},
        {"<a b=\"&quot;\">&amp;&lt;&gt;&apos;</a>", true},
        {"<a>&#65;&#x41;&#x10FFFF;</a>", true},
        {"<a>&nbsp;</a>", false},
        {"<a>&amp</a>", false},
        {"<a>&#0;</a>", false},
        {"<a>&#xD800;</a>", false},
        {"<a>&#;</a>", false},
        {"<a b='&x;'/>", false},
        {"<a><!-- &nbsp; --></a>", true},
        {"<a><![CDATA[ & < ]]>&amp;</a>", true},
        {"<?pi & ?><a/>", true},
        {"<a><!-- unterminated</a>", false},
        {"<a><![CDATA[ unterminated</a>", false},
        {"<?pi unterminated", false},
        {"<a><!-- x -->&bad;</a>", false},
        {"& at the start", false},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(xmltext::hasOnlyKnownReferences(c.document), c.known);
    }
}

TEST(XmlTextTest, EscapersReferenceOnlyWhatTheirPlaceNeeds) {
    struct Case {
        const char* text;
        const char* asText;
        const char* asAttribute;
    };
    // A parser turns a literal carriage return into a line feed, so both places escape it. Tab,
    // line feed and the double quote need escaping only in an attribute.
    const Case cases[] = {
        {"", "", ""},
        {"plain text", "plain text", "plain text"},
        {"&<>", "&amp;&lt;&gt;", "&amp;&lt;&gt;"},
        {"a\rb", "a&#13;b", "a&#13;b"},
        {"\"q\"\t\n", "\"q\"\t\n", "&quot;q&quot;&#9;&#10;"},
        {"x&", "x&amp;", "x&amp;"},
        {"<x", "&lt;x", "&lt;x"},
        {"caf\xc3\xa9 > 1", "caf\xc3\xa9 &gt; 1", "caf\xc3\xa9 &gt; 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts non-empty to show that the escaper appends and leaves what was there.
        std::string text = "[";
        xmltext::appendEscapedText(text, c.text);
        EXPECT_EQ(text, std::string("[") + c.asText);
        std::string attribute;
        xmltext::appendEscapedAttribute(attribute, c.text);
        EXPECT_EQ(attribute, c.asAttribute);
    }
}

} // namespace
