// The host's message bus. Thread safe: any thread may send, subscribe and
// unsubscribe at any time. Delivery runs on the bus's own threads.
//
// Contract:
//  - topics match exactly, byte for byte;
//  - a sink receives each message sent on a topic it subscribed to once, in the
//    order in which sendMessage accepted the messages;
//  - subscribing twice to one topic is one subscription;
//  - after unsubscribe(sink, "") has returned, the bus never calls that sink again,
//    also not from a delivery already under way on another thread, so the sink
//    may be destroyed right after it;
//  - status 0 is success; the failure codes are MessageDispatcher::Status and
//    never use 3.
#pragma once

#include "HostExport.h"
#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class IMessageSink;

class VELMORA_HOST_API MessageDispatcher {
public:
    /// The process-wide bus; never destroyed.
    static MessageDispatcher* getInstance();

    virtual ~MessageDispatcher();
    virtual int32_t sendMessage(boost::shared_ptr<LocalMessage> message);
    virtual int32_t subscribe(IMessageSink* sink, const std::string& topic);
    /// The empty topic ends every subscription of the sink.
    virtual int32_t unsubscribe(IMessageSink* sink, const std::string& topic);

protected:
    MessageDispatcher();
};
