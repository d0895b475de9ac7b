// A bus message: its properties and an optional payload. Always held through
// boost::shared_ptr; not changed once it is on the bus, so readers on several
// threads need no lock. The payload's text, once a reader asks for it, is made
// once and kept with the message for every other reader.
#pragma once

#include "CommonMessageProperties.h"
#include "HostExport.h"
#include "ISerializable.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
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

    /// Before the message goes on the bus, and before payloadText is asked.
    void setPayload(boost::shared_ptr<ISerializable> newPayload);
    /// Null when the message has no payload.
    boost::shared_ptr<ISerializable> getPayload() const { return payload; }

    /// The payload as Serializer::getInstance() writes it, empty when there is
    /// none or it writes none. Made by the first caller, on its thread, and
    /// shared with every later one: a message that reaches many receivers is
    /// serialized once. Thread safe.
    boost::shared_ptr<const std::string> payloadText() const;

    /// When the bus last accepted it, in nanoseconds of std::chrono::steady_clock;
    /// 0 before. Only for the delivery-latency figure, so the one field that
    /// changes on the bus, atomically.
    std::int64_t sentAt() const { return sent.load(std::memory_order_relaxed); }
    void markSent(std::int64_t at) const { sent.store(at, std::memory_order_relaxed); }

private:
    CommonMessageProperties properties;
    boost::shared_ptr<ISerializable> payload;
    mutable std::atomic<std::int64_t> sent{0};
    mutable std::once_flag textMade;
    /// Written once under textMade, read only after it.
    mutable boost::shared_ptr<const std::string> text;
};
