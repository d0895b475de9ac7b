// The handles this layer hands out: each stands for one kernel object of ours (an
// open process, a token, a diagnostics socket), and a table of the live ones lets
// CloseHandle and the queries refuse a stale or foreign handle instead of
// following it. The table is guarded by its own lock; a handle itself is used by
// one thread at a time, as its owner closes it.
#pragma once

#include "PlatformTypes.h"

/// What a handle points to; CloseHandle deletes it.
struct KernelObject {
    virtual ~KernelObject();
};

/// Enters `object` into the table of live handles and returns its handle.
HANDLE registerHandle(KernelObject* object);

/// The object of a live handle, or null; lookupHandle<T> also checks its type.
KernelObject* lookupKernelObject(HANDLE handle);

template <typename T>
T* lookupHandle(HANDLE handle) {
    return dynamic_cast<T*>(lookupKernelObject(handle));
}
