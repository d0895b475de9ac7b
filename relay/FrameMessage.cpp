/*
 * Checks a frame's strings and turns the frame into bus message properties. The check has to come
 * first, because propertiesFrom() moves four of the five strings out and leaves only the payload
 * in place.
 */
#include "FrameMessage.h"

#include "UUId.h"
#include "XmlText.h"

#include <utility>

bool carriesOnlyXmlText(const RelayFrame& frame) {
    return xmltext::isXmlText(frame.topic) && xmltext::isXmlText(frame.replyTopic) &&
           xmltext::isXmlText(frame.messageType) && xmltext::isXmlText(frame.userName) &&
           xmltext::isXmlText(frame.payload);
}

CommonMessageProperties propertiesFrom(RelayFrame& frame) {
    CommonMessageProperties properties;
    properties.messageId = UUId(frame.messageId);
    properties.sessionId = UUId(frame.sessionId);
    properties.messageType = std::move(frame.messageType);
    properties.priority = frame.priority;
    properties.replyTopic = std::move(frame.replyTopic);
    properties.targetTopic = std::move(frame.topic);
    properties.userName = std::move(frame.userName);
    // Only 1 means persistent; 0, 2 or another value becomes NonPersistent.
    properties.deliveryMode =
        frame.deliveryMode == 1 ? CommonMessageProperties::Persistent : CommonMessageProperties::NonPersistent;
    return properties;
}
