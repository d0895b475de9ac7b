// The rules a request's text must keep, each with the one check that owns it.
// A later stage trusts the verdict of the owner before it and does not scan
// for the same rule again; the relay's inbound strings go through the same
// character check (xmltext::isXmlText). Only constants are declared here.
//
// | rule                                                    | owner                                   |
// |---------------------------------------------------------|-----------------------------------------|
// | transport header lines of at most 1,022 bytes           | the toolkit (SOAP_HDRLEN)               |
// | a request of at most kMaxRequestLength bytes            | the toolkit (recv_maxlength)            |
// | the body is exactly Content-Length's bytes or the       | RequestScanner (framing), and           |
// |   chunks', white space only after the XML               |   finishRequestBody for the rest        |
// | the whole request within kTransferTimeoutSeconds        | RequestGuard                            |
// | a user's share of the bytes read at once                | InFlightBudget                          |
// | bytes in the encoding read (UTF-8, or declared Latin-1) | RequestEncoding, inside RequestScanner  |
// | characters XML allows, raw: no NUL or other control     | RequestEncoding                         |
// |   character, no U+FFFE or U+FFFF, no surrogate          |                                         |
// | characters XML allows, as references; no entity but     | RequestScanner, with                    |
// |   the five predefined ones                              |   xmltext::isKnownReference             |
// | elements nested at most kMaxDepth deep                  | RequestScanner                          |
// | at most kMaxAttributes attributes on one element and    | RequestScanner                          |
// |   kMaxAttributeNames names in a request                 |                                         |
// | well-formed XML, namespaces bound, the contract's       | the toolkit (SOAP_XML_STRICT), and the  |
// |   elements and types                                    |   generated readers                     |
// | a payload's namespaces carried with it                  | talvane_inliteral                       |
// | a payload is one element of a registered type,          | the host's Serializer (pugixml, then a  |
// |   each attribute once on each of its elements           |   walk of its elements, not its bytes)  |
//
// The handlers ask the text verdict once (RequestText.h) and scan no field
// again: SendMessage hands the payload to Serializer::deserializeCheckedText,
// which skips the character and reference scans. Serializer::deserialize keeps
// them for its other callers (the relay), which hand it text no scanner saw.
// A message's payload is written once (LocalMessage::payloadText) and every
// reply carries that text as it is.
#pragma once

#include "RequestScanner.h"
#include "ServiceContext.h"
