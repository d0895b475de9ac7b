// Character rules of XML 1.0 and the one escaper of character data and attribute
// values, shared by the host's serializer and payload types, the plugin's check
// of request text and the relay's check of relayed strings (talvane_xmltext).
// Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

namespace xmltext {

/// True when the text is UTF-8 (shortest forms, no surrogates) of characters that
/// XML allows: tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to
/// U+FFFD and U+10000 to U+10FFFF.
bool isXmlText(std::string_view text);

/// True when every '&' outside comments, CDATA sections and processing
/// instructions starts one of the five predefined entities or a character
/// reference to a character that XML allows.
bool hasOnlyKnownReferences(std::string_view document);

/// True when `reference` ("&...;", the '&' and ';' included) is one of the
/// five predefined entities or a character reference to a character that XML
/// allows.
bool isKnownReference(std::string_view reference);

/// Appends the text escaped for character data; a carriage return becomes a
/// reference so that it survives end-of-line handling.
void appendEscapedText(std::string& out, const char* text);

/// Appends the text escaped for a double-quoted attribute value; tab, line feed
/// and carriage return become references so that attribute normalisation keeps
/// them.
void appendEscapedAttribute(std::string& out, const char* text);

} // namespace xmltext
