// Whether the strings of a request are text that XML 1.0 can carry. A field that
// cannot be carried would be written back into other clients' replies (a topic,
// a type, a payload) and make them not well-formed, so such a request is
// refused before it has any effect. The verdict is the request scanner's,
// reached on the raw bytes of the whole body (contract/RequestRules.h): the
// handlers ask it once, after the session lookup, and scan no field again.
// Thread safe: it reads only the given context.
#pragma once

struct soap;

namespace RequestText {

/// Every character of the current request, raw or as a reference, is one
/// that XML allows, in bytes of the encoding it is read in.
bool carriable(struct soap* context);

} // namespace RequestText
