// The bus's sink interface: what the MessageDispatcher calls with the messages
// of the topics a sink subscribed to. onMessage runs on the bus's own threads,
// or on the sending thread for a sink declared enqueue-only (MessageDispatcher.h).
//
// The base's own unsubscribe runs after the derived members are gone and asks
// the process-wide bus only: a sink holds a BusMembership as its last member to
// leave its bus before anything its onMessage touches goes.
#pragma once

#include "HostExport.h"
#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>

class VELMORA_HOST_API IMessageSink {
public:
    IMessageSink() : unsubscribeOnDestroy(true) {}
    /// With unsubscribeOnDestroy set, ends every subscription of this sink, so
    /// that the bus never calls a destroyed sink.
    virtual ~IMessageSink();
    virtual void onMessage(boost::shared_ptr<LocalMessage> message) = 0;

protected:
    bool unsubscribeOnDestroy;
};
