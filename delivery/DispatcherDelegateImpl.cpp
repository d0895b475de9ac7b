#include "DispatcherDelegateImpl.h"

#include "MessageDispatcher.h"

#include <limits>
#include <stdexcept>

DispatcherDelegateImpl::DispatcherDelegateImpl()
    : inbox(std::numeric_limits<std::size_t>::max()) {}

DispatcherDelegateImpl::~DispatcherDelegateImpl() {
    // The IMessageSink part unsubscribes once more when it runs; by then the
    // inbox is gone, so the bus must be done with us already here.
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

void DispatcherDelegateImpl::onMessage(boost::shared_ptr<LocalMessage> message) {
    // The inbox has no limit, so a push cannot be refused.
    inbox.push(message);
}

boost::shared_ptr<LocalMessage> DispatcherDelegateImpl::getMessage() {
    boost::shared_ptr<LocalMessage> result;
    if (!inbox.timedPop(result, kGetMessageWaitMs)) {
        throw std::runtime_error("Queue is empty");
    }
    return result;
}

int32_t DispatcherDelegateImpl::sendMessage(boost::shared_ptr<LocalMessage> message) {
    return MessageDispatcher::getInstance()->sendMessage(message);
}

int32_t DispatcherDelegateImpl::subscribeTopic(const std::string& topic) {
    return MessageDispatcher::getInstance()->subscribe(this, topic);
}

int32_t DispatcherDelegateImpl::unsubscribeTopic(const std::string& topic) {
    return MessageDispatcher::getInstance()->unsubscribe(this, topic);
}

void DispatcherDelegateImpl::wakeUp() {
    inbox.setStopped(true);
}
