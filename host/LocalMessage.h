// A bus message: its properties and an optional payload. Always held through
// boost::shared_ptr; not changed once it is on the bus, so readers on several
// threads need no lock.
#pragma once

#include "CommonMessageProperties.h"
#include "HostExport.h"
#include "ISerializable.h"

#include <boost/shared_ptr.hpp>
#include <string>

class VELMORA_HOST_API LocalMessage {
public:
    explicit LocalMessage(CommonMessageProperties properties);
    virtual ~LocalMessage();

    const UUId& getMessageId() const { return properties.messageId; }
    const UUId& getSessionId() const { return properties.sessionId; }
    const std::string& getMessageType() const { return properties.messageType; }
    const std::string& getTargetTopic() const { return properties.targetTopic; }
    const std::string& getReplyTopic() const { return properties.replyTopic; }
    const std::string& getUserName() const { return properties.userName; }
    int32_t getPriority() const { return properties.priority; }
    CommonMessageProperties::DeliveryMode getDeliveryMode() const { return properties.deliveryMode; }

    void setPayload(boost::shared_ptr<ISerializable> newPayload);
    /// Null when the message has no payload.
    boost::shared_ptr<ISerializable> getPayload() const { return payload; }

private:
    CommonMessageProperties properties;
    boost::shared_ptr<ISerializable> payload;
};
