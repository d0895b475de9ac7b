/*
 * Moves the header and payload into the message, sparing string copies and reference count
 * changes.
 */
#include "LocalMessage.h"

#include <utility>

LocalMessage::LocalMessage(CommonMessageProperties messageProperties) : properties(std::move(messageProperties)) {}

LocalMessage::~LocalMessage() {}

void LocalMessage::setPayload(boost::shared_ptr<ISerializable> newPayload) {
    payload = std::move(newPayload);
}
