// A thread's word to the owner of the process that it is about to wait for a
// long time (a long poll) and when the wait is over, so that the owner may
// lighten the thread meanwhile: velmora-host hands the thread's allocator cache
// back. A plugin chooses no allocator; it only says when it waits.
//
// setLongWaitHook is called by the host's main before any plugin is loaded;
// LongWait may be used on any thread, at any time, with or without a hook.
#pragma once

#include "HostExport.h"

/// Called on the waiting thread: true before a long wait, false after it.
typedef void (*LongWaitHook)(bool waiting);

VELMORA_HOST_API void setLongWaitHook(LongWaitHook hook);

/// Tells the hook, if one is set, for the scope of one long wait.
class VELMORA_HOST_API LongWait {
public:
    LongWait();
    ~LongWait();
    LongWait(const LongWait&) = delete;
    LongWait& operator=(const LongWait&) = delete;

private:
    const LongWaitHook hook;
};
