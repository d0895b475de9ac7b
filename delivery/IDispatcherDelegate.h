// A session's presence on the host's message bus: the sink the bus delivers the
// session's messages to, and the way the session's own requests reach the bus.
// Implementations are thread safe: the bus calls onMessage on its own threads
// while connection threads fetch, send, subscribe and wake.
#pragma once

#include "IMessageSink.h"
#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class IDispatcherDelegate : public IMessageSink {
public:
    /// The oldest delivered message; waits for one while there is none.
    /// Raises std::runtime_error when none came in time or after wakeUp().
    /// The service's GetMessage does not call it: it waits through the
    /// implementation's own take, which also ends the wait of a vanished
    /// client. Tests and the delivery bench call this one.
    virtual boost::shared_ptr<LocalMessage> getMessage() = 0;
    /// The bus's status, unchanged.
    virtual int32_t sendMessage(boost::shared_ptr<LocalMessage> message) = 0;
    virtual int32_t subscribeTopic(const std::string& topic) = 0;
    virtual int32_t unsubscribeTopic(const std::string& topic) = 0;
    /// Releases every current and later getMessage once the inbox is drained.
    virtual void wakeUp() = 0;
};
