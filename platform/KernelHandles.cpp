/*
 * A handle is the address of its object, and it counts as valid only while that address is in one
 * locked set. Registering adds it, lookup tests it, and closing removes it before the object is
 * deleted.
 */
#include "KernelHandles.h"
#include "LinuxProcessApi.h"
#include "PlatformApi.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <unordered_set>

namespace {

struct HandleTable {
    boost::mutex lock;
    std::unordered_set<KernelObject*> live BOOST_THREAD_GUARDED_BY(lock);
};

// Never destroyed: handles may still be closed while the process exits.
HandleTable& handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

} // namespace

KernelObject::~KernelObject() {}

HANDLE registerHandle(KernelObject* object) {
    HandleTable& table = handles();
    boost::lock_guard<boost::mutex> guard(table.lock);
    table.live.insert(object);
    return object;
}

KernelObject* lookupKernelObject(HANDLE handle) {
    HandleTable& table = handles();
    boost::lock_guard<boost::mutex> guard(table.lock);
    // Compares the pointer value only, so a stale handle is refused without touching freed memory.
    auto found = table.live.find(static_cast<KernelObject*>(handle));
    return found == table.live.end() ? nullptr : *found;
}

BOOL LinuxProcessApi::CloseHandle(HANDLE handle) {
    KernelObject* object = static_cast<KernelObject*>(handle);
    {
        HandleTable& table = handles();
        boost::lock_guard<boost::mutex> guard(table.lock);
        // Erasing under the lock lets just one of two competing closers reach the delete; a null
        // handle fails here too.
        if (table.live.erase(object) == 0) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    delete object;
    return 1;
}
