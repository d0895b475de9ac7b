/*
 * Ends a sink's subscriptions on destruction while its flag is set.
 */
#include "IMessageSink.h"

#include "MessageDispatcher.h"

IMessageSink::~IMessageSink() {
    if (unsubscribeOnDestroy) {
        MessageDispatcher::getInstance()->unsubscribe(this, "");
    }
}
