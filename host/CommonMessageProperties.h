// The header of a bus message. A plain copyable value with no lock: several
// threads may read one at once, but none may change it while another reads.
#pragma once

#include "HostExport.h"
#include "UUId.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class VELMORA_HOST_API CommonMessageProperties {
public:
    enum DeliveryMode : int32_t {
        NonPersistent = 0,
        Persistent = 1,
    };

    /// A fresh random messageId, the nil sessionId, priority 0, NonPersistent,
    /// empty strings.
    CommonMessageProperties();
    virtual ~CommonMessageProperties();

    UUId messageId;
    std::string messageType;
    int32_t priority;
    std::string replyTopic;
    std::string targetTopic;
    /// Host-defined data travelling with the message; copied along untouched.
    boost::shared_ptr<void> attachment;
    UUId sessionId;
    std::string userName;
    DeliveryMode deliveryMode;
};
