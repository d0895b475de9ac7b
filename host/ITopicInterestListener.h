// What the bus tells about interest in its topics: a topic got a subscriber, or
// lost its last one. Set with MessageDispatcher::setInterestListener; the bus
// calls it on the thread that subscribed or unsubscribed, never holding its lock,
// so a listener may call hasSubscribers, subscribedTopics, subscribe and
// unsubscribe (not setInterestListener).
#pragma once

#include "HostExport.h"

#include <string>

class VELMORA_HOST_API ITopicInterestListener {
public:
    virtual ~ITopicInterestListener();
    /// After every subscribe(sink, topic) that returned Ok, a repeated one too.
    /// subscribe's caller waits for it, so it must be bounded.
    virtual void onSubscribed(const std::string& topic) = 0;
    /// After a topic lost its last subscriber (unsubscribe, unsubscribe(sink, ""),
    /// a sink's destruction). It must not block: it may run under the caller's
    /// own locks, such as those of a session being destroyed.
    virtual void onTopicIdle(const std::string& topic) = 0;
};
