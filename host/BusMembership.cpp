/*
 * Fixes the bus at construction, so the destructor unsubscribes from that same one.
 */
#include "BusMembership.h"

#include "MessageDispatcher.h"

BusMembership::BusMembership(IMessageSink* owner, MessageDispatcher* b)
    : sink(owner), dispatcher(b != nullptr ? b : MessageDispatcher::getInstance()) {}

BusMembership::~BusMembership() {
    dispatcher->unsubscribe(sink, "");
}
