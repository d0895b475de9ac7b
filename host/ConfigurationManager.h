// The host's configuration manager. Components fetch it; this system reads no
// setting from it. It holds no state, so any thread may use it.
#pragma once

#include "HostExport.h"

class VELMORA_HOST_API ConfigurationManager {
public:
    /// The process-wide instance; never destroyed.
    static ConfigurationManager* getDefaultInstance();
    virtual ~ConfigurationManager();

protected:
    ConfigurationManager();
};
