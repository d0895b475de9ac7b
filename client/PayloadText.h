// Payloads as the client writes and reads them: text made into the host's
// Text element, an --xml element checked to be one well-formed element, and
// a received payload taken apart into its XML and, for a Text element, its
// text. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

/// The namespace of the host's text payload element.
extern const char* const kTextPayloadNamespace;

struct ReceivedPayload {
    std::string xml;                 ///< the element on its own
    std::optional<std::string> text; ///< its text, when it is the host's Text element
};

class PayloadText {
public:
    /// The Text element that carries `text`. Throws ClientError (usage) for
    /// text that XML cannot carry or that is not UTF-8; `where` names it.
    static std::string textElement(const std::string& text, const std::string& where);

    /// `text` as one XML element, checked; throws ClientError (usage) when it
    /// is not one well-formed element.
    static std::string xmlElement(const std::string& text, const std::string& where);

    /// A received Payload's literal XML taken apart.
    static ReceivedPayload describe(const std::string& xml);

    /// Throws ClientError (usage) unless `text` is UTF-8.
    static void checkUtf8(const std::string& text, const std::string& where);
};
