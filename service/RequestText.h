// Whether the strings of a request are text that XML 1.0 can carry. A field that
// cannot be carried would be written back into other clients' replies (a topic,
// a type, a payload) and make them not well-formed, so such a request is
// refused before it has any effect. Pure functions; thread safe.
#pragma once

#include <string>

class ns3__LocalMessageType;

namespace RequestText {

/// A field as the reader decoded it: UTF-8 of characters that XML allows.
bool carriable(const std::string& text);

/// A payload as literal XML: carriable characters, and character references
/// only to characters that XML allows.
bool carriableLiteral(const char* literal);

/// Every string field of a message except its payload, which the serializer
/// checks as it reads it (carriableLiteral tells its refusals apart).
bool carriableFields(const ns3__LocalMessageType& message);

} // namespace RequestText
