#include "LongWait.h"

#include <atomic>

namespace {

std::atomic<LongWaitHook> installed{nullptr};

} // namespace

void setLongWaitHook(LongWaitHook hook) {
    installed.store(hook);
}

// The hook of the start is the one of the end, even if it is replaced meanwhile.
LongWait::LongWait() : hook(installed.load()) {
    if (hook != nullptr) {
        hook(true);
    }
}

LongWait::~LongWait() {
    if (hook != nullptr) {
        hook(false);
    }
}
