/*
 * Holds a message's properties and payload, and caches the payload's serialized text.
 */
#include "LocalMessage.h"

#include "Serializer.h"

#include <boost/make_shared.hpp>
#include <utility>

LocalMessage::LocalMessage(CommonMessageProperties messageProperties) : properties(std::move(messageProperties)) {}

LocalMessage::~LocalMessage() {}

void LocalMessage::setPayload(boost::shared_ptr<ISerializable> newPayload) {
    payload = std::move(newPayload);
}

boost::shared_ptr<const std::string> LocalMessage::payloadText() const {
    // Concurrent callers wait here; if serialize throws, the flag stays unset and a later call
    // retries.
    std::call_once(textMade, [this] {
        text = boost::make_shared<const std::string>(Serializer::getInstance()->serialize(payload));
    });
    return text;
}
