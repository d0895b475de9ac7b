/*
 * Gives each plain field of a new message header a defined start value.
 */
#include "CommonMessageProperties.h"

CommonMessageProperties::CommonMessageProperties()
    : messageId(), priority(0), sessionId(UUId::nil()), deliveryMode(NonPersistent) {}

CommonMessageProperties::~CommonMessageProperties() {}
