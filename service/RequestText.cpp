#include "RequestText.h"

#include "XmlText.h"

#include "soapH.h"

namespace RequestText {

bool carriable(const std::string& text) {
    return xmltext::isXmlText(text);
}

bool carriableLiteral(const char* literal) {
    if (literal == nullptr) {
        return true;
    }
    const std::string text(literal);
    return xmltext::isXmlText(text) && xmltext::hasOnlyKnownReferences(text);
}

bool carriable(const ns3__LocalMessageType& message) {
    return carriable(message.Token) && carriable(message.Topic) && carriable(message.ReplyTopic) &&
           carriable(message.Type) && (message.SessionId == nullptr || carriable(*message.SessionId)) &&
           carriable(message.MessageId) && (message.Payload == nullptr || carriableLiteral(message.Payload->__any));
}

} // namespace RequestText
