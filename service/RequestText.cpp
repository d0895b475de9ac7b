/*
 * Applies the XML text checks to single fields, literal payloads and whole messages, stopping at
 * the first failure.
 */
#include "RequestText.h"

#include "XmlText.h"

#include "soapH.h"

#include <string_view>

namespace RequestText {

bool carriable(const std::string& text) {
    return xmltext::isXmlText(text);
}

bool carriableLiteral(const char* literal) {
    // No literal means nothing to carry, so null passes.
    if (literal == nullptr) {
        return true;
    }
    const std::string_view text(literal);
    return xmltext::isXmlText(text) && xmltext::hasOnlyKnownReferences(text);
}

bool carriableFields(const ns3__LocalMessageType& message) {
    // An absent SessionId passes; a present one is checked like the rest.
    return carriable(message.Token) && carriable(message.Topic) && carriable(message.ReplyTopic) &&
           carriable(message.Type) && (message.SessionId == nullptr || carriable(*message.SessionId)) &&
           carriable(message.MessageId);
}

} // namespace RequestText
